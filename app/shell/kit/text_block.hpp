#pragma once
// Wrapped text with a line limit: the last line that fits ends with an ellipsis when text is cut.
#include <QPainter>
#include <QRectF>
#include <QString>

#include "shell/kit/text_style.hpp"

namespace brenlow::shell::kit {

struct TextBlock {
    QString text;
    TextStyle style;
    int maxLines = 0;  // 0: no limit
    Qt::Alignment align = Qt::AlignLeft;

    // Height of the block laid out at `width`.
    double heightFor(double width) const;
    void paint(QPainter& p, const QRectF& rect, const QColor& color) const;
    // paint() with the lines already laid out (lines(rect.width())), for a caller that keeps them.
    void paintLines(QPainter& p, const QRectF& rect, const QColor& color, const QStringList& lines) const;
    // The lines the block shows at `width` (the last one elided when cut).
    QStringList lines(double width) const;
};

}  // namespace brenlow::shell::kit
