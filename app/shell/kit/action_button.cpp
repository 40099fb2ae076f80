/*
 * Paints a button that shows its label or, while busy, loading dots, and blends its colours
 * between a disabled and an enabled look. A new handler or busy state goes through refresh, which
 * asks active() once and sets the enabled state, the blend's target, the dots and the shadow from
 * it. Painting then reads the current blend value along with the hover and focus flags, which the
 * event handlers keep. Clicks arrive by the base class's signal and reach the handler only while
 * the button is active.
 */
#include "shell/kit/action_button.hpp"

#include <QEasingCurve>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/decoration.hpp"
#include "shell/kit/text_style.hpp"

namespace brenlow::shell::kit {

namespace {

constexpr int kHeight = 44;
constexpr double kRadius = 15;

QColor mix(const QColor& a, const QColor& b, double t) {
    auto lerp = [t](float x, float y) { return x + (y - x) * static_cast<float>(t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

QEasingCurve easeOutCubic() {
    QEasingCurve c(QEasingCurve::BezierSpline);
    // The segment starts at (0, 0) implicitly and has to end at (1, 1) for the curve to cover the
    // whole run.
    c.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1.0), QPointF(1, 1));
    return c;
}

// Used for both measuring and painting, so the width in sizeHint fits the text that is drawn.
TextStyle labelStyle() { return textStyle(13, 590, std::nullopt, std::nullopt, 0.0); }

}  // namespace

ActionButton::ActionButton(QString label, std::function<void()> onTap, Options options, QWidget* parent)
    : QAbstractButton(parent), label_(std::move(label)), onTap_(std::move(onTap)), options_(options) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const bool primary = options_.primary;
    dots_ = new LoadingDots(color(primary ? AppPalette::onAccent : AppPalette::textSecondary), 5, this);
    dots_->hide();
    shadow_ = new ShadowEffect(this);
    setGraphicsEffect(shadow_);
    blend_.setDuration(120);
    blend_.setEasingCurve(easeOutCubic());
    connect(&blend_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        enabledness_ = v.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The handler may be empty, so it is tested at each click.
        if (active() && onTap_) onTap_();
    });
    // The first state is taken over without a blend.
    refresh(false);
}

void ActionButton::setLabel(const QString& label) {
    label_ = label;
    // The preferred width follows the label, so the layout has to ask for it again.
    updateGeometry();
    update();
}

void ActionButton::setOnTap(std::function<void()> onTap) {
    onTap_ = std::move(onTap);
    refresh(true);
}

void ActionButton::setBusy(bool busy) {
    // An unchanged value returns early, so repeated calls don't restart a running blend.
    if (options_.busy == busy) return;
    options_.busy = busy;
    refresh(true);
}

void ActionButton::refresh(bool animate) {
    const bool on = active();
    setEnabled(on);
    const double target = on ? 1.0 : 0.0;
    if (animate && isVisible()) {
        blend_.stop();
        // Starts from where the last blend got to: one interrupted at 0.4 goes on from 0.4 instead
        // of jumping.
        blend_.setStartValue(enabledness_);
        blend_.setEndValue(target);
        blend_.start();
    } else {
        enabledness_ = target;
    }
    dots_->setVisible(options_.busy);
    // Sized before it is moved, because the centring uses the dots' own width and height.
    dots_->resize(dots_->sizeHint());
    dots_->move((width() - dots_->width()) / 2, (height() - dots_->height()) / 2);
    // Only an enabled primary button casts its coloured shadow.
    if (options_.primary && on) {
        const QRgb base = options_.danger ? AppPalette::error : AppPalette::accent;
        shadow_->setShadows({{at(base, 18), {0, 6}, 14, 0}}, {kRadius, kRadius, kRadius, kRadius});
    } else {
        shadow_->setShadows({}, {});
    }
    update();
}

QSize ActionButton::sizeHint() const {
    const QFontMetricsF fm(labelStyle().font());
    // Rounded up so that the label isn't cut: an advance of 60.2 counts as 61, and the 36 added
    // below are the 18 that paintEvent leaves on each side, giving 97.
    const int text = options_.busy ? dots_->sizeHint().width() : static_cast<int>(std::ceil(fm.horizontalAdvance(label_)));
    return QSize(text + 36, kHeight);
}

void ActionButton::resizeEvent(QResizeEvent*) {
    // The dots are placed by hand, not by a layout, so each new size has to centre them again.
    dots_->move((width() - dots_->width()) / 2, (height() - dots_->height()) / 2);
}

void ActionButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}
void ActionButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void ActionButton::focusInEvent(QFocusEvent* e) {
    const Qt::FocusReason r = e->reason();
    // Focus gained by a mouse click doesn't count, so the highlight doesn't stay on after a click.
    keyboardFocus_ = r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(e);
    update();
}

void ActionButton::focusOutEvent(QFocusEvent* e) {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(e);
    update();
}

void ActionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a unit inwards, so the 1 wide outline, centred on its path, fills the outermost unit
    // from 0 to 1 instead of being cut at the edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, kRadius, kRadius);
    const double e = enabledness_;
    if (options_.primary) {
        const QRgb base = options_.danger ? AppPalette::error : AppPalette::accent;
        const QColor start = options_.danger ? color(AppPalette::error) : color(AppPalette::accentBright);
        const QColor end = options_.danger ? at(AppPalette::error, 78) : color(AppPalette::accent);
        const QColor off = at(base, 55);
        QLinearGradient g(r.topLeft(), r.bottomRight());
        // At 0 both stops have the same muted colour, so a disabled button is flat; the gradient
        // opens up as the blend goes to 1.
        g.setColorAt(0, mix(off, start, e));
        g.setColorAt(1, mix(off, end, e));
        p.fillPath(shape, g);
    } else {
        // A disabled secondary button keeps its faint fill; only its label and feedback change.
        p.fillPath(shape, at(0xFFFFFFFF, 0.6));
    }
    // The feedback layer takes the label's colour: 10 % pressed or keyboard-focused, 8 % hovered.
    const QColor on = color(options_.primary ? AppPalette::onAccent : AppPalette::textSecondary);
    if (active()) {
        // The stronger state wins and the shares don't add up: pressed while hovered gives 10, not
        // 18.
        const double share = isDown() || (keyboardFocus_ && hasFocus()) ? 10 : hovered_ ? 8 : 0;
        if (share > 0) p.fillPath(shape, at(on.rgba(), share));
    }
    p.setPen(QPen(options_.primary ? at(0xFFFFFFFF, 10) : at(0xFFFFFFFF, 11.5), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    // The dots are a child widget and draw themselves over the fill and outline, in place of the
    // label.
    if (options_.busy) return;
    p.setFont(labelStyle().font());
    p.setPen(mix(color(AppPalette::textFaint), on, e));
    p.drawText(rect().adjusted(18, 0, -18, 0), Qt::AlignCenter | Qt::TextSingleLine, label_);
}

}  // namespace brenlow::shell::kit

#include "moc_action_button.cpp"
