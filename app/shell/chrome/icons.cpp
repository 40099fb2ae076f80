/*
 * Draws each glyph as an outline from points in a unit square, which is scaled to the largest
 * square centred in the given box. The pen and hints are set inside a save and restore, so the
 * caller's painter state survives.
 */
#include "shell/chrome/icons.hpp"

#include <QPainterPath>

namespace brenlow::shell::chrome {

void paintGlyph(QPainter& p, Glyph glyph, const QRectF& b, const QColor& c) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(b.width(), b.height());
    const QRectF box(b.center().x() - s / 2, b.center().y() - s / 2, s, s);
    // The stroke grows with the icon but stays at least 1 wide: 24 gives 2, and 9 gives 1 rather
    // than 0.75.
    QPen pen(c, std::max(1.0, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Maps fractions of the square to painter coordinates: with a side of 20, (0.2, 0.55) lies 4
    // right of and 11 below its corner.
    auto pt = [&](double x, double y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    switch (glyph) {
    case Glyph::minimise:
        p.drawLine(pt(0.2, 0.55), pt(0.8, 0.55));
        break;
    case Glyph::maximise:
        p.drawRoundedRect(QRectF(pt(0.22, 0.22), pt(0.78, 0.78)), s * 0.06, s * 0.06);
        break;
    case Glyph::restore:
        p.drawRoundedRect(QRectF(pt(0.2, 0.34), pt(0.66, 0.8)), s * 0.05, s * 0.05);
        // Only the part of the rear window that shows: the line starts on the front one's top edge
        // and ends on its right edge.
        p.drawPolyline(QPolygonF({pt(0.34, 0.34), pt(0.34, 0.2), pt(0.8, 0.2), pt(0.8, 0.66), pt(0.66, 0.66)}));
        break;
    case Glyph::close:
        p.drawLine(pt(0.24, 0.24), pt(0.76, 0.76));
        p.drawLine(pt(0.76, 0.24), pt(0.24, 0.76));
        break;
    case Glyph::connect: {  // a lightning bolt
        QPainterPath bolt;
        bolt.moveTo(pt(0.56, 0.08));
        bolt.lineTo(pt(0.22, 0.56));
        bolt.lineTo(pt(0.48, 0.56));
        bolt.lineTo(pt(0.42, 0.92));
        bolt.lineTo(pt(0.78, 0.42));
        bolt.lineTo(pt(0.52, 0.42));
        bolt.closeSubpath();
        p.drawPath(bolt);
        break;
    }
    case Glyph::plan:  // a card
        p.drawRoundedRect(QRectF(pt(0.12, 0.24), pt(0.88, 0.76)), s * 0.08, s * 0.08);
        p.drawLine(pt(0.12, 0.4), pt(0.88, 0.4));
        p.drawLine(pt(0.24, 0.6), pt(0.44, 0.6));
        break;
    case Glyph::account:  // a person
        p.drawEllipse(QRectF(pt(0.34, 0.12), pt(0.66, 0.44)));
        // Angles count in sixteenths of a degree, so this is the upper half of the ellipse. It
        // ends at the middle height, 0.84, and the box reaching 1.14 draws nothing outside the
        // square.
        p.drawArc(QRectF(pt(0.16, 0.54), pt(0.84, 1.14)), 0, 180 * 16);
        break;
    }
    p.restore();
}

}  // namespace brenlow::shell::chrome
