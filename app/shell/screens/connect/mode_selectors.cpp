/*
 * Draws a two-chip selector and ties it to the routing or the engine controller. ModeChip paints
 * and animates one choice, ModeSelector arranges two of them above an optional note, and the two
 * subclasses supply the controller. A tap never selects a chip directly: it passes the chip's
 * index to the controller, whose signal runs refresh, and refresh sets the chips from the
 * published mode. The index therefore has to mean the same mode in the tap callback and in the
 * array built by connect_rules.
 */
#include "shell/screens/connect/mode_selectors.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "connection/modes/engine_mode_controller.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens::connect {

using kit::AppPalette;

namespace {
constexpr int kChipBlendMs = 160;
constexpr double kChipRadius = 19.5;
constexpr int kChipVerticalMargin = 5;
constexpr int kMinChipHeight = 31;

// Mixes each channel, alpha included, in a straight line: t = 0 gives a and t = 1 gives b. t has
// to stay within 0 to 1, which holds for look_ because its end values are 0 and 1 and the OutCubic
// curve does not overshoot.
QColor chipBlend(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(
        float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}
}  // namespace

ModeChip::ModeChip(QString label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
    label_ = {std::move(label), kit::textStyle(12, 510), 2, Qt::AlignHCenter};
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Without this flag the surrounding layout would not call heightForWidth, and a wrapped label
    // would not get its extra height.
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    setCursor(Qt::PointingHandCursor);
    blend_.setDuration(kChipBlendMs);
    blend_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&blend_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // look_ is how far the chip is drawn as selected, from 0 to 1, and trails selected_, which
        // changes at once.
        look_ = v.toDouble();
        update();
    });
}

void ModeChip::setLabel(const QString& label) {
    if (label == label_.text) return;
    label_.text = label;
    // A new text may wrap differently, so the layout has to ask for the height again; update alone
    // would only repaint.
    updateGeometry();
    update();
}

void ModeChip::setSelected(bool selected) {
    // Every refresh sets both chips again, and this check keeps an unchanged chip from restarting
    // its blend.
    if (selected == selected_) return;
    selected_ = selected;
    blend_.stop();
    if (isVisible()) {
        // Starting from the current look avoids a jump when the choice flips midway: a chip
        // deselected at 0.4 runs from 0.4 down to 0.
        blend_.setStartValue(look_);
        blend_.setEndValue(selected ? 1.0 : 0.0);
        blend_.start();
    } else {
        // A chip that is not on screen takes its final look at once, so it does not animate when
        // it first appears.
        look_ = selected ? 1 : 0;
        update();
    }
}

int ModeChip::heightForWidth(int width) const {
    kit::TextBlock b = label_;
    // Measures with the heavier weight used for a selected chip, whatever the present state, so
    // selecting a chip does not change its height.
    b.style = kit::textStyle(12, 590);
    // The 16 is the side margin of 8 twice, as in paintEvent. A text 30.4 high needs 31 + 10 = 41,
    // while one of 15.2 would need 26 and is lifted to 31. The inner limit keeps the text width at
    // 1 or more in a very narrow chip.
    return std::max(kMinChipHeight,
                    int(std::ceil(b.heightFor(std::max(1, width - 16)))) + 2 * kChipVerticalMargin);
}

QSize ModeChip::sizeHint() const {
    return QSize(120, heightForWidth(120));
}

void ModeChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moves the edges in by half a pixel, so the outline, 1 wide, stays inside the widget and
    // falls on whole pixels.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (look_ > 0) {
        // The soft shadow falls inside the capsule only; the chip is drawn over its upper part.
        if (shadow_.image.isNull() || shadowFor_ != size()) {
            // The shadow is rendered once per size and kept, since a blend repaints the chip many
            // times while its size stays the same.
            shadowFor_ = size();
            shadow_ = kit::renderShadow(r, {kChipRadius, kChipRadius, kChipRadius, kChipRadius},
                                        {kit::at(0xFF000000, 14), {0, 6}, 16, 0}, devicePixelRatioF());
        }
        // Shadow, fill and outline fade together through the painter's opacity. It goes back to 1
        // before the text, which must stay readable on an unselected chip and blends by colour
        // instead.
        p.setOpacity(look_);
        p.drawImage(shadow_.topLeft, shadow_.image);
        QPainterPath shape;
        shape.addRoundedRect(r, kChipRadius, kChipRadius);
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, kit::at(0xFFFFFFFF, 6));
        g.setColorAt(1, kit::at(0xFFFFFFFF, 1.4));
        p.fillPath(shape, g);
        p.setPen(QPen(kit::at(0xFFFFFFFF, 12.5), 1));
        p.drawPath(shape);
        p.setOpacity(1);
    }
    kit::TextBlock text = label_;
    // The weight changes in one step at the midpoint, while the colour moves gradually with look_.
    text.style = kit::textStyle(12, look_ >= 0.5 ? 590 : 510);
    const QColor colour =
        chipBlend(kit::color(AppPalette::textMuted), kit::color(AppPalette::textPrimary), look_);
    const double w = width() - 16;
    const double h = text.heightFor(w);
    // Centres the text vertically: in a chip 41 high, a text of 15 starts at 13.
    text.paint(p, QRectF(8, (height() - h) / 2, w, h), colour);
}

void ModeChip::mouseReleaseEvent(QMouseEvent* e) {
    // The tap counts on release and only inside the chip, so dragging off before letting go
    // cancels it.
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    if (!disabled_ && onTap_) onTap_();
}

ModeSelector::ModeSelector(std::function<void(int)> onTap, QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 10);
    outer->setSpacing(0);
    kit::PanelCard::Look look;
    look.radii = {22, 22, 22, 22};
    look.tint = kit::at(0xFFFFFFFF, 1.2);
    look.border = kit::at(0xFFFFFFFF, 18);
    // 2.5 on every side: the layout takes whole pixels, the chips give up the half inside.
    look.padding = QMargins(2, 2, 2, 3);
    auto* capsule = new kit::PanelCard(look, this);
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(3);
    for (int i = 0; i < 2; ++i) {
        chips_[std::size_t(i)] = new ModeChip(
            QString(),
            [onTap, i] {
                if (onTap) onTap(i);
            },
            row);
        h->addWidget(chips_[std::size_t(i)], 1);
    }
    capsule->setChild(row);
    outer->addWidget(capsule);
    noteBox_ = new QWidget(this);
    auto* nb = new QVBoxLayout(noteBox_);
    nb->setContentsMargins(10, 6, 10, 0);
    note_ = new TextView(QString(), kit::textStyle(11, 510, std::nullopt, 1.35), kit::color(AppPalette::error),
                         noteBox_);
    note_->setMaxLines(2);
    nb->addWidget(note_);
    // Starts hidden, and stays so in a selector that never calls setNote, such as EngineSelector.
    noteBox_->hide();
    outer->addWidget(noteBox_);
}

void ModeSelector::setNote(const QString& text) {
    note_->setText(text);
    // Hides the whole box and not just the text, so its top margin of 6 leaves no gap under the
    // capsule.
    noteBox_->setVisible(!text.isEmpty());
}

// Goes by the box's own hidden flag, so the note can be read even while the selector is not on
// screen.
QString ModeSelector::note() const { return noteBox_->isHidden() ? QString() : note_->text(); }

QWidget* ModeSelector::noteView() const { return note_; }

void ModeSelector::setChips(const std::array<ChipState, 2>& chips) {
    for (std::size_t i = 0; i < 2; ++i) {
        chips_[i]->setLabel(chips[i].label);
        chips_[i]->setSelected(chips[i].selected);
        chips_[i]->setDisabled(chips[i].disabled);
    }
}

// The base class is constructed before routing_, so the callback captures the constructor's
// parameter and not the member. It refers to the controller itself, which must outlive the
// selector.
RoutingSelector::RoutingSelector(connection::RoutingModeController& routing, foundation::AppLanguage language,
                                 QWidget* parent)
    : ModeSelector(
          [&routing](int i) {
              // Not awaited: the controller publishes the new mode, and the old one on failure.
              auto change = routing.setRoutingMode(i == 0 ? foundation::RoutingMode::rule
                                                          : foundation::RoutingMode::global);
              (void)change;
          },
          parent),
      routing_(routing),
      language_(language) {
    setObjectName(QStringLiteral("routing-selector"));
    connect(&routing_, &connection::RoutingModeController::stateChanged, this, [this] { refresh(); });
    // The signal covers later changes only; this call fills the chips, which were created with
    // empty labels.
    refresh();
}

void RoutingSelector::refresh() {
    // Chips and note are both set on each change, so a note from a failed switch disappears once
    // the state no longer carries an error.
    setChips(routingChips(routing_.state(), language_));
    setNote(routingNote(routing_.state(), language_));
}

EngineSelector::EngineSelector(connection::EngineModeController& engine, foundation::AppLanguage language,
                               QWidget* parent)
    : ModeSelector(
          [&engine](int i) {
              // Index 0 is the system proxy, the first entry returned by engineChips; changing one
              // order without the other would make a tap choose the wrong mode.
              auto change = engine.setEngineMode(i == 0 ? foundation::EngineMode::systemProxy
                                                        : foundation::EngineMode::tun);
              (void)change;
          },
          parent),
      engine_(engine),
      language_(language) {
    setObjectName(QStringLiteral("engine-selector"));
    connect(&engine_, &connection::EngineModeController::modeChanged, this, [this] { refresh(); });
    refresh();
}

void EngineSelector::refresh() {
    setChips(engineChips(engine_.mode(), language_));
}

}  // namespace brenlow::shell::screens::connect

#include "moc_mode_selectors.cpp"
