/*
 * Finds the nearest ancestor that paints an underlay and keeps a pixmap of the part beneath one
 * widget. attach() must have found a host before paint() draws; paint() then renews the pixmap if
 * needed and draws the clipped part of it.
 */
#include "shell/kit/underlay.hpp"

namespace brenlow::shell::kit {

bool UnderlayCopy::attach(QWidget& w) {
    QWidget* host = nullptr;
    const Underlay* underlay = nullptr;
    // The window itself is still tested, but the walk ends there, since its parent belongs to
    // another window.
    for (QWidget* p = w.parentWidget(); p; p = p->isWindow() ? nullptr : p->parentWidget()) {
        if ((underlay = dynamic_cast<const Underlay*>(p))) {
            host = p;
            break;
        }
    }
    if (host != host_.data()) {
        host_ = host;
        underlay_ = underlay;
        copy_ = QPixmap();
    }
    w.setAttribute(Qt::WA_OpaquePaintEvent, host != nullptr);
    return host != nullptr;
}

bool UnderlayCopy::paint(QPainter& p, const QWidget& w, const QRect& clip) {
    // host_ clears itself when the widget is destroyed, while underlay_ is a plain pointer to the
    // same object, so host_ has to be checked first.
    if (!host_) return false;
    const QPoint at = w.mapTo(host_.data(), QPoint(0, 0));
    const qreal dpr = w.devicePixelRatioF();
    const quint64 generation = underlay_->underlayGeneration();
    if (copy_.isNull() || size_ != w.size() || at != at_ || dpr != dpr_ || generation != generation_) {
        size_ = w.size();
        at_ = at;
        dpr_ = dpr;
        generation_ = generation;
        // Sized in device pixels: 100 x 40 at a ratio of 2 gives 200 x 80, while q keeps painting
        // in logical coordinates.
        copy_ = QPixmap(w.size() * dpr);
        copy_.setDevicePixelRatio(dpr);
        // The underlay is opaque: it covers this fill, which keeps the copy without an alpha
        // channel, so drawing it is a plain copy of pixels.
        copy_.fill(Qt::black);
        QPainter q(&copy_);
        underlay_->paintUnderlay(q, QRect(at, w.size()));
    }
    const QRect area = clip & QRect(QPoint(0, 0), size_);
    p.drawPixmap(QPointF(area.topLeft()), copy_,
                 QRectF(QPointF(area.topLeft()) * dpr, QSizeF(area.size()) * dpr));
    return true;
}

}  // namespace brenlow::shell::kit
