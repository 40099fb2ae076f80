/*
 * Paints a notice box whose height follows its wrapped text, and a thin divider for rows. setText
 * decides whether the box is visible and asks the layout to measure it again through
 * heightForWidth.
 */
#include "shell/kit/notice_box.hpp"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::kit {

namespace {
constexpr int kPadH = 12, kPadV = 10;
}

NoticeBox::NoticeBox(QString text, QColor tone, QWidget* parent) : QWidget(parent), tone_(tone) {
    block_.style = textStyle(12, 510, tone, 1.35);
    block_.maxLines = 4;
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    setText(text);
}

void NoticeBox::setText(const QString& text) {
    block_.text = text.trimmed();
    // Overrides any show or hide done by the owner: each setText with text shows the box.
    setVisible(!block_.text.isEmpty());
    updateGeometry();
    update();
}

int NoticeBox::heightForWidth(int width) const {
    if (block_.text.isEmpty()) return 0;
    // The padding must match the one in paintEvent: at a width of 320 the text gets 296, and a
    // text height of 32.4 gives 33 + 20 = 53.
    return static_cast<int>(std::ceil(block_.heightFor(width - 2 * kPadH))) + 2 * kPadV;
}

QSize NoticeBox::sizeHint() const {
    // Before the first layout there may be no width yet, so 320 stands in for it.
    const int w = width() > 0 ? width() : 320;
    return QSize(w, heightForWidth(w));
}

void NoticeBox::paintEvent(QPaintEvent*) {
    if (block_.text.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = tone_, line = tone_;
    fill.setAlphaF(0.08f);
    line.setAlphaF(0.22f);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, 14, 14);
    p.fillPath(shape, fill);
    p.setPen(QPen(line, 1));
    p.drawPath(shape);
    block_.paint(p, QRectF(rect()).adjusted(kPadH, kPadV, -kPadH, -kPadV), tone_);
}

RowDivider::RowDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RowDivider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Half a pixel high: only anti-aliasing draws it as the faint hairline it is.
    p.setRenderHint(QPainter::Antialiasing);
    // Below a width of 40 the inset would make the width negative; it is held at 0 and nothing is
    // drawn.
    p.fillRect(QRectF(20, 0, std::max(0, width() - 40), 0.5), at(0xFFFFFFFF, 8));
}

}  // namespace brenlow::shell::kit
