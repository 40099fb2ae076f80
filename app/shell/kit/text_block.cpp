/*
 * Wraps text to a width and paints it at the style's line spacing. lines() does the layout and the
 * elision; heightFor() and paint() both call it, so they agree on the line count for the same
 * width, and each call lays the text out again. paintLines() takes finished lines and does no
 * wrapping.
 */
#include "shell/kit/text_block.hpp"

#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>

namespace brenlow::shell::kit {

QStringList TextBlock::lines(double width) const {
    QStringList out;
    if (text.isEmpty() || width <= 0) return out;
    const QFont font = style.font();
    QString flow = text;
    // QTextLayout breaks at a line separator, not at a newline. One character replaces one, so
    // positions in the text stay the same.
    flow.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flow, font);
    layout.beginLayout();
    qsizetype lastStart = 0;
    bool cut = false;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // Checked once a further line exists, so text that fills exactly maxLines lines does not
        // count as cut. With maxLines 2 and three lines, the third is created, not kept, and the
        // second gets the ellipsis.
        if (maxLines > 0 && out.size() == maxLines) {
            cut = true;
            break;
        }
        lastStart = line.textStart();
        out << flow.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator);
    }
    layout.endLayout();
    if (cut) {
        // The last shown line carries on with the rest of the text, cut to fit with an ellipsis.
        QString rest = flow.mid(lastStart);
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        QString elided = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
        // Short lines split by newlines can fit the width once joined; elidedText() then returns
        // them whole, and the cut would not show.
        if (!elided.endsWith(QChar(0x2026))) elided += QChar(0x2026);
        out.back() = elided;
    }
    return out;
}

double TextBlock::heightFor(double width) const {
    const auto n = lines(width).size();
    return n == 0 ? 0 : std::ceil(n * style.lineSpacing());
}

void TextBlock::paint(QPainter& p, const QRectF& rect, const QColor& c) const {
    paintLines(p, rect, c, lines(rect.width()));
}

void TextBlock::paintLines(QPainter& p, const QRectF& rect, const QColor& c, const QStringList& ls) const {
    if (ls.isEmpty()) return;
    p.save();
    p.setFont(style.font());
    p.setPen(c);
    const QFontMetricsF fm(style.font());
    const double step = style.lineSpacing();
    // Centre the font's own line box inside each styled line.
    const double lead = (step - fm.height()) / 2;
    double y = rect.top();
    for (const auto& l : ls) {
        // With a step of 24 and a font height of 18, lead is 3. A step below the font height makes
        // it negative, and neighbouring boxes overlap.
        const QRectF lineRect(rect.left(), y + lead, rect.width(), fm.height());
        p.drawText(lineRect, int(align | Qt::AlignVCenter) | Qt::TextSingleLine, l);
        y += step;
    }
    p.restore();
}

}  // namespace brenlow::shell::kit
