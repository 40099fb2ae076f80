/*
 * Lays a dialog over its parent: a centred panel holding a header, a scrolling body and, if there
 * are actions, a footer. The constructor builds the widgets once, and from then on place() alone
 * decides the panel's size and position. It runs again when the frame or its parent is resized,
 * when the parent or the body asks for a new layout, and when the footer is shown or hidden. The
 * body is measured directly, so the panel fits its content until the height limit makes it scroll.
 */
#include "shell/kit/dialog_frame.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/kit/text_block.hpp"

namespace brenlow::shell::kit {

namespace {

// A strip with a translucent fill and a 1 px line on its top or bottom edge.
class Band : public QWidget {
  public:
    Band(QColor fill, QColor line, bool lineOnTop, QWidget* parent)
        : QWidget(parent), fill_(fill), line_(line), top_(lineOnTop) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), fill_);
        // The header has its line at the bottom and the footer at the top, so both lines border
        // the body.
        p.fillRect(QRect(0, top_ ? 0 : height() - 1, width(), 1), line_);
    }

  private:
    QColor fill_, line_;
    bool top_;
};

class IconTile : public QWidget {
  public:
    IconTile(QIcon icon, QWidget* parent) : QWidget(parent), icon_(std::move(icon)) { setFixedSize(32, 32); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // Inset by half a pixel so that the 1 px outline falls on whole pixels instead of blurring
        // across two.
        shape.addRoundedRect(QRectF(0.5, 0.5, 31, 31), 14, 14);
        p.fillPath(shape, at(0xFFFFFFFF, 3.4));
        p.setPen(QPen(at(0xFFFFFFFF, 11.4), 1));
        p.drawPath(shape);
        if (!icon_.isNull()) icon_.paint(&p, QRect(7, 7, 17, 17));
    }

  private:
    QIcon icon_;
};

class TitleText : public QWidget {
  public:
    TitleText(QString text, QWidget* parent) : QWidget(parent) {
        block_.text = std::move(text);
        block_.style = textStyle(17, 680, color(AppPalette::textPrimary), std::nullopt, 0.0);
        block_.maxLines = 2;
        QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    bool hasHeightForWidth() const override { return true; }
    // Rounded up, so a fractional text height does not cut the last line.
    int heightForWidth(int w) const override { return static_cast<int>(std::ceil(block_.heightFor(w))); }
    QSize sizeHint() const override { return QSize(200, heightForWidth(std::max(width(), 200))); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        block_.paint(p, rect(), color(AppPalette::textPrimary));
    }

  private:
    TextBlock block_;
};

}  // namespace

// `content` is moved into content_ first, so the code below must read content_; the parameter has
// been emptied.
DialogFrame::DialogFrame(Content content, QWidget* parent) : QWidget(parent), content_(std::move(content)) {
    setAttribute(Qt::WA_NoSystemBackground);
    PanelCard::Look look;
    look.radii = {18, 18, 18, 18};
    look.tint = at(0xFFFFFFFF, 0.24);
    look.border = at(0xFFFFFFFF, 11.4);
    panel_ = new PanelCard(look, this);

    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* header = new Band(at(0xFFFFFFFF, 1.6), at(0xFFFFFFFF, 10.5), false, column);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(18, 14, 18, 14);
    h->setSpacing(12);
    // The tile stays at the top when the title wraps to two lines, and the title's stretch of 1
    // gives it the remaining width.
    h->addWidget(new IconTile(content_.icon, header), 0, Qt::AlignTop);
    h->addWidget(new TitleText(content_.title, header), 1, Qt::AlignVCenter);
    v->addWidget(header);

    scroll_ = new QScrollArea(column);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // The body is fitted to the width of the viewport. Content that cannot get that narrow is cut
    // off, as there is no bar to reach it.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    if (content_.body) {
        // The scroll area owns the body from here on.
        scroll_->setWidget(content_.body);
        // setWidget turned it on: the panel shows through the body as through header and footer.
        content_.body->setAutoFillBackground(false);
        // Lets the frame hear when the body's content changes its layout, so the panel can grow or
        // shrink with it.
        content_.body->installEventFilter(this);
    }
    // The one stretching item in the column: when the panel is capped, the body gives up height
    // while header and footer keep theirs.
    v->addWidget(scroll_, 1);

    if (!content_.actions.empty()) {
        footer_ = new Band(at(0xFFFFFFFF, 1), at(0xFFFFFFFF, 7.5), true, column);
        auto* f = new QHBoxLayout(footer_);
        f->setContentsMargins(18, 12, 18, 12);
        f->setSpacing(10);
        // The leading stretch pushes the actions to the right in their given order, so the last
        // one ends up rightmost.
        f->addStretch(1);
        for (auto* a : content_.actions) f->addWidget(a);
        v->addWidget(footer_);
    }
    panel_->setChild(column);
    // A child is not told when its parent is resized, so the frame watches for it.
    if (parent) parent->installEventFilter(this);
    place();
}

bool DialogFrame::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
        if (watched == parentWidget()) setGeometry(parentWidget()->rect());
        place();
    }
    // Watched events are passed on, so parent and body still handle them.
    return QWidget::eventFilter(watched, event);
}

void DialogFrame::resizeEvent(QResizeEvent*) { place(); }

void DialogFrame::setFooterShown(bool shown) {
    // isHidden reports whether the footer itself was hidden, so this works before the dialog is on
    // screen, when isVisible would be false either way.
    if (!footer_ || footer_->isHidden() == !shown) return;
    footer_->setVisible(shown);
    place();
}

void DialogFrame::place() {
    // setGeometry can lead back here through resizeEvent; the comparison stops that after one
    // round.
    if (parentWidget() && geometry() != parentWidget()->rect()) setGeometry(parentWidget()->rect());
    const int availW = std::max(0, width() - 36);
    const int w = std::min(content_.maxWidth, availW);
    // The stricter of two limits: 82 % of the height, or 22 free above and below. At 800 high the
    // first wins with 656; at 200 the second wins with 156.
    const int maxH = std::min(static_cast<int>(height() * 0.82), std::max(0, height() - 44));
    // Natural height: header and footer plus the body's own height at this width.
    int natural = panel_->child() ? panel_->child()->layout()->heightForWidth(w) : 0;
    // The layout answers -1 when nothing in it depends on width, so the size hint stands in.
    if (natural <= 0 && panel_->child()) natural = panel_->child()->sizeHint().height();
    if (content_.body) {
        const int bodyH = content_.body->hasHeightForWidth() ? content_.body->heightForWidth(w)
                                                             : content_.body->sizeHint().height();
        // Relies on the header being the first item added to the column.
        const int header = panel_->child()->layout()->itemAt(0)->widget()->sizeHint().height();
        const int footer = footer_ && !footer_->isHidden() ? footer_->sizeHint().height() : 0;
        natural = header + bodyH + footer;
    }
    const int h = std::min(natural, maxH);
    // In a 1000 x 800 window, a panel 420 wide and 300 high lands at (290, 250).
    panel_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

}  // namespace brenlow::shell::kit
