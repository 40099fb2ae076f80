/*
 * Draws and drives the window's own controls: a loading indicator, an overlay that swaps it with
 * the content, a title bar with caption buttons, and a bottom navigation bar. BusyGate decides
 * when the overlay changes pages, and its callback starts the cross-fade. Mouse events on the
 * title bar become window moves or state changes, while the navigation bar only reports the tapped
 * index and relies on setIndex to move the selection. Its backdrop, icons and label layout are
 * kept between paints until something they depend on changes.
 */
#include "shell/chrome/chrome_widgets.hpp"

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QWindow>
#include <algorithm>

#include "shell/chrome/crossfade.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/text_block.hpp"
#include "shell/kit/text_style.hpp"

namespace brenlow::shell::chrome {

using kit::at;
using kit::color;

namespace {

QEasingCurve easeOutCubic() {
    QEasingCurve c(QEasingCurve::BezierSpline);
    // A spline easing curve has to end at (1, 1), which this single segment does.
    c.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1.0), QPointF(1, 1));
    return c;
}

}  // namespace

// Both animations run from 0 to 1 and only store their value and ask for a repaint; paintEvent
// turns the values into opacity, scale and backdrop progress. Nothing starts until showEvent.
BootstrapIndicator::BootstrapIndicator(bool compact, QWidget* parent) : QWidget(parent), compact_(compact) {
    setObjectName(QStringLiteral("account-bootstrap"));
    if (compact_) setFixedHeight(240);
    content_.setDuration(620);
    backdrop_.setDuration(680);
    for (auto* a : {&content_, &backdrop_}) {
        a->setStartValue(0.0);
        a->setEndValue(1.0);
        a->setEasingCurve(easeOutCubic());
    }
    connect(&content_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        contentT_ = v.toDouble();
        update();
    });
    connect(&backdrop_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        backdropT_ = v.toDouble();
        update();
    });
}

void BootstrapIndicator::showEvent(QShowEvent*) {
    // Animates once, on first display.
    if (content_.state() == QAbstractAnimation::Stopped && contentT_ == 0) {
        content_.start();
        backdrop_.start();
    }
}

void BootstrapIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Opacity goes from 0.72 to 1 while the scale shrinks from 1.012 to 1, so the finished state
    // is drawn at full opacity and true size.
    p.setOpacity(0.72 + 0.28 * contentT_);
    const double scale = 1.012 - 0.012 * contentT_;
    // Moving the origin to the centre and back makes the scaling work around the middle of the
    // widget instead of its top left corner.
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale, scale);
    p.translate(-width() / 2.0, -height() / 2.0);
    kit::BootstrapBackdropPainter(backdropT_).paint(p, QSizeF(size()));
}

BusyOverlay::BusyOverlay(foundation::Clock& clock, bool busy, QWidget* indicator, QWidget* child,
                         qint64 minimumDisplayMs, QWidget* parent)
    : QWidget(parent), indicator_(indicator), child_(child) {
    auto* stack = new QStackedLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    indicator_->setObjectName(QStringLiteral("account-bootstrap-gate"));
    child_->setObjectName(QStringLiteral("account-content-gate"));
    // Adding the widgets to the layout also makes them children of this overlay, which then
    // deletes them.
    stack->addWidget(indicator_);
    stack->addWidget(child_);
    // The gate's constructor does not run the callback, so the first page is chosen by the
    // explicit call below, without a fade.
    gate_ = std::make_unique<BusyGate>(clock, busy, minimumDisplayMs, [this](bool) { showCurrent(true); });
    showCurrent(false);
}

void BusyOverlay::setBusy(bool busy) { gate_->setBusy(busy); }

void BusyOverlay::showCurrent(bool animate) {
    auto* stack = static_cast<QStackedLayout*>(layout());
    QWidget* incoming = gate_->visible() ? indicator_ : child_;
    QWidget* outgoing = incoming == indicator_ ? child_ : indicator_;
    // The picture and the geometry are taken before the switch, because the stack hides the
    // outgoing page as soon as the other becomes current.
    const QPixmap picture = animate ? snapshotOf(outgoing) : QPixmap();
    const QRect outgoingRect = outgoing->geometry();
    stack->setCurrentWidget(incoming);
    if (!animate) return;
    // A cross-fade: the incoming view over 260 ms, the outgoing one over 220 ms; each scales
    // from its own factor (the indicator 1.018, the content 0.992) to full size.
    const bool toIndicator = incoming == indicator_;
    const double indicatorScale = 1.018, contentScale = 0.992;
    crossFade(this, picture, outgoingRect, incoming,
              {260, toIndicator ? indicatorScale : contentScale, easeOutCubic()},
              {220, toIndicator ? contentScale : indicatorScale, easeOutCubic()});
}

CaptionButton::CaptionButton(Glyph glyph, std::function<void()> onTap, std::optional<QColor> hoverColor,
                             QWidget* parent)
    : QWidget(parent), glyph_(glyph), onTap_(std::move(onTap)), hover_(hoverColor) {
    setFixedSize(46, 32);
    setCursor(Qt::PointingHandCursor);
}

void CaptionButton::setGlyph(Glyph g) {
    glyph_ = g;
    update();
}

void CaptionButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}
void CaptionButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}
void CaptionButton::mousePressEvent(QMouseEvent* e) {
    // Accepting the press keeps it from reaching the title bar underneath, where it would arm a
    // window drag.
    e->accept();
}
void CaptionButton::mouseReleaseEvent(QMouseEvent* e) {
    // A tap counts on release and only inside the button, so the user can still back out by
    // dragging off it before letting go.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

void CaptionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (hovered_) p.fillRect(rect(), hover_ ? *hover_ : at(0xFFFFFFFF, 6));
    // The icon turns white only on a button with its own hover colour, such as close; the others
    // keep the secondary text colour over a light wash.
    const QColor icon = hovered_ && hover_ ? QColor(Qt::white) : color(kit::AppPalette::textSecondary);
    paintGlyph(p, glyph_, QRectF((width() - 16) / 2.0, (height() - 16) / 2.0, 16, 16), icon);
}

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(32);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(new CaptionButton(Glyph::minimise, [this] { window()->showMinimized(); }, std::nullopt, this));
    maximise_ = new CaptionButton(Glyph::maximise, [this] { toggleMaximised(); }, std::nullopt, this);
    row->addWidget(maximise_);
    row->addWidget(new CaptionButton(
        Glyph::close, [this] { window()->close(); }, color(kit::AppPalette::error), this));
    // window() is resolved once, at construction, so the parent must already sit in its final
    // window for the maximise glyph to follow that window's state.
    if (parent) window()->installEventFilter(this);
    startMove_ = [this] {
        // The native handle is null until the window has been created.
        if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
    };
}

bool TitleBar::eventFilter(QObject* watched, QEvent* event) {
    // Listening to the window, not to the button, keeps the glyph right when the state changes by
    // a double click or through the system. The event is passed on in either case.
    if (watched == window() && event->type() == QEvent::WindowStateChange)
        maximise_->setGlyph(window()->isMaximized() ? Glyph::restore : Glyph::maximise);
    return QWidget::eventFilter(watched, event);
}

void TitleBar::toggleMaximised() {
    QWidget* w = window();
    if (w->isMaximized())
        w->showNormal();
    else
        w->showMaximized();
}

// Only remembers where the left button went down. The window move starts in mouseMoveEvent, so a
// plain click or a double click does not drag the window.
void TitleBar::mousePressEvent(QMouseEvent* e) {
    pressedAt_.reset();
    if (e->button() == Qt::LeftButton) pressedAt_ = e->globalPosition();
}

void TitleBar::mouseMoveEvent(QMouseEvent* e) {
    if (!pressedAt_ || !(e->buttons() & Qt::LeftButton)) return;
    // The distance is the sum of both axes: with a drag distance of 10, a move of 6 across and 5
    // down gives 11 and starts the drag.
    if ((e->globalPosition() - *pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before the move starts, so further mouse events from the same press cannot start a
    // second one.
    pressedAt_.reset();
    if (window()->isFullScreen()) return;  // a full-screen window does not move
    if (startMove_) startMove_();
}

void TitleBar::mouseReleaseEvent(QMouseEvent*) {
    pressedAt_.reset();
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* e) {
    pressedAt_.reset();
    if (e->button() == Qt::LeftButton) toggleMaximised();
}

BottomNavBar::BottomNavBar(QStringList labels, std::vector<Glyph> glyphs, std::function<void(int)> onTap,
                           QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)), glyphs_(std::move(glyphs)), onTap_(std::move(onTap)) {
    setFixedHeight(88);
    setAttribute(Qt::WA_TranslucentBackground);
}

void BottomNavBar::setIndex(int index) {
    if (index_ == index) return;
    index_ = index;
    // The pill and the colours are part of the kept picture, so a repaint alone would show the old
    // selection.
    kept_.invalidate();
    update();
}

QRectF BottomNavBar::barRect() const {
    const NavBarGeometry g = geometryNow();
    // The bar is 70 high and ends 11 above the lower edge; in the fixed height of 88 its top is at
    // 7.
    return QRectF((width() - g.barWidth) / 2, height() - 11 - 70, g.barWidth, 70);
}

void BottomNavBar::mouseReleaseEvent(QMouseEvent* e) {
    const QRectF bar = barRect();
    const NavBarGeometry g = geometryNow();
    const QPointF pos = e->position();
    for (int j = 0; j < labels_.size(); ++j) {
        // This must stay the same rectangle as in paintKept, or taps would miss the drawn items. A
        // point on a shared edge goes to the left item, since the first match returns.
        const QRectF item(bar.left() + j * g.itemWidth, bar.top() + 1, g.itemWidth, 68);
        if (item.contains(pos)) {
            if (onTap_) onTap_(j);
            return;
        }
    }
}

void BottomNavBar::changeEvent(QEvent* e) {
    const auto t = e->type();
    if (t == QEvent::FontChange || t == QEvent::PaletteChange || t == QEvent::StyleChange ||
        t == QEvent::LanguageChange)
        kept_.invalidate();
    QWidget::changeEvent(e);
}

void BottomNavBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // This has to come before the labels: when the picture is rebuilt, paintKept also refills
    // laid_. When the picture is reused, laid_ still holds the layout from the last rebuild.
    p.drawPixmap(0, 0, kept_.get(size(), devicePixelRatioF(), [this](QPainter& q, QSizeF) { paintKept(q); }));
    for (const LaidLabel& l : laid_) l.block.paintLines(p, l.rect, l.color, l.lines);
}

// Paints from back to front: fade, bar, pill, then icons. Label text is only laid out here and
// stored in laid_, and paintEvent draws it directly on the widget.
void BottomNavBar::paintKept(QPainter& p) {
    // Content scrolling under the bar fades out into the page colour.
    QLinearGradient fade(0, 0, 0, height());
    fade.setColorAt(0, Qt::transparent);
    fade.setColorAt(0.28, at(kit::AppPalette::background, 88));
    fade.setColorAt(1.0, at(kit::AppPalette::background, 96.5));
    p.fillRect(rect(), fade);

    const QRectF bar = barRect();
    const NavBarGeometry g = geometryNow();
    QPainterPath capsule;
    capsule.addRoundedRect(bar, 36, 36);
    p.fillPath(capsule, at(kit::AppPalette::surface, 98.5));
    p.setPen(QPen(at(0xFFFFFFFF, 18), 1));
    p.drawPath(capsule);

    const QRectF pill(bar.left() + g.pillLeft, bar.top() + 6, g.pillWidth, 58);
    QPainterPath pillPath;
    pillPath.addRoundedRect(pill, 30, 30);
    p.fillPath(pillPath, at(kit::AppPalette::surfaceRaised, 92));
    p.setPen(QPen(at(0xFFFFFFFF, 21), 1));
    p.drawPath(pillPath);

    // Without this, each rebuild would add a second set of labels over the old ones.
    laid_.clear();
    for (int j = 0; j < labels_.size(); ++j) {
        const bool selected = j == g.selected;
        const QRectF item(bar.left() + j * g.itemWidth, bar.top() + 1, g.itemWidth, 68);
        const QColor c = selected ? color(kit::AppPalette::accentBright) : at(0xFFFFFFFF, 88);
        const double iconH = selected ? 24 : 23;
        // With fewer glyphs than labels, the extra items get a label but no icon.
        if (j < static_cast<int>(glyphs_.size()))
            paintGlyph(p, glyphs_[j], QRectF(item.center().x() - iconH / 2, item.top() + 10, iconH, iconH), c);
        const kit::TextBlock label{labels_[j], kit::textStyle(11, selected ? 700 : 590), 2, Qt::AlignHCenter};
        // The text keeps 4 of space on each side, so an item 80 wide breaks its label at 72. The
        // lines are computed once here and reused by later paints.
        const QRectF area(item.left() + 4, item.top() + 38, item.width() - 8, 28);
        laid_.push_back(LaidLabel{label, area, c, label.lines(area.width())});
    }
}

}  // namespace brenlow::shell::chrome
