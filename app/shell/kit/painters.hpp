#pragma once
// The painted surfaces of the app: the still aurora backdrop of the root shell and the support
// chat, the animated backdrop of the start-up indicator and the inner sheen of every panel. Each
// paints into the full size its host gives it.
#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QPointF>
#include <QSizeF>
#include <array>

namespace brenlow::shell::kit {

// A circle of `radius` around `centre`, from `color` at the centre to the same colour fully
// transparent on the rim.
void paintGlowDisc(QPainter& p, QPointF centre, const QColor& color, double radius);

// A band of `width` x `height` centred on `centre`, turned by `rotation` half-turns (clockwise
// on screen), filled across its height: transparent, c1 at 0.36, c2 at 0.62, transparent.
void paintAuroraBand(QPainter& p, QPointF centre, const QColor& c1, const QColor& c2, double height,
                     double rotation, double width);

class AuroraPainter {
  public:
    void paint(QPainter& p, QSizeF size) const;
    // Has no inputs: drawn again only when its host gets a new size.
    bool shouldRepaint(const AuroraPainter&) const { return false; }
};

class BootstrapBackdropPainter {
  public:
    explicit BootstrapBackdropPainter(double t) : t_(t) {}
    void paint(QPainter& p, QSizeF size) const;
    bool shouldRepaint(const BootstrapBackdropPainter& old) const { return old.t_ != t_; }
    double progress() const { return t_; }

  private:
    double t_;
};

// Corner radii in the order top-left, top-right, bottom-right, bottom-left.
using CornerRadii = std::array<double, 4>;

class PanelSheenPainter {
  public:
    explicit PanelSheenPainter(CornerRadii radii) : radii_(radii) {}
    void paint(QPainter& p, QSizeF size) const;
    bool shouldRepaint(const PanelSheenPainter& old) const { return old.radii_ != radii_; }

  private:
    CornerRadii radii_;
};

// The path of a rectangle with a radius per corner.
QPainterPath roundedRectPath(const QRectF& rect, const CornerRadii& radii);

// Keeps one painted pixmap per size and device pixel ratio, so a still surface is painted once
// and only blitted afterwards.
class PaintCache {
  public:
    template <class Paint>
    const QPixmap& get(QSize size, qreal dpr, Paint&& paint) {
        if (pixmap_.isNull() || size_ != size || dpr_ != dpr) {
            size_ = size;
            dpr_ = dpr;
            pixmap_ = QPixmap(size * dpr);
            pixmap_.setDevicePixelRatio(dpr);
            pixmap_.fill(Qt::transparent);
            QPainter p(&pixmap_);
            p.setRenderHint(QPainter::Antialiasing);
            paint(p, QSizeF(size));
        }
        return pixmap_;
    }
    void invalidate() { pixmap_ = QPixmap(); }

  private:
    QPixmap pixmap_;
    QSize size_;
    qreal dpr_ = 0;
};

}  // namespace brenlow::shell::kit
