#pragma once
// Box looks shared by the kit: a rounded fill with a border, drop shadows that fall outside the
// box, and a diagonal sheen. Shadows are blurred once per size and kept.
#include <QColor>
#include <QGraphicsEffect>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <utility>
#include <vector>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/painters.hpp"

namespace brenlow::shell::kit {

struct BoxShadow {
    QColor color;
    QPointF offset;
    double blur = 0;    // blur radius; the Gaussian's sigma is blur x 0.57735 + 0.5
    double spread = 0;  // grows (or, negative, shrinks) the shape before blurring
};

struct Decoration {
    QColor fill;
    QColor border;  // 1 px, drawn over the fill; transparent for none
    double borderWidth = 1;
    CornerRadii radii{};
    std::vector<BoxShadow> shadows;
    // Diagonal sheen over the fill, top-left to bottom-right: (position, colour).
    std::vector<std::pair<double, QColor>> sheen;
};

// The shared dark card look: fill #101011 at 98.5 %, a 1 px border of white at 15 %, a soft drop
// shadow and a top highlight, and a faint sheen through `tint`.
Decoration cardDecoration(double radius, QColor tint = QColor::fromRgba(AppPalette::surfaceRaised));

// Paints fill, sheen and border (not the shadows) into `rect`.
void paintDecoration(QPainter& p, const QRectF& rect, const Decoration& d);

// One blurred shadow image of the box `rect` (in widget coordinates) and where to draw it.
struct ShadowImage {
    QImage image;
    QPointF topLeft;
};
ShadowImage renderShadow(const QRectF& rect, const CornerRadii& radii, const BoxShadow& shadow, qreal dpr);

// Draws a widget's shadows outside its bounds (as far as its parent allows), then the widget.
class ShadowEffect : public QGraphicsEffect {
  public:
    explicit ShadowEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
    void setShadows(std::vector<BoxShadow> shadows, CornerRadii radii);
    QRectF boundingRectFor(const QRectF& rect) const override;

  protected:
    void draw(QPainter* painter) override;

  private:
    std::vector<BoxShadow> shadows_;
    CornerRadii radii_{};
    QSizeF cachedFor_;
    qreal cachedDpr_ = 0;
    std::vector<ShadowImage> cache_;
};

}  // namespace brenlow::shell::kit
