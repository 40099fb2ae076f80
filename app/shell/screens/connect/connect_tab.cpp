/*
 * Builds the CONNECT tab from stacked sibling widgets and keeps them in step with the connection
 * controller. Each stateChanged signal runs refresh, which copies the state into shown_, sets what
 * the header displays and ends in relayout. relayout also runs on a resize and, through the event
 * filter, whenever the header's layout asks for a new pass. A flip of the switch travels the other
 * way, from the status block to onVpnSwitchToggled and on to the controller or the snack bar, and
 * its outcome comes back only as a new state.
 */
#include "shell/screens/connect/connect_tab.hpp"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "account/account_notifier.hpp"
#include "connection/connection_controller.hpp"
#include "connection/nodes/node_list_controller.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "connection/stats/stats_poller.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/error_banner.hpp"
#include "shell/kit/painters.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/connect/connect_rules.hpp"
#include "shell/screens/connect/mode_selectors.hpp"
#include "shell/screens/connect/node_list_panel.hpp"
#include "shell/screens/connect/stats_panel.hpp"
#include "shell/screens/connect/status_block.hpp"

namespace brenlow::shell::screens::connect {

using foundation::ConnectionStatus;

// Rows that scroll towards the header fade out under it.
class ConnectTab::Backdrop : public QWidget {
  public:
    explicit Backdrop(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

  protected:
    // The gradient spans the whole height, so a picture painted for the old size would end in the
    // wrong place.
    void resizeEvent(QResizeEvent*) override { cache_.invalidate(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(0, 0, cache_.get(size(), devicePixelRatioF(), [](QPainter& q, QSizeF s) {
            QLinearGradient g(0, 0, 0, s.height());
            g.setColorAt(0, kit::at(kit::AppPalette::background, 96.5));
            // Equal stops at 0 and 0.74 keep the upper part even; the fade happens in the last
            // quarter. At a height of 232 it starts near 172 and is fully clear at the bottom
            // edge, so no hard line shows there.
            g.setColorAt(0.74, kit::at(kit::AppPalette::background, 96.5));
            g.setColorAt(0.90, kit::at(kit::AppPalette::background, 88));
            g.setColorAt(1, kit::at(kit::AppPalette::background, 0));
            q.fillRect(QRectF(QPointF(0, 0), s), g);
        }));
    }

  private:
    kit::PaintCache cache_;
};

// Two faint gradients over the top of the tab: a dark fall-off and a white sheen.
class ConnectTab::Scrim : public QWidget {
  public:
    explicit Scrim(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

  protected:
    void resizeEvent(QResizeEvent*) override { cache_.invalidate(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(0, 0, cache_.get(size(), devicePixelRatioF(), [](QPainter& q, QSizeF s) {
            const QRectF r(QPointF(0, 0), s);
            QLinearGradient dark(0, 0, 0, s.height());
            dark.setColorAt(0, kit::at(0xFF000000, 21.6));
            // The dark layer ends at 0.88 of the height and the sheen at 0.92, both before the
            // lower edge. Past its last stop a gradient keeps that stop's colour, here fully
            // clear.
            dark.setColorAt(0.88, kit::at(0xFF000000, 0));
            q.fillRect(r, dark);
            QLinearGradient sheen(0, 0, 0, s.height());
            sheen.setColorAt(0, kit::at(0xFFFFFFFF, 1.2));
            sheen.setColorAt(0.92, kit::at(0xFFFFFFFF, 0));
            q.fillRect(r, sheen);
        }));
    }

  private:
    kit::PaintCache cache_;
};

// The members of Deps that are references are kept for the tab's lifetime, so the controllers, the
// clock and the notifier must outlive it. The parameter has been moved from, so the body reads
// deps_ instead.
ConnectTab::ConnectTab(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
    setObjectName(QStringLiteral("connect-tab"));
    const auto lang = deps_.language;
    list_ = new NodeListPanel(deps_.nodes, lang, 0, nodeListBottomClearance(deps_.bottomInset), this);
    backdrop_ = new Backdrop(this);
    scrim_ = new Scrim(this);

    header_ = new QWidget(this);
    auto* v = new QVBoxLayout(header_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    // The callback may hold a bare this because the status block sits in the header, which is a
    // child of the tab and goes away with it.
    status_ = new StatusBlock(
        lang, [this](bool wanted) { onVpnSwitchToggled(wanted); }, deps_.topInset, header_);
    v->addWidget(status_);
    auto* routingBox = new QWidget(header_);
    auto* rb = new QVBoxLayout(routingBox);
    rb->setContentsMargins(24, 0, 24, 0);
    routingSelector_ = new RoutingSelector(deps_.routing, lang, routingBox);
    rb->addWidget(routingSelector_);
    v->addWidget(routingBox);
    bannerBox_ = new QWidget(header_);
    auto* bb = new QVBoxLayout(bannerBox_);
    bb->setContentsMargins(16, 4, 16, 12);
    banner_ = new kit::ErrorBanner(QString(), lang, bannerBox_);
    bb->addWidget(banner_);
    v->addWidget(bannerBox_);
    stats_ = new StatsPanel(deps_.stats, lang, header_);
    v->addWidget(stats_);

    // The header's content changes height on its own too (the banner's details open and close).
    header_->installEventFilter(this);
    connect(&deps_.controller, &connection::ConnectionController::stateChanged, this, [this] { refresh(); });
    // The signal reports later changes only, so the current state is fetched once by hand. This
    // has to come last, as refresh touches every widget created above.
    refresh();
}

bool ConnectTab::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends LayoutRequest to a widget when something inside its layout changes its size needs.
    // The event is passed on afterwards, so the header still handles it as usual.
    if (watched == header_ && event->type() == QEvent::LayoutRequest) relayout();
    return QWidget::eventFilter(watched, event);
}

void ConnectTab::refresh() {
    // One copy serves the whole pass, and headerHeight reads the same copy later, so the widgets
    // and the height rule work from one state.
    shown_ = deps_.controller.state();
    status_->setState(shown_);
    const bool error = hasError(shown_);
    if (error) banner_->setErrorText(*shown_.error);
    bannerBox_->setVisible(error);
    stats_->setVisible(shown_.status == ConnectionStatus::connected);
    // Comes after the visibility changes because relayout picks what to measure by which boxes are
    // hidden.
    relayout();
}

int ConnectTab::headerHeight() const {
    return connect::headerHeight(shown_, deps_.topInset);
}

bool ConnectTab::errorBannerShown() const {
    // Asks for the box's own hidden flag rather than isVisible, so the answer also holds while the
    // tab itself is not on screen.
    return !bannerBox_->isHidden();
}

void ConnectTab::onVpnSwitchToggled(bool wanted) {
    const SwitchAction action = switchActionFor(wanted, deps_.notifier.state(), deps_.clock.wallMs());
    // Connect and disconnect are not awaited: the controller's state tells what happened.
    switch (action) {
        case SwitchAction::disconnect: {
            auto down = deps_.controller.disconnect();
            (void)down;
            return;
        }
        case SwitchAction::connect: {
            auto up = deps_.controller.connect();
            (void)up;
            return;
        }
        case SwitchAction::askLogin:
        case SwitchAction::renewSubscription: {
            const SnackText snack = switchSnack(action, deps_.language);
            // Both callbacks may be left unset, and then that step is skipped.
            if (deps_.showSnack) deps_.showSnack(snack.text, snack.durationMs);
            if (action == SwitchAction::renewSubscription && deps_.goToPlan) deps_.goToPlan();
            return;
        }
    }
}

void ConnectTab::resizeEvent(QResizeEvent*) {
    relayout();
}

int ConnectTab::listTop() const {
    return list_->geometry().top();
}

void ConnectTab::relayout() {
    // Setting geometry can lead back here through resizeEvent or the event filter. The flag turns
    // such a nested call away, so the outer pass finishes with its own figures.
    if (laying_) return;
    laying_ = true;
    const int w = width(), h = height();
    QLayout* l = header_->layout();
    // Wrapping labels make the header's height depend on its width, so the tab's width is put to
    // the layout when it supports that; otherwise the plain size hint is enough.
    const int contentH = l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
    header_->setGeometry(0, 0, w, contentH);
    // Places the children now instead of at the next event, because the mapTo calls below read
    // their positions.
    l->activate();
    // The header's height by the rule; a taller header (an error banner with its details) pushes
    // the list further down rather than covering its first rows. The gaps below the last element
    // may lie over the list.
    int drawnBottom = 0;
    if (!bannerBox_->isHidden())
        drawnBottom = banner_->mapTo(header_, QPoint(0, banner_->height())).y();
    else if (!stats_->isHidden())
        drawnBottom = stats_->panel()->mapTo(header_, QPoint(0, stats_->panel()->height())).y();
    else if (const QWidget* note = routingSelector_->noteView(); note->isVisibleTo(header_))
        drawnBottom = note->mapTo(header_, QPoint(0, note->height())).y() + 4;
    // A connected header without an inset has 232 by the rule; if the statistics panel ends at
    // 250, the list starts at 250. When nothing was measured, drawnBottom is 0 and the rule
    // decides.
    const int top = std::max(headerHeight(), drawnBottom);
    // In a tab shorter than its header the list gets height 0 instead of a negative one.
    list_->setGeometry(0, top, w, std::max(0, h - top));
    backdrop_->setGeometry(0, 0, w, top);
    const int scrim = 54 + deps_.topInset;
    scrim_->setVisible(scrim > 10);
    scrim_->setGeometry(0, 0, w, scrim);
    // The last widget raised ends on top, giving list, backdrop, scrim, header from back to front.
    // The header must come last, or the two gradient layers would be painted over its controls.
    backdrop_->raise();
    scrim_->raise();
    header_->raise();
    laying_ = false;
}

}  // namespace brenlow::shell::screens::connect
