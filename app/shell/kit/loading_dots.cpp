/*
 * Draws three pulsing dots from one animation value that runs from 0 to 1 and repeats. Each tick
 * goes through setValue, which repaints, and paintEvent asks loadingDotOpacity for the strength of
 * each dot.
 */
#include "shell/kit/loading_dots.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace brenlow::shell::kit {

// Adding 0.18 per dot shifts its peak earlier: dot 0 is opaque at t = 0.5, dot 1 at 0.32 and dot 2
// at 0.14. fmod wraps sums above 1.
double loadingDotOpacity(double t, int j) {
    const double p = std::fmod(t + 0.18 * j, 1.0) - 0.5;
    return std::clamp(0.35 + 0.65 * (1 - 2 * std::abs(p)), 0.35, 1.0);
}

LoadingDots::LoadingDots(QColor color, double dotSize, QWidget* parent)
    : QWidget(parent), color_(color), dot_(dotSize) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    anim_.setStartValue(0.0);
    anim_.setEndValue(1.0);
    anim_.setDuration(900);
    anim_.setLoopCount(-1);
    connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setValue(v.toDouble()); });
}

QSize LoadingDots::sizeHint() const {
    // Has to agree with the cell of 1.7 dots in paintEvent: a dot size of 6 gives 30.6 by 6,
    // rounded up to 31 by 6.
    return QSize(static_cast<int>(std::ceil(3 * (dot_ + 0.7 * dot_))), static_cast<int>(std::ceil(dot_)));
}

void LoadingDots::setValue(double t) {
    if (t == t_) return;
    t_ = t;
    update();
}

void LoadingDots::setColor(QColor c) {
    color_ = c;
    update();
}

void LoadingDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double cell = dot_ * 1.7;
    const double left = (width() - 3 * cell) / 2, top = (height() - dot_) / 2;
    for (int j = 0; j < 3; ++j) {
        QColor c = color_;
        // The pulse scales the colour's own alpha, so a translucent colour stays translucent at
        // its peak.
        c.setAlphaF(static_cast<float>(color_.alphaF() * loadingDotOpacity(t_, j)));
        p.setBrush(c);
        p.drawEllipse(QRectF(left + j * cell + 0.35 * dot_, top, dot_, dot_));
    }
}

void LoadingDots::showEvent(QShowEvent*) { anim_.start(); }
void LoadingDots::hideEvent(QHideEvent*) { anim_.stop(); }

}  // namespace brenlow::shell::kit

#include "moc_loading_dots.cpp"
