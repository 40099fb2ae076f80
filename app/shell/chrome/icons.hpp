#pragma once
// The app's few line icons, drawn with the painter so they stay sharp at any scale.
#include <QColor>
#include <QPainter>
#include <QRectF>

namespace brenlow::shell::chrome {

enum class Glyph { minimise, maximise, restore, close, connect, plan, account };

void paintGlyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& color);

}  // namespace brenlow::shell::chrome
