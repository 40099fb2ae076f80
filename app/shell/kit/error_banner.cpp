/*
 * Shows an error as a tinted card with a title, a hint and, when there is more to tell, a row that
 * opens the technical details. setErrorText turns the raw text into these parts through
 * mapErrorHint and folds the details away. layoutFor works out where everything goes, and sizing,
 * clicks and painting all use it, so the clickable row stays where it is drawn. Changes of text or
 * state ask for both a new layout and a repaint, since the height may differ.
 */
#include "shell/kit/error_banner.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::kit {

namespace {
constexpr double kPad = 12;
constexpr double kArrow = 14;

TextStyle fixedStyle(double size, int weight, double height) {
    TextStyle s = textStyle(size, weight, std::nullopt, height);
    s.features = nullptr;  // fixed styles of the theme's typeface, without the text features
    return s;
}
}  // namespace

ErrorBanner::ErrorBanner(QString errorText, foundation::AppLanguage language, QWidget* parent)
    : QWidget(parent), language_(language) {
    look_ = cardDecoration(16, at(AppPalette::error, 8));
    title_.style = fixedStyle(12, 700, 1.3);
    hintText_.style = fixedStyle(11, 400, 1.45);
    hintText_.maxLines = 6;
    toggle_.style = fixedStyle(11, 400, 1.3);
    toggle_.text = language_.pick(QStringLiteral("技术细节"), QStringLiteral("Technical details"));
    detail_.style = fixedStyle(10, 400, 1.35);
    detail_.maxLines = 10;
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    // paintDecoration leaves shadows out, so this effect draws them from the same look.
    auto* shadow = new ShadowEffect(this);
    shadow->setShadows(look_.shadows, look_.radii);
    setGraphicsEffect(shadow);
    // Comes last, when the styles are in place.
    setErrorText(errorText);
}

void ErrorBanner::setErrorText(const QString& errorText) {
    hint_ = mapErrorHint(errorText, language_);
    title_.text = hint_.title;
    hintText_.text = hint_.hint;
    detail_.text = hint_.detail;
    // Details are offered when they add something: blank text, or text equal to the hint apart
    // from outer spaces, gives no toggle row.
    offersDetails_ = !hint_.detail.trimmed().isEmpty() && hint_.detail.trimmed() != hint_.hint.trimmed();
    expanded_ = false;
    setCursor(offersDetails_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    updateGeometry();
    update();
}

void ErrorBanner::setExpanded(bool expanded) {
    // Without details the banner cannot be expanded, so expanded_ is true only while there is
    // something to show.
    if (!offersDetails_ || expanded_ == expanded) return;
    expanded_ = expanded;
    updateGeometry();
    update();
}

// Stacks the parts from the top; parts not shown keep an empty rectangle. With a title 16 high, a
// hint of 32 and a collapsed toggle of 14, they start at 12, 32 and 70, and the height is 96.
ErrorBanner::Layout ErrorBanner::layoutFor(double width) const {
    Layout l;
    const double inner = std::max(0.0, width - 2 * kPad);
    double y = kPad;
    l.title = QRectF(kPad, y, inner, title_.heightFor(inner));
    y += l.title.height() + 4;
    l.hint = QRectF(kPad, y, inner, hintText_.heightFor(inner));
    y += l.hint.height();
    if (offersDetails_) {
        y += 6;
        // Measured without the arrow's width, just as paintEvent draws it, and at least as high as
        // the arrow's square.
        l.toggle = QRectF(kPad, y, inner, std::max(toggle_.heightFor(inner - kArrow), kArrow));
        y += l.toggle.height();
        if (expanded_) {
            l.detail = QRectF(kPad, y + 4, inner, detail_.heightFor(inner));
            y += 4 + l.detail.height();
        }
    }
    l.height = std::ceil(y + kPad);
    return l;
}

int ErrorBanner::heightForWidth(int width) const { return static_cast<int>(layoutFor(width).height); }

QSize ErrorBanner::sizeHint() const {
    const int w = width() > 0 ? width() : 360;
    return QSize(w, heightForWidth(w));
}

void ErrorBanner::mousePressEvent(QMouseEvent* e) {
    const Layout l = layoutFor(width());
    // The row accepts clicks 4 above and below itself, which makes a thin line of text easier to
    // hit.
    if (offersDetails_ && l.toggle.adjusted(0, -4, 0, 4).contains(e->position())) setExpanded(!expanded_);
}

void ErrorBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintDecoration(p, QRectF(rect()), look_);
    const Layout l = layoutFor(width());
    title_.paint(p, l.title, color(AppPalette::error));
    hintText_.paint(p, l.hint, color(AppPalette::error));
    if (!offersDetails_) return;
    const QColor muted = color(AppPalette::textMuted);
    toggle_.paint(p, l.toggle.adjusted(0, 0, -kArrow, 0), muted);
    // Expand arrow at the end of the section title: down when collapsed, up when expanded.
    const QPointF c(l.toggle.right() - kArrow / 2, l.toggle.center().y());
    QPainterPath arrow;
    // `d` flips the arrow: y grows downwards, so at 1 the tip lies 1.75 below the centre and at -1
    // as far above it.
    const double s = 3.5, d = expanded_ ? -1 : 1;
    arrow.moveTo(c.x() - s, c.y() - d * s / 2);
    arrow.lineTo(c.x(), c.y() + d * s / 2);
    arrow.lineTo(c.x() + s, c.y() - d * s / 2);
    p.setPen(QPen(muted, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(arrow);
    if (expanded_) detail_.paint(p, l.detail, muted);
}

}  // namespace brenlow::shell::kit

#include "moc_error_banner.cpp"
