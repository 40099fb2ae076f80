/*
 * Draws the connect screen's glyphs as vector paths and renders the shield as a tiled icon. Each
 * glyph is described in design coordinates that are mapped into the caller's box, so one
 * description serves every size. The switch only builds a path and, for filled shapes, changes pen
 * or brush; a single draw call after it paints the result. The icon function reuses the same
 * painter routine on its own pixmap.
 */
#include "shell/screens/connect/connect_icons.hpp"

#include <QPainterPath>
#include <QPixmap>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::screens::connect {

namespace {

// Glyphs are drawn in a 24 x 24 design box scaled into `box`.
QPointF glyphPoint(const QRectF& box, double x, double y) {
    // For the icon's box at (6, 6) sized 22 x 22, the design centre (12, 12) lands at 6 + 12 / 24
    // * 22 = 17 on both axes.
    return {box.left() + x / 24.0 * box.width(), box.top() + y / 24.0 * box.height()};
}

}  // namespace

void paintConnectGlyph(QPainter& p, ConnectGlyph glyph, const QRectF& box, const QColor& color) {
    // Paired with the restore at the end, so the caller's pen, brush and render hints survive the
    // call.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Stroke width and corner radii scale by the box width alone, while points scale per axis, so
    // a box that is not square stretches the shape but not its line.
    const double s = box.width() / 24.0;
    // Two design units wide but at least 1: a 22 wide box gives about 1.83, while a 10 wide box
    // would give 0.83 and is raised to 1.
    QPen pen(color, std::max(1.0, 2.0 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    switch (glyph) {
        // A crescent: a disc of radius 9 around (12, 12) minus one of radius 8 around (17, 8.5),
        // which bites out the upper right. It is filled without a stroke, so the pen does not
        // thicken its tips.
        case ConnectGlyph::standby: {
            QPainterPath outer, inner;
            outer.addEllipse(QRectF(glyphPoint(box, 3, 3), glyphPoint(box, 21, 21)));
            inner.addEllipse(QRectF(glyphPoint(box, 9, 0.5), glyphPoint(box, 25, 16.5)));
            path = outer.subtracted(inner);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            break;
        }
        case ConnectGlyph::lowSpeed:
            path.moveTo(glyphPoint(box, 5, 19));
            path.cubicTo(glyphPoint(box, 4, 9), glyphPoint(box, 11, 4), glyphPoint(box, 20, 4));
            path.cubicTo(glyphPoint(box, 20, 13), glyphPoint(box, 15, 20), glyphPoint(box, 5, 19));
            // The outline is already back at its starting point; this begins a separate stroke for
            // the leaf's vein.
            path.moveTo(glyphPoint(box, 5, 19));
            path.lineTo(glyphPoint(box, 13, 11));
            break;
        case ConnectGlyph::normal:
            path.moveTo(glyphPoint(box, 2, 12));
            path.cubicTo(glyphPoint(box, 5, 5), glyphPoint(box, 8, 5), glyphPoint(box, 11, 12));
            path.cubicTo(glyphPoint(box, 14, 19), glyphPoint(box, 17, 19), glyphPoint(box, 22, 12));
            break;
        case ConnectGlyph::highSpeed:
            path.moveTo(glyphPoint(box, 13, 2));
            path.lineTo(glyphPoint(box, 4, 14));
            path.lineTo(glyphPoint(box, 11, 14));
            path.lineTo(glyphPoint(box, 10, 22));
            path.lineTo(glyphPoint(box, 20, 9));
            path.lineTo(glyphPoint(box, 13, 9));
            path.closeSubpath();
            // Filled as well as stroked, so the round joins soften the bolt's corners.
            p.setBrush(color);
            break;
        case ConnectGlyph::memory:
            path.addRoundedRect(QRectF(glyphPoint(box, 6, 6), glyphPoint(box, 18, 18)), 2 * s, 2 * s);
            for (double x : {9.0, 12.0, 15.0}) {
                path.moveTo(glyphPoint(box, x, 2.5));
                path.lineTo(glyphPoint(box, x, 6));
                path.moveTo(glyphPoint(box, x, 18));
                path.lineTo(glyphPoint(box, x, 21.5));
            }
            break;
        case ConnectGlyph::speed:
            path.moveTo(glyphPoint(box, 3.5, 17));
            // Qt angles run counterclockwise from three o'clock, so -220 sweeps clockwise from 200
            // over the top to -20. The arc starts near (3.5, 16.1), and arcTo joins it to the
            // point above with a short line.
            path.arcTo(QRectF(glyphPoint(box, 3, 4), glyphPoint(box, 21, 22)), 200, -220);
            // The needle starts at the arc's centre, (12, 13).
            path.moveTo(glyphPoint(box, 12, 13));
            path.lineTo(glyphPoint(box, 16.5, 8.5));
            break;
        case ConnectGlyph::peak:
            path.moveTo(glyphPoint(box, 3, 18));
            path.lineTo(glyphPoint(box, 9, 12));
            path.lineTo(glyphPoint(box, 13, 15));
            path.lineTo(glyphPoint(box, 21, 6));
            // A separate stroke for the arrowhead, whose corner meets the end of the line at (21,
            // 6).
            path.moveTo(glyphPoint(box, 15, 6));
            path.lineTo(glyphPoint(box, 21, 6));
            path.lineTo(glyphPoint(box, 21, 12));
            break;
        case ConnectGlyph::autoSelect:
            path.moveTo(glyphPoint(box, 12, 2));
            path.cubicTo(glyphPoint(box, 13, 9), glyphPoint(box, 15, 11), glyphPoint(box, 22, 12));
            path.cubicTo(glyphPoint(box, 15, 13), glyphPoint(box, 13, 15), glyphPoint(box, 12, 22));
            path.cubicTo(glyphPoint(box, 11, 15), glyphPoint(box, 9, 13), glyphPoint(box, 2, 12));
            path.cubicTo(glyphPoint(box, 9, 11), glyphPoint(box, 11, 9), glyphPoint(box, 12, 2));
            break;
        case ConnectGlyph::node:
            path.addEllipse(QRectF(glyphPoint(box, 3, 3), glyphPoint(box, 21, 21)));
            path.moveTo(glyphPoint(box, 3, 12));
            path.lineTo(glyphPoint(box, 21, 12));
            path.addEllipse(QRectF(glyphPoint(box, 8, 3), glyphPoint(box, 16, 21)));
            break;
        case ConnectGlyph::retest:
            path.moveTo(glyphPoint(box, 19.5, 8));
            // Sweeps counterclockwise from 30 to 330 degrees, leaving a 60 degree gap on the
            // right; the arrowhead below sits at the arc's starting end.
            path.arcTo(QRectF(glyphPoint(box, 4, 4), glyphPoint(box, 20, 20)), 30, 300);
            path.moveTo(glyphPoint(box, 20, 3.5));
            path.lineTo(glyphPoint(box, 19.8, 8.5));
            path.lineTo(glyphPoint(box, 15, 8));
            break;
        case ConnectGlyph::shield:
            path.moveTo(glyphPoint(box, 12, 2.5));
            path.lineTo(glyphPoint(box, 20, 5.5));
            path.cubicTo(glyphPoint(box, 20, 13), glyphPoint(box, 17, 18.5), glyphPoint(box, 12, 21.5));
            path.cubicTo(glyphPoint(box, 7, 18.5), glyphPoint(box, 4, 13), glyphPoint(box, 4, 5.5));
            path.closeSubpath();
            path.moveTo(glyphPoint(box, 12, 8));
            path.lineTo(glyphPoint(box, 12, 12.5));
            path.moveTo(glyphPoint(box, 12, 16));
            // Only 0.2 units long: the round caps turn this stroke into the dot of the exclamation
            // mark.
            path.lineTo(glyphPoint(box, 12, 16.2));
            break;
    }
    p.drawPath(path);
    p.restore();
}

QIcon adminShieldIcon() {
    const int size = 34;  // drawn at 17, kept sharp at twice that
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    // Needed for the tile's edges, because paintConnectGlyph sets this hint only for its own
    // drawing.
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, size, size), 9, 9);
    p.fillPath(tile, kit::at(kit::AppPalette::accent, 26));
    p.setPen(QPen(kit::at(kit::AppPalette::accentBright, 55), 1.5));
    p.drawPath(tile);
    // Painted last so it lies on top of the tile; the 22 wide box leaves a margin of 6 on each
    // side of the 34 pixel pixmap.
    paintConnectGlyph(p, ConnectGlyph::shield, QRectF(6, 6, 22, 22),
                      kit::color(kit::AppPalette::textPrimary));
    // Painting must finish before the pixmap is handed to the icon, as the painter would otherwise
    // still be active on it during the copy.
    p.end();
    return QIcon(pm);
}

}  // namespace brenlow::shell::screens::connect
