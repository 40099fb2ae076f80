/*
 * Draws the login page's small widgets with QPainter from a few stored values; the dot and the
 * wide button also have setters that store a value and ask for a repaint. The dot has no timer of
 * its own: its opacity comes from outside through setPulse. The wide button owns a looping
 * animation that writes the angle its paintEvent reads. setBusy and the show and hide events go
 * through syncSpinner, so a busy button that is hidden stops asking for repaints and spins again
 * when shown.
 */
#include "shell/screens/login/login_widgets.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/text_style.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

PulseDot::PulseDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PulseDot::setPulse(double value) {
    // The value is used directly as an alpha, so it must stay within 0 to 1. An unchanged value
    // costs no repaint.
    if (pulse_ == value) return;
    pulse_ = value;
    update();
}

void PulseDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    constexpr double radius = 9, spread = 2, blur = 12;
    // The glow: the dot grown by the spread, faded out over the blur radius.
    QColor glow = kit::color(AppPalette::success);
    glow.setAlphaF(static_cast<float>(0.4 * pulse_));
    // 9 + 2 + 12 = 23, half of the 46 in sizeHint(), so the glow just fits the fixed size. A
    // larger glow needs a larger hint or it is clipped.
    const double outer = radius + spread + blur;
    QRadialGradient g(c, outer);
    g.setColorAt(0, glow);
    // Full glow up to (9 + 2 - 6) / 23, about 0.22 or 5 px from the centre, then fading to nothing
    // at 23.
    g.setColorAt((radius + spread - blur / 2) / outer, glow);
    QColor clear = glow;
    clear.setAlphaF(0);
    g.setColorAt(1, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, outer, outer);
    QColor dot = kit::color(AppPalette::success);
    dot.setAlphaF(static_cast<float>(pulse_));
    p.setBrush(dot);
    p.drawEllipse(c, radius, radius);
}

WideButton::WideButton(QString label, QColor fill, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), label_(std::move(label)), fill_(fill), onTap_(std::move(onTap)) {
    setText(label_);
    setFixedHeight(50);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    spin_.setStartValue(0.0);
    spin_.setEndValue(360.0);
    spin_.setDuration(900);
    spin_.setLoopCount(-1);
    connect(&spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!busy_ && onTap_) onTap_();
    });
}

void WideButton::setLabel(const QString& label) {
    label_ = label;
    setText(label_);
    update();
}

// busy_ has to be set before syncSpinner() reads it. Leaving out the text clears the previous busy
// text.
void WideButton::setBusy(bool busy, const QString& busyText) {
    busy_ = busy;
    busyText_ = busyText;
    setEnabled(!busy);
    syncSpinner();
    update();
}

void WideButton::showEvent(QShowEvent*) {
    syncSpinner();
}
void WideButton::hideEvent(QHideEvent*) {
    syncSpinner();
}

// Can be called repeatedly: a running spinner keeps its angle, and stopping a stopped one does
// nothing. Qt has updated isVisible() by the time the show or hide event arrives.
void WideButton::syncSpinner() {
    if (busy_ && isVisible()) {
        if (spin_.state() != QAbstractAnimation::Running) spin_.start();
    } else {
        spin_.stop();
    }
}

void WideButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 16, 16);
    QColor fill = fill_;
    if (busy_) fill.setAlphaF(0.55f);
    p.fillPath(shape, fill);
    if (hasFocus()) {
        p.setPen(QPen(kit::at(0xFFFFFFFF, 55), 1.5));
        p.drawPath(shape);
    }
    const QFont font = kit::textStyle(busy_ ? 13 : 15, busy_ ? 400 : 680).font();
    p.setFont(font);
    const QString text = shownText();
    const double textW = QFontMetricsF(font).horizontalAdvance(text);
    if (!busy_) {
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, text);
        return;
    }
    const double total = 18 + 10 + textW;
    // Centres spinner and text together but keeps 12 px at the left. At width 320 a text of 100
    // gives (320 - 128) / 2 = 96; a text of 400 would give -54, so it starts at 12 and is elided
    // to 268.
    const double left = std::max(12.0, (width() - total) / 2);
    // Inset by half the 2.5 pen, so the stroke stays inside 18 x 18.
    const QRectF ring(left + 1.25, (height() - 18) / 2.0 + 1.25, 15.5, 15.5);
    p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise; the minus makes the
    // three-quarter ring turn clockwise.
    p.drawArc(ring, static_cast<int>(-angle_ * 16), 270 * 16);
    p.drawText(QRectF(left + 28, 0, width() - left - 28 - 12, height()), Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetricsF(font).elidedText(text, Qt::ElideRight, width() - left - 40));
}

MailIconBox::MailIconBox(QWidget* parent) : QWidget(parent) {
    setFixedSize(34, 34);
}

void MailIconBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    // The half-pixel inset puts the 1 px border on whole pixels.
    box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15, 15);
    p.fillPath(box, kit::at(AppPalette::accent, 16));
    p.setPen(QPen(kit::at(AppPalette::accent, 35), 1));
    p.drawPath(box);
    const QRectF env(9, 11.5, 16, 11);
    p.setPen(QPen(kit::color(AppPalette::accentBright), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(env, 2, 2);
    QPainterPath flap;
    flap.moveTo(env.left() + 1, env.top() + 1.5);
    flap.lineTo(env.center().x(), env.center().y() + 0.5);
    flap.lineTo(env.right() - 1, env.top() + 1.5);
    p.drawPath(flap);
}

}  // namespace brenlow::shell::screens
