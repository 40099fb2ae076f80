/*
 * Draws and arranges the small widgets that plan screens are assembled from. The painted ones
 * share a pattern: a constructor, setter or animation tick stores values in fields, and
 * paintEvent() draws from those fields alone, so a change after showing needs an update(). Taps
 * run a stored callback, either through the press and release handlers of RoundedBox or through
 * the clicked signal of CompactButton. FlowLayout measures and places with the same routine, which
 * keeps the height it reports in step with the rows it produces.
 */
#include "shell/screens/plan/plan_widgets.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/decoration.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens::plan {

using kit::AppPalette;

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
    // arrange() uses the full rectangle and never reads the margins, so they are set to zero to
    // keep the style's defaults out of the size calculations.
    setContentsMargins(0, 0, 0, 0);
}

// A QLayout subclass must delete its own items. takeAt(0) returns null once the list is empty,
// which ends the loop. The widgets inside the items belong to their parent widget and are not
// deleted here.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

void FlowLayout::setGeometry(const QRect& rect) {
    // The base class stores the rectangle that geometry() returns later.
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Takes the largest width and the largest height separately, because in the narrowest case each
// item has a row to itself: items of 60x32 and 90x22 give 90x32. The height of several rows comes
// from heightForWidth() instead.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_)
        size = size.expandedTo(item->minimumSize());
    return size;
}

// Walks the items row by row and returns the total height; `apply` decides whether they are also
// moved. With width 200, spacing 8 and three items of 90x32, the second starts at 98 and ends at
// 188, so it fits. The third would start at 196 and end at 286, so it wraps to y = 40, and the
// result is 72.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int rowHeight = 0;
    for (QLayoutItem* item : items_) {
        // An item wider than the whole row is narrowed to the row's width instead of running past
        // the edge.
        const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
        // The first test keeps an item at the start of a row from wrapping again and leaving an
        // empty row. QRect::right() is x + width - 1, so the + 1 gives the real edge and an item
        // that fits exactly stays.
        if (x > rect.x() && x + hint.width() > rect.right() + 1) {
            x = rect.x();
            y += rowHeight + spacing_;
            rowHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + spacing_;
        rowHeight = std::max(rowHeight, hint.height());
    }
    // Subtracting the top turns a position into a height; no spacing follows the last row, and an
    // empty layout yields 0.
    return y + rowHeight - rect.y();
}

RoundedBox::RoundedBox(BoxLook look, QWidget* parent) : QWidget(parent), look_(look) {
    // The corners outside the rounded shape are not painted, so what lies behind the box shows
    // through there.
    setAttribute(Qt::WA_NoSystemBackground);
    // The shadow is created only here, from the initial radius. setLook() changes what
    // paintEvent() draws but leaves the effect as it is.
    if (look_.cardShadow) {
        auto* shadow = new kit::ShadowEffect(this);
        const double r = look_.radius;
        shadow->setShadows(kit::cardDecoration(r).shadows, {r, r, r, r});
        setGraphicsEffect(shadow);
    }
}

void RoundedBox::setLook(BoxLook look) {
    look_ = look;
    update();
}

// Passing an empty function makes the box non-tappable again and restores the arrow cursor.
void RoundedBox::setOnTap(std::function<void()> onTap) {
    onTap_ = std::move(onTap);
    setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1 px border on whole pixels and keeps its outer edge inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(look_.border.alpha() ? QPen(look_.border, 1) : Qt::NoPen);
    p.setBrush(look_.fill);
    p.drawRoundedRect(r, look_.radius, look_.radius);
}

void RoundedBox::mousePressEvent(QMouseEvent* e) {
    // Taking the press makes the release come here, also from a click on a child's text.
    if (onTap_ && isEnabled() && e->button() == Qt::LeftButton) {
        e->accept();
        return;
    }
    // The base class ignores the press, so it travels on to the parent; a plain box inside a
    // tappable one does not block the tap.
    QWidget::mousePressEvent(e);
}

void RoundedBox::mouseReleaseEvent(QMouseEvent* e) {
    // The release arrives here even when the pointer has left the box, so the position check lets
    // the user cancel by dragging away.
    if (onTap_ && isEnabled() && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        // The action may rebuild the view that holds this box.
        auto tap = onTap_;
        // Called through the local copy, which stays alive if the box is deleted during the call.
        // Nothing after this point may touch a member.
        tap();
        return;
    }
    QWidget::mouseReleaseEvent(e);
}

IconView::IconView(PlanIcon icon, QColor color, int extent, QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color), extent_(extent) {
    setFixedSize(extent, extent);
    // Clicks pass through the icon to the widget beneath, so an icon inside a tappable box does
    // not swallow the tap.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(PlanIcon icon, QColor color) {
    icon_ = icon;
    color_ = color;
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintPlanIcon(p, icon_, QRectF(rect()), color_);
}

// Coordinates are given on a 24-unit grid, scaled by the shorter side and centred in `box`, so a
// non-square box does not distort the icon. The pen never gets thinner than 1.2: at 24 px it is
// 1.8, while at 12 px the scaled 0.9 is raised to 1.2. The painter's pen and brush are left
// changed on return.
void paintPlanIcon(QPainter& p, PlanIcon icon, const QRectF& box, const QColor& color) {
    const double s = std::min(box.width(), box.height());
    const QPointF c = box.center();
    const double u = s / 24.0;  // drawn on a 24 grid
    auto at = [&](double x, double y) { return QPointF(c.x() + (x - 12) * u, c.y() + (y - 12) * u); };
    QPen pen(color, std::max(1.2, 1.8 * u), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
        case PlanIcon::plans: {  // a card with a stripe
            p.drawRoundedRect(QRectF(at(3, 6), at(21, 18)), 2.5 * u, 2.5 * u);
            p.drawLine(at(3, 10), at(21, 10));
            p.drawLine(at(6.5, 14.5), at(10, 14.5));
            break;
        }
        case PlanIcon::orders: {  // a receipt with lines
            QPainterPath path(at(6, 3));
            path.lineTo(at(18, 3));
            path.lineTo(at(18, 21));
            path.lineTo(at(15, 19.5));
            path.lineTo(at(12, 21));
            path.lineTo(at(9, 19.5));
            path.lineTo(at(6, 21));
            path.closeSubpath();
            p.drawPath(path);
            p.drawLine(at(9, 8), at(15, 8));
            p.drawLine(at(9, 12), at(15, 12));
            p.drawLine(at(9, 16), at(12.5, 16));
            break;
        }
        case PlanIcon::warning: {
            QPainterPath path(at(12, 3.5));
            path.lineTo(at(21.5, 20));
            path.lineTo(at(2.5, 20));
            path.closeSubpath();
            p.drawPath(path);
            p.drawLine(at(12, 9.5), at(12, 14));
            // The dot is filled and has no outline, since the line pen would make it larger; the
            // filled centre of radioOn does the same.
            p.setBrush(color);
            p.setPen(Qt::NoPen);
            p.drawEllipse(at(12, 17), 1.2 * u, 1.2 * u);
            break;
        }
        case PlanIcon::chevron:
            p.drawPolyline(QPolygonF{at(9, 5.5), at(15.5, 12), at(9, 18.5)});
            break;
        case PlanIcon::close:
            p.drawLine(at(6, 6), at(18, 18));
            p.drawLine(at(18, 6), at(6, 18));
            break;
        case PlanIcon::radioOn:
            p.drawEllipse(at(12, 12), 9 * u, 9 * u);
            p.setBrush(color);
            p.setPen(Qt::NoPen);
            p.drawEllipse(at(12, 12), 5 * u, 5 * u);
            break;
        case PlanIcon::radioOff:
            p.drawEllipse(at(12, 12), 9 * u, 9 * u);
            break;
        case PlanIcon::account:
            p.drawEllipse(at(12, 8.5), 4 * u, 4 * u);
            // The shoulders are the upper half of an ellipse, with angles in sixteenths of a
            // degree. Its rectangle reaches below the grid to 28, but the drawn half ends at its
            // middle, y = 21.
            p.drawArc(QRectF(at(4.5, 14), at(19.5, 28)), 0, 180 * 16);
            break;
    }
}

Spinner::Spinner(int extent, QColor color, QWidget* parent)
    : QWidget(parent), extent_(extent), color_(color) {
    setFixedSize(extent, extent);
    turn_.setStartValue(0.0);
    // 0 and 360 degrees look the same, so the endless loop has no visible jump. One turn takes 900
    // ms, which puts the arc at 90 degrees after 225 ms.
    turn_.setEndValue(360.0);
    turn_.setDuration(900);
    turn_.setLoopCount(-1);
    connect(&turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        update();
    });
}

// The animation runs only between show and hide, so a hidden spinner causes no timer ticks or
// repaints.
void Spinner::showEvent(QShowEvent*) {
    turn_.start();
}

void Spinner::hideEvent(QHideEvent*) {
    turn_.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double stroke = std::max(2.0, extent_ / 10.0);
    const QRectF r = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    p.setPen(QPen(kit::at(color_.rgba(), 18), stroke));
    p.drawEllipse(r);
    p.setPen(QPen(color_, stroke, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles counterclockwise in sixteenths of a degree, so the minus sign makes the
    // 100-degree arc turn clockwise.
    p.drawArc(r, int(-angle_ * 16), 100 * 16);
}

MessagePanel::MessagePanel(const QString& text, const QString& actionLabel, std::function<void()> onAction,
                           QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* box = new RoundedBox({.fill = kit::at(AppPalette::surface, 98.5),
                                .border = kit::at(0xFFFFFFFF, 15),
                                .radius = 14,
                                .cardShadow = true},
                               this);
    outer->addWidget(box);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(18, 20, 18, 18);
    v->setSpacing(14);
    text_ = new TextView(text, kit::textStyle(13, 500, std::nullopt, 1.4),
                         kit::color(AppPalette::textSecondary), box);
    text_->setAlignment(Qt::AlignHCenter);
    v->addWidget(text_);
    // Without a callback no button is created, whatever the label says, and actionButton() stays
    // null; callers must check for that.
    if (onAction) {
        action_ = new kit::ActionButton(actionLabel, std::move(onAction), {}, box);
        v->addWidget(action_);
    }
}

QString MessagePanel::text() const {
    return text_->text();
}

CompactButton::CompactButton(QString label, bool danger, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), danger_(danger) {
    setText(label);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        // Calling an empty std::function would throw, so a button without an action simply does
        // nothing.
        if (onTap) onTap();
    });
}

QSize CompactButton::sizeHint() const {
    // Must use the same font as paintEvent(), or the label will no longer match the measured
    // width.
    const QFontMetrics fm(kit::textStyle(12, 650).font());
    return QSize(fm.horizontalAdvance(text()) + 28, 32);
}

void CompactButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The opacity applies to everything drawn after it, so box and label fade together.
    p.setOpacity(isEnabled() ? 1.0 : 0.42);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QRgb tone = danger_ ? AppPalette::error : AppPalette::accent;
    if (danger_) {
        p.setPen(QPen(kit::at(tone, 45), 1));
        p.setBrush(kit::at(tone, 14));
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(kit::color(tone));
    }
    p.drawRoundedRect(r, 10, 10);
    p.setFont(kit::textStyle(12, 650).font());
    p.setPen(danger_ ? kit::color(0xFFFF8A8E) : kit::color(AppPalette::onAccent));
    p.drawText(rect(), Qt::AlignCenter, text());
}

Badge::Badge(QString text, QColor color, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), color_(color), style_(kit::textStyle(11, 650)) {
    // With a fixed policy the layout keeps the badge at its hint and does not stretch the pill
    // across the row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Badge::sizeHint() const {
    const QFontMetrics fm(style_.font());
    // The hint leaves 24 beside the text while painting reserves 14, so a 50-wide text gets 60 and
    // is cut with an ellipsis only if the badge is made narrower than its hint.
    return QSize(fm.horizontalAdvance(text_) + 24, 22);
}

QSize Badge::minimumSizeHint() const {
    return sizeHint();
}

void Badge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kit::at(color_.rgba(), 35), 1));
    p.setBrush(kit::at(color_.rgba(), 14));
    // The radius of 11 is half the hinted height of 22, which makes the ends fully round.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
    p.setFont(style_.font());
    p.setPen(color_);
    const QFontMetrics fm(style_.font());
    p.drawText(rect().adjusted(7, 0, -7, 0), Qt::AlignCenter,
               fm.elidedText(text_, Qt::ElideRight, width() - 14));
}

}  // namespace brenlow::shell::screens::plan
