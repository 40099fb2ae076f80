/*
 * Draws a clickable label with an optional icon and sizes itself by the text. textLeft() fixes
 * where the text starts, and heightForWidth(), sizeHint() and paintEvent() all measure from it, so
 * the space reserved matches what is painted. Hover and focus change only the background.
 */
#include "shell/screens/link_button.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {
constexpr double kLinkIcon = 14, kLinkIconGap = 6;
constexpr int kLinkPadH = 10, kLinkPadV = 8;

// Two interlocking links, 14 high.
void paintLinkLinkIcon(QPainter& p, const QRectF& box, const QColor& c) {
    // The two outlines span -7.5..1 and -1..7.5 around the box's centre, so they overlap by 2
    // before the turn of 45 degrees.
    p.save();
    p.translate(box.center());
    p.rotate(-45);
    p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(-7.5, -3, 8.5, 6), 3, 3);
    p.drawRoundedRect(QRectF(-1, -3, 8.5, 6), 3, 3);
    p.restore();
}
}  // namespace

LinkButton::LinkButton(QString label, Options options, QWidget* parent)
    : QAbstractButton(parent), options_(options) {
    block_.text = std::move(label);
    block_.style = kit::textStyle(13, 590, kit::color(AppPalette::accentBright));
    block_.maxLines = options_.maxLines;
    block_.align = options_.align;
    // Painting uses block_; the base class gets the text too, so that accessibility can read the
    // label.
    setText(block_.text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap_) onTap_();
    });
}

double LinkButton::textLeft() const {
    return kLinkPadH + (options_.linkIcon ? kLinkIcon + kLinkIconGap : 0);
}

int LinkButton::heightForWidth(int width) const {
    // Keeps the text width positive when the button is narrower than its padding.
    const double textW = std::max(1.0, width - textLeft() - kLinkPadH);
    // The icon's 14 counts even without an icon, so the height is at least 14 + 16 = 30.
    return static_cast<int>(std::ceil(std::max(block_.heightFor(textW), kLinkIcon))) + 2 * kLinkPadV;
}

QSize LinkButton::sizeHint() const {
    const QFontMetricsF fm(block_.style.font());
    // With an icon the text starts at 30, so a label 80 wide gives 30 + 80 + 10 + 1 = 121; the
    // spare pixel leaves slack against wrapping.
    const int natural =
        static_cast<int>(std::ceil(textLeft() + fm.horizontalAdvance(block_.text) + kLinkPadH)) + 1;
    return QSize(natural, heightForWidth(natural));
}

void LinkButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void LinkButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = kit::color(AppPalette::accentBright);
    if (hovered_ || hasFocus()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        // Focus wins over hover when both hold.
        p.fillPath(shape, kit::at(AppPalette::accent, hasFocus() ? 14 : 9));
    }
    const double textW = width() - textLeft() - kLinkPadH;
    const double textH = block_.heightFor(textW);
    const QRectF textRect(textLeft(), (height() - textH) / 2, textW, textH);
    if (options_.linkIcon)
        paintLinkLinkIcon(p, QRectF(kLinkPadH, (height() - kLinkIcon) / 2, kLinkIcon, kLinkIcon), c);
    block_.paint(p, textRect, c);
}

}  // namespace brenlow::shell::screens

#include "moc_link_button.cpp"
