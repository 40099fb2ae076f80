/*
 * Paints a two-position switch whose drawn position moves apart from its logical state. A click
 * only hands the opposite of on_ to the callback; the owner answers through setOn(), which starts
 * slide_, and each animation tick writes pos_ and repaints. paintEvent() derives the track colour,
 * the rim and the thumb's size and place from pos_, so a half-finished slide is drawn like any
 * other position.
 */
#include "shell/screens/connect/vpn_switch.hpp"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::screens::connect {

using kit::AppPalette;

namespace {
// The theme's switch: a 52 x 32 track, a 24 thumb when on and 16 when off; drawn at 96 %.
constexpr double kSwitchScale = 0.96;
constexpr double kSwitchTrackW = 52 * kSwitchScale, kSwitchTrackH = 32 * kSwitchScale;
constexpr int kSwitchSlideMs = 150;

// Blends each channel, alpha included, in a straight line: t = 0 gives a, t = 1 gives b. t is not
// clamped; pos_ stays within 0..1 because OutCubic does not overshoot.
QColor switchMix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(
        float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}
}  // namespace

VpnSwitch::VpnSwitch(std::function<void(bool)> onToggle, QWidget* parent)
    : QAbstractButton(parent), onToggle_(std::move(onToggle)) {
    setObjectName(QStringLiteral("OVRA_VPN_SWITCH"));
    setAccessibleName(QStringLiteral("OVRA_VPN_SWITCH"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    slide_.setDuration(kSwitchSlideMs);
    slide_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        pos_ = v.toDouble();
        update();
    });
    // on_ stays as it is here. With the switch off the callback gets true, and the thumb moves
    // only if the owner then calls setOn(true).
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onToggle_) onToggle_(!on_);
    });
}

void VpnSwitch::setOn(bool on) {
    // A repeated status must not restart a slide that is already under way.
    if (on == on_) return;
    on_ = on;
    slide_.stop();
    if (isVisible()) {
        // Starting from pos_ lets a reversal in mid-slide turn round without a jump.
        slide_.setStartValue(pos_);
        slide_.setEndValue(on ? 1.0 : 0.0);
        slide_.start();
    } else {
        pos_ = on ? 1 : 0;
    }
    update();
}

void VpnSwitch::setValueText(const QString& text) {
    setAccessibleDescription(text);
}

void VpnSwitch::focusInEvent(QFocusEvent* e) {
    // Under StrongFocus a mouse click brings focus too, so the reason decides whether the ring is
    // drawn.
    keyboardFocus_ = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason ||
                     e->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(e);
}

void VpnSwitch::focusOutEvent(QFocusEvent* e) {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(e);
}

QSize VpnSwitch::sizeHint() const {
    // The track is 49.92 x 30.72, so this gives 52 x 33.
    return QSize(int(std::ceil(kSwitchTrackW)) + 2, int(std::ceil(kSwitchTrackH)) + 2);
}

void VpnSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.55);
    const QRectF track(QPointF((width() - kSwitchTrackW) / 2, (height() - kSwitchTrackH) / 2),
                       QSizeF(kSwitchTrackW, kSwitchTrackH));
    const QColor offTrack = kit::color(AppPalette::track);
    const QColor onTrack = kit::at(AppPalette::glowCyan, 82);
    QPainterPath shape;
    shape.addRoundedRect(track, kSwitchTrackH / 2, kSwitchTrackH / 2);
    p.fillPath(shape, switchMix(offTrack, onTrack, pos_));
    if (pos_ < 1) {
        // The off track's faint rim keeps it visible on the dark card.
        p.setPen(QPen(kit::at(0xFFFFFFFF, 10 * (1 - pos_)), 1));
        p.drawPath(shape);
    }
    // Off, the thumb is 15.36 wide with an inset of 7.68; on, it is 23.04 with 3.84. At pos_ = 1
    // its left edge is 23.04 into the track and its right edge 46.08, again 3.84 from the end.
    const double thumb = (16 + 8 * pos_) * kSwitchScale;
    const double inset = (kSwitchTrackH - thumb) / 2;
    const double left = track.left() + inset + (kSwitchTrackW - thumb - 2 * inset) * pos_;
    p.setPen(Qt::NoPen);
    p.setBrush(switchMix(kit::color(AppPalette::textMuted), kit::color(AppPalette::onAccent), pos_));
    p.drawEllipse(QRectF(left, track.top() + inset, thumb, thumb));
    if (hasFocus() && keyboardFocus_) {
        p.setPen(QPen(kit::at(AppPalette::accentBright, 60), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), kSwitchTrackH / 2 + 1.5,
                          kSwitchTrackH / 2 + 1.5);
    }
}

}  // namespace brenlow::shell::screens::connect

#include "moc_vpn_switch.cpp"
