#include "shell/screens/text_view.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace brenlow::shell::screens {

TextView::TextView(QString text, kit::TextStyle style, QColor color, QWidget* parent)
    : QWidget(parent), color_(color) {
    block_.text = std::move(text);
    block_.style = std::move(style);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

void TextView::setText(const QString& text) {
    block_.text = text;
    updateGeometry();
    update();
}

void TextView::setAlignment(Qt::Alignment align) {
    block_.align = align;
    update();
}

void TextView::setMaxLines(int lines) {
    block_.maxLines = lines;
    updateGeometry();
}

int TextView::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(block_.heightFor(width)));
}

QSize TextView::sizeHint() const {
    const QFontMetricsF fm(block_.style.font());
    const int natural = static_cast<int>(std::ceil(fm.horizontalAdvance(block_.text))) + 1;
    const int w = width() > 0 ? width() : std::min(natural, 360);
    return QSize(w, heightForWidth(w));
}

QSize TextView::minimumSizeHint() const {
    // Its height at a width is what heightForWidth tells a layout; the least it needs at any width
    // is its lines unwrapped. Measured at some narrow width instead, a layout that sizes its
    // content by the minimum (a scroll area's) handed the difference out as gaps.
    return QSize(0, heightForWidth(QWIDGETSIZE_MAX));
}

void TextView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    block_.paint(p, QRectF(rect()), color_);
}

}  // namespace brenlow::shell::screens
