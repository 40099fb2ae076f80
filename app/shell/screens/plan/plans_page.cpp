/*
 * Draws the plans and orders sheet from the controller's state and hands taps back to it. The
 * constructor builds a fixed frame, header plus scroll area, wires the controller's signals and
 * then starts the load. From there each changed() signal runs rebuild(), which throws the old body
 * away, has buildBody() make a new one for the current state and lets place() fit the panel to it.
 * Body widgets hold no state of their own: a tap calls the controller, and its next signal redraws
 * the result. The close button and closeRequested both end in closeSheet().
 */
#include "shell/screens/plan/plans_page.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/screens/plan/plan_cards.hpp"
#include "shell/screens/plan/plan_texts.hpp"
#include "shell/screens/plan/plan_widgets.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens::plan {

using account::PlansPageController;
using kit::AppPalette;

namespace {
// place() cuts the product down to whole pixels: a window 720 high gives int(619.2) = 619.
constexpr double kMaxHeightShare = 0.86;
constexpr double kSheetRadius = 24;
constexpr qint64 kPageSnackMs = 4000;

// The sheet's panel: the surface, rounded at the top, with a hairline along its top edge.
class SheetPanel : public QWidget {
  public:
    explicit SheetPanel(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        // The half pixel inset puts the 1 px pen on whole pixels. The bottom edge lies 8 px below
        // the widget, so the outline's lower line is clipped and the panel seems to run on past
        // the window.
        const auto path =
            kit::roundedRectPath(r.adjusted(0.5, 0.5, -0.5, 8), {kSheetRadius, kSheetRadius, 0, 0});
        p.setPen(QPen(kit::at(0xFFFFFFFF, 12), 1));
        p.setBrush(kit::color(AppPalette::surface));
        p.drawPath(path);
        // The grab handle.
        p.setPen(Qt::NoPen);
        p.setBrush(kit::at(0xFFFFFFFF, 18));
        // Centred and 36 wide: on a panel 420 wide it runs from about 192 to 228. Its 4 px at y =
        // 8 stay within the 18 px top margin of the panel's layout, clear of the header.
        p.drawRoundedRect(QRectF(r.center().x() - 18, 8, 36, 4), 2, 2);
    }
};

class CloseIconButton : public QAbstractButton {
  public:
    explicit CloseIconButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(34, 34);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // rebuild() disables the button while the controller is busy; the fade is what tells the
        // user.
        p.setOpacity(isEnabled() ? 1.0 : 0.4);
        p.setPen(Qt::NoPen);
        p.setBrush(kit::at(0xFFFFFFFF, underMouse() ? 10 : 5));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        // The inset of 10 on each side leaves a 14 x 14 icon in the 34 x 34 button.
        paintPlanIcon(p, PlanIcon::close, QRectF(rect()).adjusted(10, 10, -10, -10),
                      kit::color(AppPalette::textSecondary));
    }
};

}  // namespace

PlansPage::PlansPage(PlansSheetDeps deps, AndroidPurchaseSheetMode mode, ShellContext shell, QWidget* window)
    : QWidget(window), shell_(std::move(shell)) {
    // Must come before the move below: the controller takes its language from deps, and the view
    // takes its own from shell_, so both speak the same one. Whatever language the caller put into
    // deps is overwritten.
    deps.language = shell_.language;
    controller_ = std::make_unique<PlansPageController>(std::move(deps), mode);
    const auto lang = shell_.language;
    setAttribute(Qt::WA_NoSystemBackground);

    panel_ = new SheetPanel(this);
    auto* v = new QVBoxLayout(panel_);
    v->setContentsMargins(0, 18, 0, 0);
    v->setSpacing(0);
    header_ = new QWidget(panel_);
    auto* h = new QHBoxLayout(header_);
    h->setContentsMargins(20, 4, 14, 10);
    h->setSpacing(10);
    const bool orders = mode == AndroidPurchaseSheetMode::orders;
    h->addWidget(new IconView(orders ? PlanIcon::orders : PlanIcon::plans,
                              kit::color(AppPalette::accentBright), 22, header_));
    auto* title = new TextView(orders ? lang.pick(QStringLiteral("订单记录"), QStringLiteral("Order History"))
                                      : lang.pick(QStringLiteral("购买套餐"), QStringLiteral("Plans")),
                               kit::textStyle(18, 700), kit::color(AppPalette::textPrimary), header_);
    title->setMaxLines(2);
    h->addWidget(title, 1);
    auto* close = new CloseIconButton(header_);
    close->setObjectName(QStringLiteral("closeSheet"));
    close->setToolTip(lang.pick(QStringLiteral("关闭"), QStringLiteral("Close")));
    connect(close, &QAbstractButton::clicked, this, [this] { closeSheet(); });
    closeButton_ = close;
    h->addWidget(close, 0, Qt::AlignTop);
    v->addWidget(header_);

    scroll_ = new QScrollArea(panel_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    v->addWidget(scroll_, 1);

    // All three connections stand before loadPlansPage() at the end, so no signal of the first
    // load is missed. With `this` as context they end with the page.
    connect(controller_.get(), &PlansPageController::changed, this, [this] { rebuild(); });
    connect(controller_.get(), &PlansPageController::snackRequested, this,
            [this](const QString& m) { shell_.snack(m, kPageSnackMs); });
    connect(controller_.get(), &PlansPageController::closeRequested, this, [this] { closeSheet(); });
    // The page is a plain child and no layout sizes it, so it has to watch the parent's resizes
    // itself.
    window->installEventFilter(this);
    rebuild();
    place();
    raise();
    show();
    controller_->loadPlansPage();
}

PlansPage::~PlansPage() {
    // Also covers a page that is deleted with its window or directly, without closeSheet(). After
    // a normal close this is the second close() on the controller.
    controller_->close();
}

void PlansPage::closeSheet() {
    if (gone_) return;
    // Set before anything else, so that a second request, such as closeRequested after a tap on
    // the button or a call from a slot of closed(), returns at once and closed() is emitted once.
    // The deletion is deferred because the tapped button is a child of this page and its click is
    // still on the stack.
    gone_ = true;
    controller_->close();
    hide();
    emit closed();
    deleteLater();
}

bool PlansPage::eventFilter(QObject* watched, QEvent* event) {
    // The base class returns false, so the window still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void PlansPage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kit::at(0xFF000000, 55));
}

// A press that the sheet's own widgets ignore travels up the parents and ends here as well. It
// closes nothing: a tap beside the sheet is simply swallowed.
void PlansPage::mousePressEvent(QMouseEvent* e) {
    // The scrim takes every press outside the sheet: the window behind stays untouched.
    e->accept();
}

void PlansPage::place() {
    QWidget* window = parentWidget();
    if (!window) return;
    setGeometry(window->rect());
    const int maxHeight = int(window->height() * kMaxHeightShare);
    QWidget* body = scroll_->widget();
    const int width = window->width();
    // Brings the body's layout up to date, so that childrenRect() below reads current positions
    // and not those of the last pass.
    if (body && body->layout()) body->layout()->activate();
    // Hints of wrapped rows fall short; once laid out, the rows' own geometry tells the height.
    int bodyHeight = body ? std::max(body->layout() ? body->layout()->totalHeightForWidth(width) : 0,
                                     body->sizeHint().height())
                          : 0;
    if (body && body->layout() && !body->childrenRect().isEmpty())
        bodyHeight = std::max(bodyHeight,
                              body->childrenRect().bottom() + 1 + body->layout()->contentsMargins().bottom());
    // The fallback for a sheet not laid out yet counts this height plus 18, the top margin of the
    // panel's layout; change both together.
    const int headerHeight = header_->layout()->totalHeightForWidth(width);
    // The room above the body, as laid out once the sheet has been placed.
    const bool laidOut = panel_->height() > 0 && scroll_->viewport()->height() > 0;
    const int chrome = laidOut ? panel_->height() - scroll_->viewport()->height() : 18 + headerHeight;
    const int contentHeight = chrome + bodyHeight;
    const int h = std::min(maxHeight, contentHeight);
    // A scroll bar only when the body does not fit; one shown for nothing narrows the rows and
    // makes them taller than measured.
    scroll_->setVerticalScrollBarPolicy(contentHeight > maxHeight ? Qt::ScrollBarAsNeeded
                                                                  : Qt::ScrollBarAlwaysOff);
    // Anchored to the bottom edge. With 900 px of content in a window 720 high, h is 619 and the
    // panel starts at y = 101; with 300 px it starts at y = 420 and needs no scroll bar.
    panel_->setGeometry(0, window->height() - h, width, h);
}

void PlansPage::rebuild() {
    // Read before the body is taken out, as the bar's range follows the body. Without this the
    // list would jump to the top after each tap that changes the state.
    const int scrollAt = scroll_->verticalScrollBar()->value();
    // takeWidget() hands the body over to the caller and out of the page's tree, so a lookup by
    // object name finds the new parts alone, even before the old ones are deleted.
    QWidget* old = scroll_->takeWidget();
    if (old) {
        old->hide();
        old->deleteLater();  // a tap on one of its parts may still be on the stack
    }
    closeButton_->setEnabled(!controller_->state().busy);
    QWidget* body = buildBody();
    scroll_->setWidget(body);
    body->setAutoFillBackground(false);  // setWidget turned it on; the sheet's surface shows through
    place();
    // Once the new rows are polished their heights are final: measure again.
    QMetaObject::invokeMethod(this, &PlansPage::place, Qt::QueuedConnection);
    // Comes after place(), once the new body has its size. setValue() clamps, so a shorter body
    // ends at its last position.
    scroll_->verticalScrollBar()->setValue(scrollAt);
}

QWidget* PlansPage::buildBody() {
    const auto& s = controller_->state();
    const auto lang = shell_.language;
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(18, 4, 18, 22);
    v->setSpacing(12);
    const QString retry = lang.pick(QStringLiteral("重试"), QStringLiteral("Retry"));
    const auto reload = [this] { controller_->loadPlansPage(); };
    // The order of the cases matters: loading hides an earlier error, an error hides the lists,
    // and the orders case precedes the check for empty plans so that a history never depends on
    // plans being there.
    if (s.loading) {
        v->addSpacing(48);
        v->addWidget(new Spinner(30, kit::color(AppPalette::accentBright), body), 0, Qt::AlignHCenter);
        v->addSpacing(48);
    } else if (s.error) {
        // While busy the panel gets an empty function, so Retry cannot start a second load on top
        // of the running request.
        auto* panel = new MessagePanel(*s.error, retry, s.busy ? std::function<void()>() : reload, body);
        panel->setObjectName(QStringLiteral("errorPanel"));
        v->addWidget(panel);
    } else if (s.mode == AndroidPurchaseSheetMode::orders) {
        v->addWidget(buildOrdersView());
    } else if (s.plans.isEmpty()) {
        auto* panel = new MessagePanel(lang.pick(QStringLiteral("当前没有可购买套餐"),
                                                 QStringLiteral("No plans are available right now")),
                                       retry, s.busy ? std::function<void()>() : reload, body);
        panel->setObjectName(QStringLiteral("emptyPlans"));
        v->addWidget(panel);
    } else {
        v->addWidget(buildPlansView());
    }
    // Takes up the spare height when the body is taller than its rows, so the rows keep their size
    // and stay at the top.
    v->addStretch(1);
    return body;
}

QWidget* PlansPage::buildNotice() {
    const auto& s = controller_->state();
    // Null means there is nothing to show; both views test for it before adding the widget.
    if (!s.notice) return nullptr;
    auto* notice = new kit::NoticeBox(*s.notice, kit::color(AppPalette::success));
    notice->setObjectName(QStringLiteral("notice"));
    return notice;
}

QWidget* PlansPage::buildPaidButton() {
    const auto& s = controller_->state();
    if (!s.pendingTradeNo) return nullptr;
    const auto lang = shell_.language;
    // Copied into the callback, so a tap checks the order this button was built for, even if the
    // state has moved on.
    const QString trade = *s.pendingTradeNo;
    auto* paid = new kit::ActionButton(
        s.checking ? lang.pick(QStringLiteral("确认中..."), QStringLiteral("Checking..."))
                   : lang.pick(QStringLiteral("我已完成支付"), QStringLiteral("I have paid")),
        s.canConfirmPaid() ? std::function<void()>([this, trade] { controller_->checkPayment(trade, true); })
                           : std::function<void()>(),
        {});
    paid->setObjectName(QStringLiteral("paidButton"));
    if (!s.checking) return paid;
    // "Checking..." keeps its label, with a spinner in front of it.
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(paid);
    auto* spinner = new Spinner(16, kit::color(AppPalette::textSecondary), paid);
    spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner->setObjectName(QStringLiteral("paidSpinner"));
    // A child of the button and outside any layout, hence placed by hand: (44 - 16) / 2 = 14 px
    // from the top centres it in a height of 44.
    spinner->move(16, (44 - 16) / 2);
    return row;
}

QWidget* PlansPage::buildPlansView() {
    const auto& s = controller_->state();
    const auto lang = shell_.language;
    auto* view = new QWidget;
    auto* v = new QVBoxLayout(view);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    if (QWidget* notice = buildNotice()) v->addWidget(notice);
    v->addWidget(new TextView(lang.pick(QStringLiteral("选择套餐"), QStringLiteral("Plans")).toUpper(),
                              kit::textStyle(11, 650, std::nullopt, std::nullopt, 0.8),
                              kit::color(AppPalette::textMuted), view));
    for (const auto& plan : s.plans)
        v->addWidget(buildPlanCard(plan, *controller_, lang, view));
    v->addSpacing(2);
    v->addWidget(buildPaymentMethodPicker(*controller_, lang, view));
    v->addSpacing(4);
    // Label, callback and busy look are a snapshot of the state. Picking another plan or period
    // brings a rebuild and with it a new button.
    auto* buy = new kit::ActionButton(
        buyButtonLabel(s.selectedPrice(), lang),
        s.canBuy() ? std::function<void()>([this] { controller_->buyNow(); }) : std::function<void()>(),
        {.primary = true, .busy = s.busy});
    buy->setObjectName(QStringLiteral("buyButton"));
    v->addWidget(buy);
    if (QWidget* paid = buildPaidButton()) v->addWidget(paid);
    return view;
}

QWidget* PlansPage::buildOrdersView() {
    const auto& s = controller_->state();
    const auto lang = shell_.language;
    auto* view = new QWidget;
    auto* v = new QVBoxLayout(view);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    // Notice and paid button stand above the rows here, so a long history does not push them out
    // of sight.
    if (QWidget* notice = buildNotice()) v->addWidget(notice);
    if (QWidget* paid = buildPaidButton()) v->addWidget(paid);
    const auto shown = s.shownOrders();
    if (shown.isEmpty()) {
        auto* empty = new RoundedBox(
            {.fill = kit::at(AppPalette::surfaceRaised, 70), .border = kit::at(0xFFFFFFFF, 8), .radius = 14},
            view);
        empty->setObjectName(QStringLiteral("noOrders"));
        auto* h = new QVBoxLayout(empty);
        h->setContentsMargins(16, 22, 16, 22);
        auto* text = new TextView(lang.pick(QStringLiteral("暂无订单"), QStringLiteral("No orders yet")),
                                  kit::textStyle(13, 500), kit::color(AppPalette::textMuted), empty);
        text->setAlignment(Qt::AlignHCenter);
        h->addWidget(text);
        v->addWidget(empty);
    }
    for (const auto& order : shown)
        v->addWidget(buildOrderRow(order, *controller_, lang, view));
    return view;
}

PlansPage* openPlansSheet(const PlansSheetDeps& deps, const ShellContext& shell,
                          AndroidPurchaseSheetMode mode) {
    // Callers must expect null. The page's parent is the top-level window, so the scrim covers all
    // of it even when shell.window is a nested widget.
    if (!shell.mounted()) return nullptr;
    return new PlansPage(deps, mode, shell, shell.window->window());
}

}  // namespace brenlow::shell::screens::plan

#include "moc_plans_page.cpp"
