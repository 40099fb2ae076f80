/*
 * Paints the account screen's small widgets by hand and builds its cards, sections and code row.
 * Icons go through one vector routine, called from a paintEvent with a box and a colour, or drawn
 * into a pixmap for a QIcon. Sizes and painting are worked out separately from the same fonts and
 * insets, so a margin changed in a size hint or height must change in the matching paintEvent too.
 * The menu row and the pill run a stored function on the clicked signal, while the code row builds
 * a new action for its button whenever the callback or the enabled state changes.
 */
#include "shell/screens/account/account_widgets.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <cmath>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {
constexpr int kEntryHeight = 52;
constexpr int kTileMinHeight = 76;
constexpr double kMutedDangerPercent = 68;
}  // namespace

void paintAccountGlyph(QPainter& p, AccountGlyph glyph, const QRectF& box, const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 24 x 24 grid, scaled into the box.
    const double s = std::min(box.width(), box.height()) / 24.0;
    // Centres the grid when the box isn't square: in a 48 x 24 box at the origin s is 1 and the
    // grid starts at x = 12, leaving 12 free on both sides.
    p.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
    p.scale(s, s);
    // The pen is in grid units and scales with the icon: 1.8 becomes 1.5 in a 20 px box and 3.6 in
    // a 48 px one.
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    switch (glyph) {
        case AccountGlyph::person:
            p.drawEllipse(QPointF(12, 8.5), 3.6, 3.6);
            path.moveTo(5, 20);
            // The shoulders are two mirrored curves that meet at the top centre (12, 13.8) and
            // stay open below.
            path.cubicTo(5.5, 15.5, 8.5, 13.8, 12, 13.8);
            path.cubicTo(15.5, 13.8, 18.5, 15.5, 19, 20);
            p.drawPath(path);
            break;
        case AccountGlyph::lock:
            p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2.5, 2.5);
            path.moveTo(8, 10.5);
            path.lineTo(8, 7.5);
            // The shackle's curve peaks at y = 4.5, not at the 3.5 of its control points: (7.5 + 3
            // * 3.5 + 3 * 3.5 + 7.5) / 8.
            path.cubicTo(8, 3.5, 16, 3.5, 16, 7.5);
            path.lineTo(16, 10.5);
            p.drawPath(path);
            p.drawLine(QPointF(12, 14.5), QPointF(12, 16.5));
            break;
        case AccountGlyph::document:
            // Starts left of the folded corner, so that closing the path from (17.5, 7) back to
            // (14, 3.5) draws the fold's slant.
            path.moveTo(14, 3.5);
            path.lineTo(6.5, 3.5);
            path.lineTo(6.5, 20.5);
            path.lineTo(17.5, 20.5);
            path.lineTo(17.5, 7);
            path.closeSubpath();
            p.drawPath(path);
            p.drawLine(QPointF(9.5, 11.5), QPointF(14.5, 11.5));
            p.drawLine(QPointF(9.5, 15.5), QPointF(14.5, 15.5));
            break;
        case AccountGlyph::chat:
            path.moveTo(4.5, 6.5);
            path.cubicTo(4.5, 5.4, 5.4, 4.5, 6.5, 4.5);
            path.lineTo(17.5, 4.5);
            path.cubicTo(18.6, 4.5, 19.5, 5.4, 19.5, 6.5);
            path.lineTo(19.5, 14.5);
            path.cubicTo(19.5, 15.6, 18.6, 16.5, 17.5, 16.5);
            // The bottom edge breaks off here to dip to (6, 20) and back, which forms the bubble's
            // tail.
            path.lineTo(10, 16.5);
            path.lineTo(6, 20);
            path.lineTo(6.5, 16.5);
            path.cubicTo(5.4, 16.5, 4.5, 15.6, 4.5, 14.5);
            path.closeSubpath();
            p.drawPath(path);
            break;
        case AccountGlyph::logout:
            path.moveTo(10, 4.5);
            path.lineTo(5.5, 4.5);
            path.lineTo(5.5, 19.5);
            path.lineTo(10, 19.5);
            p.drawPath(path);
            p.drawLine(QPointF(10.5, 12), QPointF(19.5, 12));
            p.drawPolyline(QPolygonF({QPointF(16, 8.5), QPointF(19.5, 12), QPointF(16, 15.5)}));
            break;
        case AccountGlyph::trash:
            p.drawLine(QPointF(4.5, 6.5), QPointF(19.5, 6.5));
            path.moveTo(6.5, 6.5);
            path.lineTo(7.5, 20);
            path.lineTo(16.5, 20);
            path.lineTo(17.5, 6.5);
            p.drawPath(path);
            p.drawPolyline(
                QPolygonF({QPointF(9.5, 6.5), QPointF(10, 3.8), QPointF(14, 3.8), QPointF(14.5, 6.5)}));
            p.drawLine(QPointF(10.5, 10), QPointF(10.5, 16.5));
            p.drawLine(QPointF(13.5, 10), QPointF(13.5, 16.5));
            break;
        case AccountGlyph::calendar:
            p.drawRoundedRect(QRectF(4.5, 5.5, 15, 14), 2.5, 2.5);
            p.drawLine(QPointF(4.5, 10), QPointF(19.5, 10));
            p.drawLine(QPointF(8.5, 3.5), QPointF(8.5, 7));
            p.drawLine(QPointF(15.5, 3.5), QPointF(15.5, 7));
            break;
        case AccountGlyph::layers:
            p.drawPolygon(QPolygonF({QPointF(12, 4), QPointF(20, 8.5), QPointF(12, 13), QPointF(4, 8.5)}));
            // The lower sheets are front edges alone: the V under the top sheet moved down by 4
            // and then by 7.5.
            p.drawPolyline(QPolygonF({QPointF(4, 12.5), QPointF(12, 17), QPointF(20, 12.5)}));
            p.drawPolyline(QPolygonF({QPointF(4, 16), QPointF(12, 20.5), QPointF(20, 16)}));
            break;
        case AccountGlyph::copy:
            p.drawRoundedRect(QRectF(8.5, 8.5, 11, 11), 2.5, 2.5);
            // The back sheet stays open where the front one covers it; nothing is filled, so
            // hidden lines would show through.
            path.moveTo(15.5, 8.5);
            path.lineTo(15.5, 6.5);
            path.cubicTo(15.5, 5.4, 14.6, 4.5, 13.5, 4.5);
            path.lineTo(6.5, 4.5);
            path.cubicTo(5.4, 4.5, 4.5, 5.4, 4.5, 6.5);
            path.lineTo(4.5, 13.5);
            path.cubicTo(4.5, 14.6, 5.4, 15.5, 6.5, 15.5);
            path.lineTo(8.5, 15.5);
            p.drawPath(path);
            break;
        case AccountGlyph::chevron:
            p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
            break;
        case AccountGlyph::mail:
            p.drawRoundedRect(QRectF(3.5, 6, 17, 12.5), 2.5, 2.5);
            p.drawPolyline(QPolygonF({QPointF(4.5, 7.5), QPointF(12, 13), QPointF(19.5, 7.5)}));
            break;
        case AccountGlyph::key:
            p.drawEllipse(QPointF(8.5, 12), 4, 4);
            p.drawLine(QPointF(12.5, 12), QPointF(20, 12));
            p.drawLine(QPointF(17, 12), QPointF(17, 15));
            p.drawLine(QPointF(20, 12), QPointF(20, 14.5));
            break;
    }
    p.restore();
}

// The colour is baked into a 48 x 48 pixmap, so a new colour needs a new icon. QIcon scales the
// pixmap down for smaller sizes but does not enlarge it.
QIcon accountIcon(AccountGlyph glyph, const QColor& color) {
    QPixmap pm(QSize(48, 48));
    // A new QPixmap has undefined content, so it must be cleared before the strokes go on.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintAccountGlyph(p, glyph, QRectF(0, 0, 48, 48), color);
    // Painting has to finish before the pixmap is handed over, since the painter would otherwise
    // still be active on it.
    p.end();
    return QIcon(pm);
}

GlyphView::GlyphView(AccountGlyph glyph, QColor color, int size, QWidget* parent)
    : QWidget(parent), glyph_(glyph), color_(color) {
    setFixedSize(size, size);
}

void GlyphView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintAccountGlyph(p, glyph_, rect(), color_);
}

PlanBadge::PlanBadge(QString text, QColor tone, int maxWidth, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), tone_(tone), maxWidth_(maxWidth) {
    // Maximum keeps a layout from stretching the pill past its text; the minimum hint equals the
    // size hint, so it isn't squeezed either.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void PlanBadge::setText(const QString& text) {
    text_ = text;
    // The wanted width follows the text, so the layout must ask for the hint again; a repaint
    // alone would keep the old width.
    updateGeometry();
    update();
}

QSize PlanBadge::sizeHint() const {
    const QFontMetricsF fm(kit::textStyle(11, 650).font());
    // The 20 are the insets of 10 that paintEvent leaves at either end. Rounding up matters: a
    // text 50.3 wide gets 51 + 20 = 71, where 70 would be too narrow and bring on the ellipsis.
    const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(text_))) + 20;
    return QSize(std::min(w, maxWidth_), 24);
}

void PlanBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side puts the 1 px border on whole pixels, so antialiasing doesn't
    // smear it over two. At a height of 24 the rectangle is 23 high and the end radius 11.5.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(kit::at(tone_.rgba(), 34), 1));
    p.setBrush(kit::at(tone_.rgba(), 14));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QFont font = kit::textStyle(11, 650).font();
    p.setFont(font);
    p.setPen(tone_);
    const QRectF textRect = QRectF(rect()).adjusted(10, 0, -10, 0);
    p.drawText(textRect, Qt::AlignCenter,
               QFontMetricsF(font).elidedText(text_, Qt::ElideRight, textRect.width()));
}

AccountInfoTile::AccountInfoTile(AccountGlyph glyph, QString label, QString value, QWidget* parent)
    : QWidget(parent), glyph_(glyph), label_(std::move(label)) {
    value_.text = std::move(value);
    // Two lines is the cap for drawing and for the height; valueStyleFor drops it while it
    // measures.
    value_.maxLines = 2;
    value_.style = kit::textStyle(15, 680);
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

void AccountInfoTile::setValue(const QString& value) {
    value_.text = value;
    // A new value can change both the fitting size and the height, so the layout is asked again as
    // well.
    updateGeometry();
    update();
}

kit::TextStyle AccountInfoTile::valueStyleFor(double width) const {
    kit::TextBlock probe = value_;
    // The fit is judged by the number of lines, and a count already cut at two would let a text of
    // any length pass at the largest size.
    probe.maxLines = 0;
    // Tries 15, 14.5 and so on down to 10.5 and stops at the first size that wraps to two lines or
    // fewer. If none does, 10 is returned unmeasured and the value's own cap applies. Halves are
    // exact in binary, so the countdown doesn't drift.
    for (double size = 15; size > 10; size -= 0.5) {
        probe.style = kit::textStyle(size, 680);
        if (probe.lines(width).size() <= 2) return probe.style;
    }
    return kit::textStyle(10, 680);
}

int AccountInfoTile::heightForWidth(int width) const {
    kit::TextBlock b = value_;
    const double inner = width - 24;
    b.style = valueStyleFor(inner);
    // Top padding 12, label row 18, gap 6, the value, bottom padding 12. That is 48 plus the
    // value, so the minimum of 76 holds until the value is higher than 28.
    const int h = 12 + 18 + 6 + static_cast<int>(std::ceil(b.heightFor(inner))) + 12;
    return std::max(kTileMinHeight, h);
}

QSize AccountInfoTile::sizeHint() const {
    // The hint's height belongs to the current width and changes as the tile is resized; 160 is
    // used only while the width is 0.
    const int w = width() > 0 ? width() : 160;
    return QSize(w, heightForWidth(w));
}

void AccountInfoTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(kit::at(0xFFFFFFFF, 8), 1));
    p.setBrush(kit::at(0xFFFFFFFF, 3));
    p.drawRoundedRect(r, 14, 14);
    paintAccountGlyph(p, glyph_, QRectF(12, 12, 16, 16), kit::color(AppPalette::textMuted));
    const QFont labelFont = kit::textStyle(11, 510).font();
    p.setFont(labelFont);
    p.setPen(kit::color(AppPalette::textMuted));
    // The label starts 6 after the icon, which ends at 12 + 16 = 28, and stops 12 before the right
    // edge, hence 34 + 12 = 46 off the width.
    p.drawText(QRectF(34, 10, width() - 46, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(labelFont).elidedText(label_, Qt::ElideRight, width() - 46));
    kit::TextBlock b = value_;
    // Inner width and style must be found as in heightForWidth, or the value could wrap to more
    // lines here than the height was measured for.
    const double inner = width() - 24;
    b.style = valueStyleFor(inner);
    // The top of 36 is the 12 + 18 + 6 of heightForWidth. The box ends 8 above the bottom edge,
    // not 12, so it has 4 to spare over the measured value.
    b.paint(p, QRectF(12, 36, inner, height() - 44), kit::color(AppPalette::textPrimary));
}

AccountMenuEntry::AccountMenuEntry(AccountGlyph glyph, QString label, std::function<void()> onTap,
                                   Options options, QWidget* parent)
    : QAbstractButton(parent),
      glyph_(glyph),
      label_(std::move(label)),
      onTap_(std::move(onTap)),
      options_(options) {
    setCursor(Qt::PointingHandCursor);
    // Strong focus puts the row in the Tab order, where Space triggers the same clicked signal as
    // the mouse.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kEntryHeight);
    // The action is looked up at the click, and a row built with an empty one can still be pressed
    // but does nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap_) onTap_();
    });
}

QColor AccountMenuEntry::tone() const {
    // With both flags set the full error red wins over the muted one.
    if (options_.danger) return kit::color(AppPalette::error);
    if (options_.mutedDanger) return kit::at(AppPalette::error, kMutedDangerPercent);
    return kit::color(AppPalette::textSecondary);
}

QSize AccountMenuEntry::sizeHint() const {
    return QSize(320, kEntryHeight);
}

// The hover fill is painted by hand from hovered_, so a change of the flag has to ask for a
// repaint.
void AccountMenuEntry::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void AccountMenuEntry::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void AccountMenuEntry::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // isDown is tested on its own because Space can press a row the pointer isn't over; pressed
    // paints at 5, hover alone at 3.
    if (hovered_ || isDown()) p.fillRect(rect(), kit::at(0xFFFFFFFF, isDown() ? 5 : 3));
    const QColor c = tone();
    paintAccountGlyph(p, glyph_, QRectF(16, (height() - 20) / 2.0, 20, 20), c);
    const QFont font = kit::textStyle(14, 560).font();
    p.setFont(font);
    p.setPen(c);
    // The text starts 12 after the icon's end at 36 and stops 40 before the right edge, 6 short of
    // the chevron's box.
    const QRectF textRect(48, 0, width() - 48 - 40, height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(font).elidedText(label_, Qt::ElideRight, textRect.width()));
    const QColor chevron =
        options_.danger || options_.mutedDanger ? kit::at(c.rgba(), 60) : kit::color(AppPalette::textFaint);
    paintAccountGlyph(p, AccountGlyph::chevron, QRectF(width() - 34, (height() - 18) / 2.0, 18, 18), chevron);
}

PillButton::PillButton(AccountGlyph glyph, QString label, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph), label_(std::move(label)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The pill starts without an action and so disabled; setOnTap turns it on.
    setEnabled(false);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap_) onTap_();
    });
}

void PillButton::setOnTap(std::function<void()> onTap) {
    onTap_ = std::move(onTap);
    // The enabled state and active() both follow from whether an action is set, so the grey look
    // and the dead click go together. An empty function switches the pill off again.
    setEnabled(bool(onTap_));
    update();
}

QSize PillButton::sizeHint() const {
    const QFontMetricsF fm(kit::textStyle(11, 700).font());
    // Padding 12, glyph 14, gap 6 and padding 12 make 44 plus the label, the same 44 that
    // paintEvent takes off for the text. The label is drawn without an ellipsis, so the two must
    // stay equal.
    return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(label_))) + 12 + 14 + 6 + 12, 30);
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = active();
    const QColor tone = on ? kit::color(AppPalette::accentBright) : kit::color(AppPalette::textFaint);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(on ? kit::at(AppPalette::accent, isDown() ? 60 : 40) : kit::at(0xFFFFFFFF, 8), 1));
    p.setBrush(on ? kit::at(AppPalette::accent, isDown() ? 22 : 14) : kit::at(0xFFFFFFFF, 3));
    p.drawRoundedRect(r, 10, 10);
    paintAccountGlyph(p, glyph_, QRectF(12, (height() - 14) / 2.0, 14, 14), tone);
    p.setFont(kit::textStyle(11, 700).font());
    p.setPen(tone);
    p.drawText(QRectF(32, 0, width() - 44, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
}

kit::PanelCard* accountCard(QWidget* child, QWidget* parent) {
    kit::PanelCard::Look look;
    // Insets are left to the child, so that a menu row can paint its hover fill across the full
    // card width.
    look.padding = QMargins(0, 0, 0, 0);
    look.radii = {18, 18, 18, 18};
    look.tint = kit::at(0xFFFFFFFF, 1.5);
    look.border = kit::at(0xFFFFFFFF, 10);
    auto* card = new kit::PanelCard(look, parent);
    card->setChild(child);
    return card;
}

QWidget* accountSection(const QString& title, const std::vector<QWidget*>& rows, QWidget* parent) {
    auto* section = new QWidget(parent);
    auto* v = new QVBoxLayout(section);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    // Without a title no box is added at all, so the card starts at the top with no spacing of 8
    // above it.
    if (!title.isEmpty()) {
        auto* t = new TextView(title.toUpper(), kit::textStyle(11, 650, std::nullopt, std::nullopt, 0.8),
                               kit::color(AppPalette::textMuted), section);
        t->setContentsMargins(4, 0, 0, 0);
        auto* box = new QWidget(section);
        auto* bh = new QHBoxLayout(box);
        bh->setContentsMargins(6, 0, 0, 0);
        bh->addWidget(t);
        v->addWidget(box);
    }
    auto* column = new QWidget;
    auto* cv = new QVBoxLayout(column);
    cv->setContentsMargins(0, 4, 0, 4);
    cv->setSpacing(0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A divider goes before each row but the first, so three rows get two and none sits at the
        // card's edge. Adding a row to the layout also makes it a child of the column, which then
        // owns it.
        if (i > 0) cv->addWidget(new kit::RowDivider(column));
        cv->addWidget(rows[i]);
    }
    v->addWidget(accountCard(column, section));
    return section;
}

void chainFields(const std::vector<kit::FormTextField*>& fields, std::function<void()> done) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto* edit = qobject_cast<QLineEdit*>(fields[i]->editor());
        // An editor that isn't a QLineEdit gets no Return handling. The field before it still
        // moves the focus there, but the chain ends at that field.
        if (!edit) continue;
        kit::FormTextField* next = i + 1 < fields.size() ? fields[i + 1] : nullptr;
        // The connection ends with its edit, but next is a plain pointer, so the following field
        // has to live as long as this edit can send. A second call on the same fields connects
        // again, and Return in the last one would then run done twice.
        QObject::connect(edit, &QLineEdit::returnPressed, edit, [next, done] {
            if (next)
                next->focusEditor();
            else if (done)
                done();
        });
    }
}

CodeRow::CodeRow(QString label, QString buttonLabel, std::function<void()> onSend, QWidget* parent)
    : QWidget(parent), onSend_(std::move(onSend)) {
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    field_ = new kit::FormTextField({.label = std::move(label), .maxLength = 12}, this);
    if (auto* edit = qobject_cast<QLineEdit*>(field_->editor())) {
        // QLineEdit sends returnPressed only for acceptable input. Allowing zero digits keeps
        // Return working in an empty field, so chainFields can still move on. The code stays text,
        // so leading zeros are kept.
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,12}")), edit));
        edit->setInputMethodHints(Qt::ImhDigitsOnly);
    }
    // sendAction reads onSend_, which the initialiser list has already set; without a callback the
    // button starts with no action.
    button_ = new kit::ActionButton(std::move(buttonLabel), sendAction(), {}, this);
    button_->setFixedWidth(112);
    h->addWidget(field_, 1);
    h->addWidget(button_, 0, Qt::AlignVCenter);
}

std::function<void()> CodeRow::sendAction() {
    // Returns an empty function rather than one that does nothing, so that the button can tell
    // there is no action.
    if (!onSend_) return {};
    // The code is what is typed next; the button, busy at once, would pass the focus on.
    return [this] {
        field_->focusEditor();
        // The callback is read through this at the tap and not copied, so it is tested again here.
        if (onSend_) onSend_();
    };
}

void CodeRow::setOnSend(std::function<void()> onSend) {
    onSend_ = std::move(onSend);
    // The button needs a new action, since a row built without a callback had given it an empty
    // one. While the row is disabled the callback is just stored, and a later setButton that
    // enables the row puts it to use.
    button_->setOnTap(enabled_ ? sendAction() : std::function<void()>());
}

// Busy counts as enabled: busy true with enabled false still leaves enabled_ true, so the action
// stays on the button and setOnSend can replace it meanwhile. With both false the action is taken
// away, but onSend_ is kept for the next call that enables the row.
void CodeRow::setButton(const QString& label, bool busy, bool enabled) {
    button_->setLabel(label);
    button_->setBusy(busy);
    // Taps count only while enabled; a busy button shows its dots and takes none.
    enabled_ = enabled || busy;
    button_->setOnTap(enabled_ ? sendAction() : std::function<void()>());
}

}  // namespace brenlow::shell::screens
