/*
 * Paints rounded boxes and the blurred shadows around them. paintDecoration draws fill, sheen and
 * border directly, while shadows take another path: renderShadow draws the shape as a mask, blurs
 * its alpha and tints it. ShadowEffect keeps those images and draws them under the widget,
 * rendering again when the box size or the pixel ratio changes. Its boundingRectFor repeats the
 * padding sum of renderShadow, so the two must change together.
 */
#include "shell/kit/decoration.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::kit {

namespace {

// One pass of a running-sum box blur over the alpha of an ARGB32 premultiplied image, along rows
// (horizontal) or columns.
void boxBlurAlpha(QImage& img, int radius, bool horizontal) {
    if (radius <= 0) return;
    const int w = img.width(), h = img.height();
    const int lines = horizontal ? h : w, len = horizontal ? w : h;
    // A copy of the line's alpha: pixels are overwritten in place while the window still has to
    // subtract their old values.
    std::vector<int> src(len);
    const int window = 2 * radius + 1;
    // The pixels straight from the buffer: scanLine() checks for a shared copy on every call.
    uchar* const bits = img.bits();
    const qsizetype stride = img.bytesPerLine();
    for (int l = 0; l < lines; ++l) {
        auto px = [&](int i) -> QRgb& {
            return horizontal ? reinterpret_cast<QRgb*>(bits + l * stride)[i]
                              : reinterpret_cast<QRgb*>(bits + i * stride)[l];
        };
        for (int i = 0; i < len; ++i) src[i] = qAlpha(px(i));
        int sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < len) ? src[i] : 0;
        for (int i = 0; i < len; ++i) {
            const int a = sum / window;
            px(i) = qRgba(0, 0, 0, a);
            const int out = i - radius, in = i + radius + 1;
            if (out >= 0) sum -= src[out];
            if (in < len) sum += src[in];
        }
    }
}

}  // namespace

Decoration cardDecoration(double radius, QColor tint) {
    Decoration d;
    d.fill = at(AppPalette::surface, 98.5);
    d.border = at(0xFFFFFFFF, 15);
    d.radii = {radius, radius, radius, radius};
    // The first shadow falls 15 down and is shrunk by 10, so it shows mostly below the card. The
    // second is a thin white one shifted 1 up, which lights the top edge.
    d.shadows = {{at(0xFF000000, 18), {0, 15}, 24, -10}, {at(0xFFFFFFFF, 9), {0, -1}, 1.1, 0}};
    QColor t = tint;
    // Replaces the opacity the caller gave, so only the tint's hue counts.
    t.setAlphaF(0.0006f);
    d.sheen = {{0, at(0xFFFFFFFF, 0.84)},
               {0.38, at(0xFFFFFFFF, 0.12)},
               {0.76, t},
               {1.0, at(AppPalette::glowCyan, 0.6)}};
    return d;
}

void paintDecoration(QPainter& p, const QRectF& rect, const Decoration& d) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = roundedRectPath(rect, d.radii);
    p.fillPath(shape, d.fill);
    if (!d.sheen.empty()) {
        QLinearGradient g(rect.topLeft(), rect.bottomRight());
        for (const auto& [pos, c] : d.sheen) g.setColorAt(pos, c);
        p.fillPath(shape, g);
    }
    if (d.border.alpha() > 0 && d.borderWidth > 0) {
        // A pen is centred on its path, so the path moves in by half the width to keep the stroke
        // inside `rect`. The radii shrink by the same half to stay concentric: with a 1 px border,
        // 16 becomes 15.5.
        const double half = d.borderWidth / 2;
        CornerRadii inner = d.radii;
        for (auto& r : inner) r = std::max(0.0, r - half);
        p.setPen(QPen(d.border, d.borderWidth));
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRectPath(rect.adjusted(half, half, -half, -half), inner));
    }
    p.restore();
}

ShadowImage renderShadow(const QRectF& rect, const CornerRadii& radii, const BoxShadow& s, qreal dpr) {
    const double sigma = s.blur > 0 ? s.blur * 0.57735 + 0.5 : 0;
    const double pad = std::ceil(3 * sigma) + 1;
    QRectF shape = rect.adjusted(-s.spread, -s.spread, s.spread, s.spread).translated(s.offset);
    // A negative spread can use up a small box: at -10, one 20 wide has nothing left. The null
    // image returned then is skipped by draw.
    if (shape.width() <= 0 || shape.height() <= 0) return {};
    CornerRadii r = radii;
    for (auto& v : r) v = std::max(0.0, v + s.spread);
    const QRectF area = shape.adjusted(-pad, -pad, pad, pad);
    QImage img((area.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.fillPath(roundedRectPath(shape.translated(-area.topLeft()), r), Qt::black);
    }
    // Three box passes approximate the Gaussian of `sigma`.
    const int box = static_cast<int>(std::lround(sigma * dpr * 0.93));
    // Blurring rows and then columns spreads the mask both ways. For blur 24 at pixel ratio 1,
    // sigma is about 14.36 and the box radius 13, a window of 27 pixels.
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurAlpha(img, box, true);
        boxBlurAlpha(img, box, false);
    }
    QImage tinted(img.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter p(&tinted);
        p.drawImage(0, 0, img);
        // SourceIn keeps the mask's alpha and takes the colour from the fill, so the shadow's own
        // opacity scales the blurred mask.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(tinted.rect(), s.color);
    }
    // Set after painting, because the steps above work in device pixels and a ratio set earlier
    // would scale them.
    tinted.setDevicePixelRatio(dpr);
    return {tinted, area.topLeft()};
}

void ShadowEffect::setShadows(std::vector<BoxShadow> shadows, CornerRadii radii) {
    shadows_ = std::move(shadows);
    radii_ = radii;
    cache_.clear();
    // The default size is invalid and matches no real box, so the next draw renders the shadows
    // again.
    cachedFor_ = {};
    updateBoundingRect();
}

// Must cover whatever draw paints, or shadow edges would be cut off. A card's drop shadow has a
// pad of 45 and falls 15 down, so it reaches 60 below the box and 30 above it.
QRectF ShadowEffect::boundingRectFor(const QRectF& rect) const {
    QRectF out = rect;
    for (const auto& s : shadows_) {
        const double sigma = s.blur > 0 ? s.blur * 0.57735 + 0.5 : 0;
        const double grow = std::ceil(3 * sigma) + 1 + std::max(0.0, s.spread);
        out |= rect.adjusted(-grow, -grow, grow, grow).translated(s.offset);
    }
    return out;
}

void ShadowEffect::draw(QPainter* painter) {
    const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Position is not part of the key: images are rendered for a box at the origin and shifted
    // when drawn, so moving the widget costs no new blur.
    if (cachedFor_ != box.size() || cachedDpr_ != dpr) {
        cache_.clear();
        for (const auto& s : shadows_)
            cache_.push_back(renderShadow(QRectF(QPointF(0, 0), box.size()), radii_, s, dpr));
        cachedFor_ = box.size();
        cachedDpr_ = dpr;
    }
    for (const auto& shadow : cache_)
        if (!shadow.image.isNull()) painter->drawImage(box.topLeft() + shadow.topLeft, shadow.image);
    // The widget itself through its own picture: drawn straight onto the painter, a widget below
    // that has an effect of its own (a button's glow in a panel) could not paint at all.
    QPoint at;
    const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &at, QGraphicsEffect::NoPad);
    if (source.isNull()) return;
    // `at` is in device pixels, so the painter's transform is lifted for this one call and then
    // put back.
    const QTransform kept = painter->worldTransform();
    painter->setWorldTransform(QTransform());
    painter->drawPixmap(at, source);
    painter->setWorldTransform(kept);
}

}  // namespace brenlow::shell::kit
