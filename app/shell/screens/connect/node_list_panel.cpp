/*
 * Draws the node list by hand in a scroll area and turns mouse, wheel and key input into calls on
 * the node list controller. State flows one way: the controller's watch callback feeds the model,
 * the model's signals mark areas for repainting, and paintEvent draws the rows from cached
 * pixmaps. Taps and keys start work on the controller and leave the model alone; the result comes
 * back through the watch. Row geometry is computed from two fixed heights and the scroll bar's
 * value, and painting, hit testing and scrolling all rely on that same arithmetic.
 */
#include "shell/screens/connect/node_list_panel.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "connection/nodes/node_list_controller.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/text_block.hpp"
#include "shell/screens/connect/connect_icons.hpp"
#include "shell/screens/connect/node_list_accessible.hpp"

namespace brenlow::shell::screens::connect {

using kit::AppPalette;
using models::NodeRow;
using models::RowAccent;

namespace {
constexpr int kRowSide = 16;
constexpr int kRowIconBox = 32;
constexpr int kRowBarWidth = 3;
constexpr int kRetestBoxSize = 30;
constexpr int kRetestSpinMs = 900;
// Painted rows kept beyond each end of the view, so that scrolling back and forth reuses them.
constexpr int kPaintedRowsMargin = 8;
}  // namespace

NodeListPanel::NodeListPanel(connection::NodeListController& nodes, foundation::AppLanguage language,
                             double topClearance, double bottomClearance, QWidget* parent)
    : QAbstractScrollArea(parent),
      nodes_(nodes),
      language_(language),
      top_(topClearance),
      bottom_(bottomClearance),
      model_(language) {
    installNodeListAccessibility();
    setObjectName(QStringLiteral("node-list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar is hidden but still in use: its value is the scroll offset and its maximum the
    // scroll limit.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    // Without tracking, move events would arrive only while a button is held, and hovering would
    // not show.
    viewport()->setMouseTracking(true);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    underlay_.attach(*viewport());
    spin_.setStartValue(0.0);
    spin_.setEndValue(360.0);
    spin_.setDuration(kRetestSpinMs);
    spin_.setLoopCount(-1);
    // A tick repaints the button's area alone. The angle is part of what the Auto Select row's
    // pixmap is compared by, so that pixmap is painted again at each new angle.
    connect(&spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        spinAngle_ = v.toDouble();
        viewport()->update(retestRect());
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), [this] { viewport()->update(); });
    // After a reset the old indices may mean other rows, so hover, press and pixmaps are dropped.
    // The keyboard row is kept but clamped: 7 becomes 4 when five rows remain, and -1 when none
    // do.
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
        hovered_ = pressed_ = -1;
        painted_.clear();
        keyRow_ = std::min(keyRow_, model_.rowCount() - 1);
        syncRange();
        setVisible(model_.rowCount() > 0);
        viewport()->update();
    });
    connect(&model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& a, const QModelIndex& b) { onRowsChanged(a.row(), b.row()); });
    connect(&model_, &models::NodeListModel::switchingChanged, this, [this] {
        syncSpin();
        viewport()->update(retestRect());
    });
    // The signals are connected before the first state goes in, so the handlers above already see
    // it. Visibility is then set directly, which also covers a state that causes no reset.
    model_.setState(nodes_.state());
    setVisible(model_.rowCount() > 0);
    watchId_ = nodes_.watch([this](const foundation::NodeListState& s) { model_.setState(s); });
}

NodeListPanel::~NodeListPanel() {
    // The watch callback captures this panel, so it has to be removed before the model it writes
    // to is destroyed.
    nodes_.unwatch(watchId_);
    spin_.stop();
}

// Works in content coordinates, before scrolling. With a top clearance of 10, row 3 starts at 10 +
// 66 + 2 * 56 = 188. Passing the row count gives the end of the last row, which contentHeight
// uses.
int NodeListPanel::rowTop(int row) const {
    return int(top_) + (row <= 0 ? 0 : kAutoRowHeight + (row - 1) * kNodeRowHeight);
}

int NodeListPanel::contentHeight() const {
    const int n = model_.rowCount();
    if (n == 0) return 0;
    return rowTop(n) + int(std::ceil(bottom_));
}

QRect NodeListPanel::rowRect(int row) const {
    const int h = row == 0 ? kAutoRowHeight : kNodeRowHeight;
    return QRect(0, rowTop(row) - scrollOffset(), viewport()->width(), h);
}

// QRect::right() is the last pixel inside, hence the + 1: in a view 400 wide the button covers 354
// to 383 and leaves 16 pixels free at the right. It moves with row 0 when the list scrolls.
QRect NodeListPanel::retestRect() const {
    const QRect r = rowRect(0);
    return QRect(r.right() - kRowSide - kRetestBoxSize + 1, r.center().y() - kRetestBoxSize / 2 + 1,
                 kRetestBoxSize, kRetestBoxSize);
}

// The inverse of rowTop: 122 pixels below the top clearance gives 1 + 56 / 56 = row 2. The
// clearance above the rows and the space after the last one give -1; the horizontal position plays
// no part.
int NodeListPanel::rowAt(QPoint pos) const {
    const int y = pos.y() + scrollOffset() - int(top_);
    if (y < 0 || model_.rowCount() == 0) return -1;
    if (y < kAutoRowHeight) return 0;
    const int row = 1 + (y - kAutoRowHeight) / kNodeRowHeight;
    return row < model_.rowCount() ? row : -1;
}

int NodeListPanel::scrollOffset() const {
    return verticalScrollBar()->value();
}

int NodeListPanel::maxScrollOffset() const {
    return verticalScrollBar()->maximum();
}

void NodeListPanel::setBottomClearance(double clearance) {
    bottom_ = clearance;
    syncRange();
}

// Content of 1000 in a view of 600 allows offsets from 0 to 400. When the range shrinks, the
// scroll bar pulls its value back into it, so the offset stays valid. Needed after a change of row
// count, view height or bottom clearance.
void NodeListPanel::syncRange() {
    const int max = std::max(0, contentHeight() - viewport()->height());
    verticalScrollBar()->setRange(0, max);
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(kNodeRowHeight);
}

// Runs the animation only while the panel is visible and the model is switching, so a hidden list
// causes no ticks. The angle goes back to 0 on stopping, so that the button stands upright again.
void NodeListPanel::syncSpin() {
    const bool run = isVisible() && model_.switching();
    if (run && spin_.state() != QAbstractAnimation::Running) spin_.start();
    if (!run && spin_.state() == QAbstractAnimation::Running) {
        spin_.stop();
        spinAngle_ = 0;
    }
}

// Rows lie in order from top to bottom, so those above the view are skipped and the first one
// below it ends the loop. Changes out of view cost no repaint; their pixmaps are compared with the
// new content when they come into view.
void NodeListPanel::onRowsChanged(int first, int last) {
    const QRect view = viewport()->rect();
    QRect dirty;
    for (int r = first; r <= last; ++r) {
        const QRect rr = rowRect(r);
        if (rr.bottom() < 0) continue;
        if (rr.top() > view.bottom()) break;
        dirty |= rr;
    }
    if (!dirty.isEmpty()) viewport()->update(dirty);
}

void NodeListPanel::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    syncRange();
}

void NodeListPanel::showEvent(QShowEvent* e) {
    QAbstractScrollArea::showEvent(e);
    // The widgets around the list are in place by now.
    underlay_.attach(*viewport());
    syncSpin();
}

void NodeListPanel::hideEvent(QHideEvent* e) {
    QAbstractScrollArea::hideEvent(e);
    syncSpin();
}

// Fonts, colours and style are not among the values a cached pixmap is compared by, so pixmaps
// painted before such a change would go on being used if they were not dropped here.
void NodeListPanel::changeEvent(QEvent* e) {
    const auto t = e->type();
    if (t == QEvent::FontChange || t == QEvent::PaletteChange || t == QEvent::StyleChange ||
        t == QEvent::LanguageChange) {
        painted_.clear();
        underlay_.invalidate();
    }
    QAbstractScrollArea::changeEvent(e);
}

void NodeListPanel::wheelEvent(QWheelEvent* e) {
    // Straight to the new offset, clamped, without an animation.
    const int delta = !e->pixelDelta().isNull() ? e->pixelDelta().y() : e->angleDelta().y();
    // A positive delta moves towards the start of the list: offset 100 with delta 120 gives -20,
    // which is clamped to 0.
    const int next = std::clamp(scrollOffset() - delta, 0, maxScrollOffset());
    if (next != scrollOffset()) verticalScrollBar()->setValue(next);
    // Accepted even at either end of the list, so that the wheel does not pass on to a parent
    // widget there.
    e->accept();
}

void NodeListPanel::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const QPoint pos = e->position().toPoint();
    pressed_ = rowAt(pos);
    // Remembered apart from the row, because tap has to know whether the press began on the
    // button.
    pressedRetest_ = pressed_ == 0 && retestRect().contains(pos);
    if (pressed_ >= 0) viewport()->update(rowRect(pressed_));
}

void NodeListPanel::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const QPoint pos = e->position().toPoint();
    const int row = rowAt(pos);
    // The pressed row is cleared before tap runs. If a model reset came between press and release,
    // it is already -1, matches no row, and nothing is tapped.
    const int was = std::exchange(pressed_, -1);
    if (was >= 0) viewport()->update(rowRect(was));
    if (row >= 0 && row == was) tap(row, pos);
}

void NodeListPanel::mouseMoveEvent(QMouseEvent* e) {
    const int row = rowAt(e->position().toPoint());
    if (row == hovered_) return;
    if (hovered_ >= 0) viewport()->update(rowRect(hovered_));
    hovered_ = row;
    if (hovered_ >= 0) viewport()->update(rowRect(hovered_));
    viewport()->setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void NodeListPanel::leaveEvent(QEvent*) {
    if (hovered_ >= 0) viewport()->update(rowRect(hovered_));
    hovered_ = -1;
}

// Needs a valid row, which must be the one the press began on. A press on the Auto Select row
// beside the button counts as a tap on the row, even when it ends over the button.
void NodeListPanel::tap(int row, QPoint pos) {
    const NodeRow& r = model_.rows()[std::size_t(row)];
    if (r.isAuto && pressedRetest_) {
        // A press that started on the re-test button counts only when it ends there.
        if (!retestRect().contains(pos)) return;
        // Started without waiting; the controller publishes what follows.
        auto check = nodes_.runNodeCheck(connection::CheckOptions{});
        (void)check;
        return;
    }
    activate(row);
}

// Shared by mouse taps and the keyboard. The row indexes the model unchecked, so callers pass one
// that exists.
void NodeListPanel::activate(int row) {
    const NodeRow& r = model_.rows()[std::size_t(row)];
    // Started without waiting; the controller publishes what follows.
    if (r.isAuto) {
        auto select = nodes_.selectRegion();
        (void)select;
    } else {
        auto pick = nodes_.pickNode(r.tag);
        (void)pick;
    }
}

// Before the first key the marked row is -1, so either Down or Up marks row 0, and Enter or Space
// does nothing. Keys not handled here go to the base class.
void NodeListPanel::keyPressEvent(QKeyEvent* e) {
    const int n = model_.rowCount();
    if (n == 0) return QAbstractScrollArea::keyPressEvent(e);
    const int was = keyRow_;
    switch (e->key()) {
        case Qt::Key_Down:
            keyRow_ = std::min(n - 1, keyRow_ + 1);
            break;
        case Qt::Key_Up:
            keyRow_ = std::max(0, keyRow_ - 1);
            break;
        case Qt::Key_Home:
            keyRow_ = 0;
            break;
        case Qt::Key_End:
            keyRow_ = n - 1;
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (keyRow_ >= 0 && keyRow_ < n) activate(keyRow_);
            return;
        default:
            return QAbstractScrollArea::keyPressEvent(e);
    }
    // Keep the marked row in view.
    const QRect r = rowRect(keyRow_);
    // A row cut off at the top is moved flush with the view's top: top -30 at offset 100 scrolls
    // to 70. At the other end the row has to clear the bottom clearance too: in a view of 600 with
    // clearance 40, a bottom of 610 scrolls on by 50.
    if (r.top() < 0)
        verticalScrollBar()->setValue(scrollOffset() + r.top());
    else if (r.bottom() > viewport()->height() - int(bottom_))
        verticalScrollBar()->setValue(
            std::min(maxScrollOffset(), scrollOffset() + r.bottom() - viewport()->height() + int(bottom_)));
    if (was >= 0) viewport()->update(rowRect(was));
    viewport()->update(rowRect(keyRow_));
}

void NodeListPanel::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    if (keyRow_ >= 0) viewport()->update(rowRect(keyRow_));
}

void NodeListPanel::paintEvent(QPaintEvent* e) {
    QPainter p(viewport());
    const QRect clip = e->rect();
    underlay_.paint(p, *viewport(), clip);
    p.setRenderHint(QPainter::Antialiasing);
    const int n = model_.rowCount();
    // rowAt gives -1 when the clip starts above the first row or after the last, and the loop then
    // starts at row 0; the checks inside skip what lies outside the clip.
    for (int row = std::max(0, rowAt(QPoint(0, std::max(0, clip.top())))); row >= 0 && row < n; ++row) {
        const QRect r = rowRect(row);
        if (r.top() > clip.bottom()) break;
        if (r.bottom() < clip.top()) continue;
        p.drawPixmap(r.topLeft(), rowPixmap(row, r, row == hovered_, row == pressed_));
        // The focus ring is drawn over the pixmap and not into it, so moving the marked row or
        // losing focus leaves the cached rows valid.
        if (row == keyRow_ && hasFocus()) {
            p.setPen(QPen(kit::at(AppPalette::accentBright, 55), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(r).adjusted(4, 3, -4, -3), 10, 10);
        }
    }
    // Rows far from the view go; what is in view stays even when only one row was painted.
    const int top = rowAt(QPoint(0, 0)), bottom = rowAt(QPoint(0, viewport()->height() - 1));
    // With rows 10 to 20 in view, rows 2 to 28 are kept. This follows the drawing loop because
    // rowPixmap returns references into this map.
    painted_.erase(painted_.begin(), painted_.lower_bound(std::max(0, top) - kPaintedRowsMargin));
    painted_.erase(painted_.upper_bound((bottom < 0 ? n - 1 : bottom) + kPaintedRowsMargin), painted_.end());
    // A thin thumb on the right while the list is longer than the view.
    if (maxScrollOffset() > 0) {
        const double view = viewport()->height();
        const double total = contentHeight();
        // The thumb's share of the view equals the view's share of the content, but at least 24.
        // For a view of 600 and content of 2400 it is 150 long, and at offset 900 of 1800 it
        // starts at 225.
        const double h = std::max(24.0, view * view / total);
        const double y = (view - h) * scrollOffset() / std::max(1, maxScrollOffset());
        p.setPen(Qt::NoPen);
        p.setBrush(kit::at(0xFFFFFFFF, 10));
        p.drawRoundedRect(QRectF(viewport()->width() - 5, y + 2, 3, h - 4), 1.5, 1.5);
    }
}

// Returns the cached pixmap if everything it was painted from is unchanged, and otherwise paints
// it again in place. The reference holds until the entry is erased from the map.
const QPixmap& NodeListPanel::rowPixmap(int index, const QRect& r, bool hovered, bool pressed) {
    const NodeRow& row = model_.rows()[std::size_t(index)];
    const qreal dpr = viewport()->devicePixelRatioF();
    // Only the Auto Select row shows the re-test button.
    const double spin = row.isAuto ? spinAngle_ : 0;
    // Like the angle, this is fixed for node rows, so a running check does not make their pixmaps
    // stale.
    const bool switching = row.isAuto && model_.switching();
    PaintedRow& c = painted_[index];
    if (!c.pixmap.isNull() && c.width == r.width() && c.dpr == dpr && c.hovered == hovered && c.pressed == pressed &&
        c.spinAngle == spin && c.switching == switching && c.row == row)
        return c.pixmap;
    // The pixmap is sized in device pixels: a row of 400 by 56 at a ratio of 1.5 takes 600 by 84.
    // With the ratio set on it, painting goes on in logical units.
    c = PaintedRow{row, r.width(), dpr, hovered, pressed, spin, switching, QPixmap(r.size() * dpr)};
    c.pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content; the transparent fill also lets the underlay show through
    // between the painted parts.
    c.pixmap.fill(Qt::transparent);
    QPainter q(&c.pixmap);
    q.setRenderHint(QPainter::Antialiasing);
    // Painted where the row is, moved to the pixmap's origin.
    q.translate(-r.topLeft());
    // paintRow takes the button's place from retestRect, in viewport coordinates, so the row has
    // to be given in the same coordinates and moved by the painter.
    paintRow(q, row, r, hovered, pressed);
    return c.pixmap;
}

void NodeListPanel::paintRow(QPainter& p, const NodeRow& row, const QRect& r, bool hovered, bool pressed) {
    const QColor hairline = kit::at(0xFFFFFFFF, 7.8);
    QRect body = r;
    if (row.isAuto) {
        // Rows draw a line at their lower edge; the Auto Select row adds one above, since no row
        // before it supplies it.
        p.fillRect(QRectF(r.left(), r.top(), r.width(), 0.5), hairline);
        body.setTop(r.top() + 1);
    }
    if (pressed)
        p.fillRect(body, kit::at(0xFFFFFFFF, 5));
    else if (hovered)
        p.fillRect(body, kit::at(0xFFFFFFFF, 3));
    // Drawn after the hover or press fill, which would otherwise tint it. It takes the lower half
    // of the row's last pixel line: 55.5 to 56 in a row 56 high.
    p.fillRect(QRectF(r.left(), r.bottom() + 0.5, r.width(), 0.5), hairline);

    if (row.accent != RowAccent::none) {
        const QColor bar =
            kit::color(row.accent == RowAccent::picked ? AppPalette::accent : AppPalette::success);
        p.setPen(Qt::NoPen);
        p.setBrush(bar);
        p.drawRoundedRect(QRectF(0, body.top() + 12, kRowBarWidth, body.height() - 24), 1.5, 1.5);
    }

    const QRectF icon(kRowSide, body.center().y() - kRowIconBox / 2.0 + 0.5, kRowIconBox, kRowIconBox);
    p.setPen(QPen(kit::at(0xFFFFFFFF, row.bright ? 12 : 7), 1));
    p.setBrush(kit::at(0xFFFFFFFF, row.bright ? 7 : 3.5));
    p.drawRoundedRect(icon.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    const QColor iconColour = kit::color(row.bright ? AppPalette::textPrimary : AppPalette::textMuted);
    paintConnectGlyph(p, row.isAuto ? ConnectGlyph::autoSelect : ConnectGlyph::node,
                      icon.adjusted(8, 8, -8, -8), iconColour);

    const double textLeft = icon.right() + 12;
    double textRight = r.width() - kRowSide;
    if (row.isAuto) {
        textRight = retestRect().left() - 10;
        const QRect box = retestRect();
        p.setPen(QPen(kit::at(0xFFFFFFFF, 9), 1));
        p.setBrush(kit::at(0xFFFFFFFF, 2.5));
        p.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        // The glyph's square is centred on the origin, so it turns about the button's centre. The
        // restore keeps the texts that follow from being moved and turned with it.
        p.save();
        p.translate(QRectF(box).center());
        p.rotate(spinAngle_);
        paintConnectGlyph(p, ConnectGlyph::retest, QRectF(-7.5, -7.5, 15, 15),
                          kit::color(model_.switching() ? AppPalette::accentBright : AppPalette::textMuted));
        p.restore();
        const kit::TextBlock title{row.title, kit::textStyle(14, row.bright ? 590 : 510), 1, Qt::AlignLeft};
        const kit::TextBlock sub{row.subtitle, kit::textStyle(12, 400), 1, Qt::AlignLeft};
        const double w = std::max(0.0, textRight - textLeft);
        const double th = title.heightFor(w), sh = sub.heightFor(w);
        // Title, a gap of 3 and subtitle are centred as one block: heights of 18 and 15 make 36,
        // so the title starts 18 above the centre.
        const double top = body.center().y() - (th + 3 + sh) / 2;
        title.paint(p, QRectF(textLeft, top, w, th),
                    kit::color(row.bright ? AppPalette::textPrimary : AppPalette::textSecondary));
        sub.paint(p, QRectF(textLeft, top + th + 3, w, sh), kit::color(AppPalette::textMuted));
        return;
    }

    // The latency badge: a pill in the latency colour at 10 % with a 22 % rim.
    const QColor tone = QColor::fromRgba(row.latencyColour);
    const QFont badgeFont = kit::textStyle(11.5, 590).font();
    const QFontMetricsF fm(badgeFont);
    // The pill grows with its text and stays 16 from the right edge: an advance of 41.3 gives 42 +
    // 18 = 60, about 9 on either side of the text.
    const double badgeW = std::ceil(fm.horizontalAdvance(row.latencyText)) + 18;
    const QRectF badge(r.width() - kRowSide - badgeW, body.center().y() - 11, badgeW, 22);
    p.setPen(QPen(kit::at(tone.rgba(), 22), 1));
    p.setBrush(kit::at(tone.rgba(), 10));
    p.drawRoundedRect(badge.adjusted(0.5, 0.5, -0.5, -0.5), 10.5, 10.5);
    p.setFont(badgeFont);
    p.setPen(tone);
    p.drawText(badge, Qt::AlignCenter, row.latencyText);
    textRight = badge.left() - 10;

    const kit::TextBlock name{row.title, kit::textStyle(13.5, row.bright ? 590 : 510, std::nullopt, 1.25), 2,
                              Qt::AlignLeft};
    // The name gets what the badge leaves, so a longer latency text can change where it wraps. The
    // width is held at 0 or more for very narrow panels.
    const double w = std::max(0.0, textRight - textLeft);
    const double h = std::min(name.heightFor(w), double(body.height() - 8));
    name.paint(p, QRectF(textLeft, body.center().y() - h / 2, w, h),
               kit::color(row.bright ? AppPalette::textPrimary : AppPalette::textSecondary));
}

}  // namespace brenlow::shell::screens::connect

#include "moc_node_list_panel.cpp"
