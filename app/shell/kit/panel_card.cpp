/*
 * Draws a glass panel as three layers: a cached body pixmap painted by the card, the child widget
 * above it, and a border widget on top that lets the mouse through. The shadows come from a
 * graphics effect set on the card, and Qt applies such an effect to the widget together with its
 * children. The constructor builds the layout and the border layer first, because setChild and
 * resizeEvent both use them. Both of those raise the border again, so it stays above the content.
 */
#include "shell/kit/panel_card.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVBoxLayout>
#include <algorithm>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/decoration.hpp"

namespace brenlow::shell::kit {

namespace {

// The border sits on a transparent layer above the content, so it is drawn over everything.
class BorderLayer : public QWidget {
  public:
    BorderLayer(QColor color, CornerRadii radii, QWidget* parent) : QWidget(parent), color_(color), radii_(radii) {
        // The layer covers the whole panel, so without this it would take the clicks meant for the
        // child.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (color_.alpha() == 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The stroke's centre line runs half a pixel inside the edge, so each radius shrinks
        // alike: 18 becomes 17.5, and a square corner stays at 0 instead of going negative.
        CornerRadii inner = radii_;
        for (auto& r : inner) r = std::max(0.0, r - 0.5);
        p.setPen(QPen(color_, 1));
        p.drawPath(roundedRectPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), inner));
    }

  private:
    QColor color_;
    CornerRadii radii_;
};

// Source-over blend of two colours that are not premultiplied, hence the division by the joint
// alpha. A tint of alpha 0 gives back the base; 0.004 over 0.985 gives an alpha of about 0.985.
QColor over(const QColor& top, const QColor& base) {
    const double a = top.alphaF() + base.alphaF() * (1 - top.alphaF());
    if (a <= 0) return Qt::transparent;
    auto ch = [&](double t, double b) { return (t * top.alphaF() + b * base.alphaF() * (1 - top.alphaF())) / a; };
    return QColor::fromRgbF(static_cast<float>(ch(top.redF(), base.redF())), static_cast<float>(ch(top.greenF(), base.greenF())),
                            static_cast<float>(ch(top.blueF(), base.blueF())), static_cast<float>(a));
}

}  // namespace

PanelCard::PanelCard(Look look, QWidget* parent) : QWidget(parent), look_(look) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(look_.padding);
    layout->setSpacing(0);
    borderLayer_ = new BorderLayer(look_.border, look_.radii, this);
    auto* shadow = new ShadowEffect(this);
    shadow->setShadows({{at(0xFF000000, 28), {0, 27}, 52, -12},
                        {at(0xFF000000, 10), {0, 7}, 18, -8},
                        {at(AppPalette::glowCyan, 3.5), {-12, -7}, 34, -18},
                        {at(0xFFFFFFFF, 7.2), {0, -1}, 1.2, 0}},
                       look_.radii);
    setGraphicsEffect(shadow);
}

void PanelCard::setChild(QWidget* child) {
    if (child_) child_->deleteLater();
    child_ = child;
    // The cast holds because the constructor installs a QVBoxLayout. Adding the child also
    // reparents it, which puts it above its siblings until the border is raised.
    if (child_) static_cast<QVBoxLayout*>(layout())->addWidget(child_);
    borderLayer_->raise();
}

void PanelCard::resizeEvent(QResizeEvent*) {
    // The border is not in the layout, so nothing else sizes it.
    borderLayer_->setGeometry(rect());
    borderLayer_->raise();
}

void PanelCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The lambda runs only for a new size or pixel ratio. The look is set only in the constructor,
    // so it never makes the pixmap stale.
    const auto& pm = cache_.get(size(), devicePixelRatioF(), [this](QPainter& q, QSizeF s) {
        const double w = s.width(), h = s.height();
        const QRectF all(0, 0, w, h);
        const QPainterPath shape = roundedRectPath(all, look_.radii);
        // Body: the tint over the surface at 98.5 %, then the diagonal sheen.
        q.fillPath(shape, over(look_.tint, at(AppPalette::surface, 98.5)));
        QLinearGradient sheen(0, 0, w, h);
        sheen.setColorAt(0, at(0xFFFFFFFF, 0.72));
        sheen.setColorAt(0.32, at(0xFFFFFFFF, 0.06));
        sheen.setColorAt(0.7, at(0xFFFFFFFF, 0));
        sheen.setColorAt(1.0, at(AppPalette::glowCyan, 0.3));
        q.fillPath(shape, sheen);
        q.save();
        q.setClipRect(all);  // hard edge
        // At 360 x 140 the centre is (21.6, 0) and the radius 175.
        QRadialGradient highlight(QPointF(0.06 * w, 0), 1.25 * std::min(w, h));
        highlight.setColorAt(0, at(0xFFFFFFFF, 0.96));
        highlight.setColorAt(0.44, at(0xFFFFFFFF, 0.06));
        highlight.setColorAt(1.0, at(0xFFFFFFFF, 0));
        q.fillPath(shape, highlight);
        QLinearGradient top(0, 0, 0, h);
        top.setColorAt(0, at(0xFFFFFFFF, 0.96));
        top.setColorAt(0.28, at(0xFFFFFFFF, 0.1));
        top.setColorAt(0.7, Qt::transparent);
        q.fillPath(shape, top);
        QLinearGradient tint(0, 0, w, h);
        tint.setColorAt(0, at(AppPalette::glowCyan, 0.48));
        tint.setColorAt(0.54, Qt::transparent);
        tint.setColorAt(1.0, at(AppPalette::glowAmber, 0.36));
        q.fillPath(shape, tint);
        q.restore();
        PanelSheenPainter(look_.radii).paint(q, s);
    });
    p.drawPixmap(0, 0, pm);
}

}  // namespace brenlow::shell::kit
