/*
 * Wraps, measures and paints a single chat message. The constructor fixes the text, its style and
 * the time; after that the wrapped lines depend on the width alone and are worked out again at
 * each use instead of being stored. sizeHint picks a width, heightForWidth turns it into a height,
 * and paintEvent draws into the resulting box. Measuring and painting share the paddings, the line
 * limit and the line spacing, so a change on one side has to be matched on the other.
 */
#include "shell/screens/support/chat_bubble.hpp"

#include <QPainter>
#include <QPainterPath>

#include "account/support_texts.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/painters.hpp"
#include "shell/kit/text_style.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {

constexpr int kPadX = 14;
constexpr int kPadTop = 10;
constexpr int kPadBottom = 9;
constexpr int kTimeGap = 4;

kit::TextStyle bubbleTimeStyle() {
    return kit::textStyle(11, 400);
}

}  // namespace

ChatBubble::ChatBubble(const account::TicketMessage& message, foundation::AppLanguage language,
                       QWidget* parent)
    : QWidget(parent),
      mine_(message.isMe),
      autoTicket_(account::isAutoTicketText(message.message)),
      time_(account::ticketTimeText(message.createdAt)) {
    // The automatic-ticket test above reads the raw message, because the text kept here has
    // already been reworked for display.
    text_.text = account::ticketMessageDisplayText(message.message, language);
    text_.style = kit::textStyle(13, 400, std::nullopt, 1.45);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

double ChatBubble::textWidth(int bubbleWidth) const {
    // A bubble 300 wide leaves 300 - 28 = 272 for text. The floor of 40 keeps the wrap width
    // positive while the bubble has no real size yet.
    return std::max(40, bubbleWidth - 2 * kPadX);
}

QStringList ChatBubble::lines(int bubbleWidth) const {
    return text_.lines(textWidth(bubbleWidth));
}

int ChatBubble::shownLines() const {
    return static_cast<int>(std::min<qsizetype>(lines(width()).size(), lineLimit()));
}

bool ChatBubble::cut() const {
    return lines(width()).size() > lineLimit();
}

int ChatBubble::heightForWidth(int width) const {
    // Wraps at the width passed in, not at width(), since a layout asks about widths the bubble
    // does not have yet. With 15 wrapped lines and a limit of 12, twelve count.
    const int n = static_cast<int>(std::min<qsizetype>(lines(width).size(), lineLimit()));
    double h = kPadTop + n * text_.style.lineSpacing() + kPadBottom;
    if (!time_.isEmpty()) h += kTimeGap + QFontMetricsF(bubbleTimeStyle().font()).height();
    return static_cast<int>(std::ceil(h));
}

QSize ChatBubble::sizeHint() const {
    // As wide as the longest line needs, within the limit.
    const QFontMetricsF fm(text_.style.font());
    double widest = 0;
    for (const QString& line : text_.text.split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    widest = std::max(widest, QFontMetricsF(bubbleTimeStyle().font()).horizontalAdvance(time_));
    // At most 520, and never the whole row: the sender's side stays readable.
    int cap = kMaxWidth;
    // A parent 600 wide gives 492; one 700 wide gives 574, so 520 holds. A parent without a width
    // yet is left out, or the cap would be 0.
    if (parentWidget() && parentWidget()->width() > 0)
        cap = std::min(cap, parentWidget()->width() * 82 / 100);
    // A longest line of 100.3 gives 101 + 28 + 2 = 131, which leaves 103 for the text, so it stays
    // on one line.
    const int w = std::min(cap, static_cast<int>(std::ceil(widest)) + 2 * kPadX + 2);
    return QSize(w, heightForWidth(w));
}

void ChatBubble::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-wide border on whole pixels and inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Top-left, top-right, bottom-right, bottom-left.
    const kit::CornerRadii radii = mine_ ? kit::CornerRadii{18, 18, 6, 18} : kit::CornerRadii{18, 18, 18, 6};
    const QPainterPath shape = kit::roundedRectPath(r, radii);
    QColor border = mine_ ? kit::at(AppPalette::accentBright, 45) : kit::at(0xFFFFFFFF, 10);
    if (autoTicket_) border = kit::color(AppPalette::warning);
    p.fillPath(shape, mine_ ? kit::at(AppPalette::accent, 14) : kit::at(0xFFFFFFFF, 4));
    p.setPen(QPen(border, 1));
    p.drawPath(shape);

    const QStringList all = lines(width());
    const int n = static_cast<int>(std::min<qsizetype>(all.size(), lineLimit()));
    const bool faded = all.size() > lineLimit();
    const double spacing = text_.style.lineSpacing();
    const QFont font = text_.style.font();
    const QFontMetricsF fm(font);
    p.setFont(font);
    const QColor ink = kit::color(AppPalette::textPrimary);
    double y = kPadTop;
    for (int i = 0; i < n; ++i) {
        const QRectF line(kPadX, y, textWidth(width()), spacing);
        if (faded && i == n - 1) {
            // Runs down the height of the last shown line, from full ink to the same colour at
            // alpha 0.
            QLinearGradient fade(line.topLeft(), line.bottomLeft());
            fade.setColorAt(0, ink);
            fade.setColorAt(1, QColor(ink.red(), ink.green(), ink.blue(), 0));
            p.setPen(QPen(QBrush(fade), 1));
        } else {
            p.setPen(ink);
        }
        p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, all[i]);
        y += spacing;
    }
    // The loop left y just below the last line, where heightForWidth reserved the gap and the
    // time.
    if (!time_.isEmpty()) {
        p.setFont(bubbleTimeStyle().font());
        p.setPen(kit::color(AppPalette::textMuted));
        const double th = QFontMetricsF(bubbleTimeStyle().font()).height();
        p.drawText(QRectF(kPadX, y + kTimeGap, textWidth(width()), th),
                   (mine_ ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, time_);
    }
}

}  // namespace brenlow::shell::screens

#include "moc_chat_bubble.cpp"
