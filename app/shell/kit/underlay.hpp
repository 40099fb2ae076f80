#pragma once
// A widget's look painted again for an opaque descendant. A descendant that repaints often (a
// list that scrolls) draws the part of the underlay it covers from its own copy, so a repaint of
// it touches nothing beneath it: without that, every layer under a see-through widget paints
// again on each of its frames.
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QWidget>

namespace brenlow::shell::kit {

class Underlay {
  public:
    // Paints the part `area` (in the underlay's own coordinates) with its top-left corner at the
    // painter's origin, exactly as the underlay shows it there.
    virtual void paintUnderlay(QPainter& p, const QRect& area) const = 0;
    // Changes whenever anything paintUnderlay paints changes (size, animation, theme).
    virtual quint64 underlayGeneration() const = 0;

  protected:
    ~Underlay() = default;
};

// The copy of the underlay beneath one widget, redrawn only when the underlay changes, the
// widget moves over it or changes size.
class UnderlayCopy {
  public:
    // Looks for an underlay among the ancestors of `w` and marks `w` opaque while it has one
    // (painting it is then `w`'s own job). Call again when the ancestors may have changed.
    bool attach(QWidget& w);
    bool attached() const { return !host_.isNull(); }
    // Paints the underlay beneath `w` within `clip` (in `w`'s coordinates); false when detached.
    bool paint(QPainter& p, const QWidget& w, const QRect& clip);
    void invalidate() { copy_ = QPixmap(); }

  private:
    QPointer<QWidget> host_;
    const Underlay* underlay_ = nullptr;
    QPixmap copy_;
    QSize size_;
    QPoint at_;
    qreal dpr_ = 0;
    quint64 generation_ = 0;
};

}  // namespace brenlow::shell::kit
