/*
 * Paints decorative backgrounds by layering gradients, glows and fine lines from back to front.
 * The three paint methods work in coordinates from 0 to the given size, place things as fractions
 * of it and return at once when it is empty. They save and restore the painter, because helpers
 * such as hairlines and paintGlowDisc leave their pen or brush set.
 */
#include "shell/kit/painters.hpp"

#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::kit {

namespace {

using Stops = std::initializer_list<std::pair<double, QColor>>;

QLinearGradient linear(QPointF from, QPointF to, Stops stops) {
    QLinearGradient g(from, to);
    for (const auto& [pos, c] : stops) g.setColorAt(pos, c);
    return g;
}

QColor argb(QRgb v) { return QColor::fromRgba(v); }
// A colour given as RGB with an opacity in percent.
QColor rgbAt(QRgb rgb, double percent) { return at(0xFF000000u | rgb, percent); }

// Starts at -h because the lines lean right: with h = 100 and a slant of 0.42, the line from x =
// -42 reaches the bottom left corner. This covers slants from 0 to 1. The outer lines run past the
// sides, so the caller's clip or the edge of the device has to cut them.
void hairlines(QPainter& p, QSizeF size, const QColor& c, double width, double step, double slant) {
    const double w = size.width(), h = size.height();
    QPen pen(c, width);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    for (double x = -h; x < w + h; x += step) p.drawLine(QPointF(x, 0), QPointF(x + slant * h, h));
}

}  // namespace

// The radii run clockwise from the top left and are held to half the shorter side: 15 on a 100 by
// 20 rectangle becomes 10. The rectangle must not have a negative size, as std::clamp needs an
// upper bound no lower than 0.
QPainterPath roundedRectPath(const QRectF& r, const CornerRadii& radii) {
    const double maxR = std::min(r.width(), r.height()) / 2;
    const double tl = std::clamp(radii[0], 0.0, maxR), tr = std::clamp(radii[1], 0.0, maxR);
    const double br = std::clamp(radii[2], 0.0, maxR), bl = std::clamp(radii[3], 0.0, maxR);
    QPainterPath path;
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    // Qt measures angles counter-clockwise from three o'clock, so a sweep of -90 from 90 turns
    // clockwise from the top to the right side. Each arc begins where the line before it ends; a
    // zero radius skips the arc and leaves a square corner.
    if (tr > 0) path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r.right(), r.bottom() - br);
    if (br > 0) path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(r.left() + bl, r.bottom());
    if (bl > 0) path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(r.left(), r.top() + tl);
    if (tl > 0) path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

void paintGlowDisc(QPainter& p, QPointF centre, const QColor& c, double radius) {
    if (radius <= 0) return;
    QRadialGradient g(centre, radius);
    QColor rim = c;
    // The rim keeps the colour and loses only its alpha, so the glow fades out without a visible
    // edge.
    rim.setAlphaF(0);
    g.setColorAt(0, c);
    g.setColorAt(1, rim);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(centre, radius, radius);
}

void paintAuroraBand(QPainter& p, QPointF centre, const QColor& c1, const QColor& c2, double height,
                     double rotation, double width) {
    p.save();
    // Moving before turning makes the band rotate about its own centre; the other order would
    // swing the centre around the origin. A rotation of -0.14 is 25.2 degrees counter-clockwise.
    p.translate(centre);
    p.rotate(rotation * 180.0);  // half-turns; Qt's positive angle turns clockwise on screen
    const QRectF band(-width / 2, -height / 2, width, height);
    p.setPen(Qt::NoPen);
    p.setBrush(linear(band.topLeft(), band.bottomLeft(),
                      {{0, Qt::transparent}, {0.36, c1}, {0.62, c2}, {1.0, Qt::transparent}}));
    p.drawRect(band);
    p.restore();
}

void AuroraPainter::paint(QPainter& p, QSizeF size) const {
    const double w = size.width(), h = size.height();
    if (w <= 0 || h <= 0) return;
    const QRectF all(0, 0, w, h);
    const QPointF tl(0, 0), br(w, h), tr(w, 0), bl(0, h);
    p.save();
    p.setPen(Qt::NoPen);
    // The only opaque layer, so it has to come first; the rest tint it.
    p.fillRect(all, linear(tl, br,
                           {{0, argb(0xFF020507)}, {0.34, argb(0xFF07131A)}, {0.68, argb(0xFF090713)},
                            {1.0, argb(0xFF06040A)}}));
    p.fillRect(all, linear(tl, br,
                           {{0, rgbAt(0x35D7FF, 24)}, {0.22, rgbAt(0x6D5DFF, 11)}, {0.48, Qt::transparent},
                            {0.76, rgbAt(0xFFA94D, 12.5)}, {1.0, Qt::transparent}}));
    p.fillRect(all, linear(tr, bl,
                           {{0, rgbAt(0xFF4FD8, 10)}, {0.42, Qt::transparent}, {0.76, rgbAt(0x45FFB0, 10.5)},
                            {1.0, rgbAt(0x2B7BFF, 7)}}));
    // The gradient's end colours carry on beyond its axis, and both have alpha 0, so nothing shows
    // there. Stops with alpha 0 between the two tints keep them apart; 0x33 is 51 of 255, or 20 %.
    p.fillRect(all, linear(QPointF(0.04 * w, 0.31 * h), QPointF(0.975 * w, 0.76 * h),
                           {{0, argb(0x0021E6FF)}, {0.18, argb(0x3321E6FF)}, {0.46, argb(0x001B1B28)},
                            {0.72, argb(0x26FFB44A)}, {1.0, argb(0x00000000)}}));
    // The bands are wider than the area and are not clipped here, so they reach beyond size
    // wherever the painter lets them.
    paintAuroraBand(p, {0.54 * w, 0.18 * h}, at(AppPalette::accentBright, 14), rgbAt(0x74F4D7, 15), 0.38 * h,
                    -0.14, 1.5 * w);
    paintAuroraBand(p, {0.44 * w, 0.74 * h}, at(AppPalette::glowAmber, 12.5), at(AppPalette::success, 10),
                    0.36 * h, 0.18, 1.45 * w);
    paintAuroraBand(p, {0.58 * w, 0.48 * h}, rgbAt(0xFF5AC8, 8), rgbAt(0x5B7CFF, 11), 0.24 * h, -0.34, 1.6 * w);
    // This light and the shade below overlap between 0.52 and 0.72 of the height, and each is
    // transparent at its inner edge, so no seam shows.
    const QRectF top(0, 0, w, 0.72 * h);
    p.fillRect(top, linear(top.topLeft(), top.bottomLeft(),
                           {{0, at(0xFFFFFFFF, 3)}, {0.36, at(0xFFFFFFFF, 0.8)}, {1.0, Qt::transparent}}));
    const QRectF bottom(0, 0.52 * h, w, h - 0.52 * h);
    p.fillRect(bottom, linear(bottom.topLeft(), bottom.bottomLeft(),
                              {{0, Qt::transparent}, {1.0, at(0xFF000000, 4.5)}}));
    hairlines(p, size, at(0xFFFFFFFF, 1), 0.6, 34, 0.42);
    p.restore();
}

void BootstrapBackdropPainter::paint(QPainter& p, QSizeF size) const {
    const double w = size.width(), h = size.height();
    if (w <= 0 || h <= 0) return;
    p.save();
    p.fillRect(QRectF(0, 0, w, h),
               linear({0, 0}, {w, h},
                      {{0, color(AppPalette::background)}, {0.58, color(AppPalette::surface)},
                       {1.0, color(AppPalette::background)}}));
    const double longer = std::max(w, h);
    paintGlowDisc(p, {0.24 * w, 0.30 * h}, at(AppPalette::accentBright, 18), 0.62 * longer);
    paintGlowDisc(p, {0.78 * w, 0.74 * h}, at(AppPalette::glowCyan, 13), 0.58 * longer);
    // As t_ goes from 0 to 1 the streak's upper end moves from -0.18 w to 1.18 w, and its opacity
    // falls from 14 % to 9.1 %. Its width stays at 1 until w passes 250.
    const double x0 = (1.36 * t_ - 0.18) * w;
    QPen streak(at(0xFFFFFFFF, (1 - 0.35 * t_) * 14), std::max(0.004 * w, 1.0));
    streak.setCapStyle(Qt::RoundCap);
    p.setPen(streak);
    p.drawLine(QPointF(x0, 0.14 * h), QPointF(x0 + 0.22 * w, 0.86 * h));
    p.fillRect(QRectF(0, 0, w, h), linear({0, 0}, {0, h}, {{0, at(0xFFFFFFFF, 8)}, {1.0, at(0xFFFFFFFF, 0)}}));
    p.restore();
}

void PanelSheenPainter::paint(QPainter& p, QSizeF size) const {
    const double w = size.width(), h = size.height();
    if (w <= 0 || h <= 0) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Set before the first fill so that the sheen and the slanted lines stop at the rounded
    // corners; restore() removes it again.
    p.setClipPath(roundedRectPath(QRectF(0, 0, w, h), radii_));
    p.fillRect(QRectF(0, 0, w, h), linear({0, 0}, {w, h},
                                          {{0, at(0xFFFFFFFF, 0.24)}, {0.25, Qt::transparent},
                                           {0.7, at(AppPalette::glowCyan, 0.36)}, {1.0, at(0xFFFFFFFF, 0.12)}}));
    hairlines(p, size, at(0xFFFFFFFF, 0.36), 0.7, 30, 0.58);
    QPen top(at(0xFFFFFFFF, 15.6), 0.8);
    top.setCapStyle(Qt::FlatCap);
    p.setPen(top);
    // Half a pixel down puts the line in the middle of the first pixel row, and the ends stay 1
    // short of the sides.
    p.drawLine(QPointF(1, 0.5), QPointF(w - 1, 0.5));
    QPen bottom(at(0xFFFFFFFF, 2.6), 0.7);
    bottom.setCapStyle(Qt::FlatCap);
    p.setPen(bottom);
    p.drawLine(QPointF(1, h - 0.7), QPointF(w - 1, h - 0.7));
    p.restore();
}

}  // namespace brenlow::shell::kit
