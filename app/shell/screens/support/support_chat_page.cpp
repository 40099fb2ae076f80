/*
 * Builds the chat page once and then redraws its state from the controller. Taps on the buttons
 * call the controller, its changed signal leads to refresh, and refresh sets the visible page, the
 * texts, the bubbles and the button states from what the controller reports. Loading starts at the
 * first show, not at construction. Bubbles are replaced as a whole when the ticket differs from
 * the one shown, and a requested scroll is put off to the event loop so that it can see the new
 * layout.
 */
#include "shell/screens/support/support_chat_page.hpp"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/loading_dots.hpp"
#include "shell/kit/text_style.hpp"
#include "shell/screens/support/chat_bubble.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {

// A speech bubble with three dots: the empty state.
class EmptyChatIcon : public QWidget {
  public:
    explicit EmptyChatIcon(QWidget* parent) : QWidget(parent) { setFixedSize(56, 56); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath bubble = kit::roundedRectPath(QRectF(8, 10, 40, 30), {12, 12, 12, 4});
        p.setPen(QPen(kit::at(AppPalette::accentBright, 70), 2));
        p.drawPath(bubble);
        p.setPen(Qt::NoPen);
        p.setBrush(kit::at(AppPalette::accentBright, 70));
        // Dot centres fall at x 19, 28 and 37, which puts the middle one at the centre of the 8 to
        // 48 bubble.
        for (int i = 0; i < 3; ++i)
            p.drawEllipse(QPointF(19 + i * 9, 25), 2.2, 2.2);
    }
};

// Strokes are offsets from the centre of the box, so a glyph keeps its size whatever box it gets.
// Pen and brush are set here first, because the caller's painter still carries those of the
// circle.
void paintChatGlyph(QPainter& p, GlyphButton::Glyph glyph, const QRectF& box, const QColor& c) {
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF m = box.center();
    switch (glyph) {
        case GlyphButton::Glyph::back: {
            QPainterPath chevron;
            chevron.moveTo(m + QPointF(3, -6));
            chevron.lineTo(m + QPointF(-3, 0));
            chevron.lineTo(m + QPointF(3, 6));
            p.drawPath(chevron);
            break;
        }
        case GlyphButton::Glyph::upload: {
            p.drawLine(m + QPointF(0, -7), m + QPointF(0, 3));
            QPainterPath head;
            head.moveTo(m + QPointF(-4, -3));
            head.lineTo(m + QPointF(0, -7));
            head.lineTo(m + QPointF(4, -3));
            p.drawPath(head);
            QPainterPath tray;
            tray.moveTo(m + QPointF(-7, 2));
            tray.lineTo(m + QPointF(-7, 7));
            tray.lineTo(m + QPointF(7, 7));
            tray.lineTo(m + QPointF(7, 2));
            p.drawPath(tray);
            break;
        }
        case GlyphButton::Glyph::send: {
            QPainterPath plane;
            plane.moveTo(m + QPointF(-7, -6));
            plane.lineTo(m + QPointF(8, 0));
            plane.lineTo(m + QPointF(-7, 6));
            plane.lineTo(m + QPointF(-4, 0));
            plane.closeSubpath();
            // The plane is the one filled glyph; the others are open strokes and need the empty
            // brush set above.
            p.setBrush(c);
            p.drawPath(plane);
            break;
        }
    }
}

}  // namespace

GlyphButton::GlyphButton(Glyph glyph, QString tooltip, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), glyph_(glyph), onTap_(std::move(onTap)) {
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(38, 38);
    // The dots are a child widget laid over the painted circle. The explicit hide keeps them from
    // appearing when the button itself is shown.
    dots_ = new kit::LoadingDots(kit::color(AppPalette::textSecondary), 4, this);
    dots_->hide();
}

// Busy swaps the glyph for the dots and blocks taps, but leaves the enabled state alone; the page
// sets that separately. The dots are centred by hand because the button has no layout.
void GlyphButton::setBusy(bool busy) {
    busy_ = busy;
    dots_->setVisible(busy);
    if (busy)
        dots_->setGeometry((width() - dots_->sizeHint().width()) / 2,
                           (height() - dots_->sizeHint().height()) / 2, dots_->sizeHint().width(),
                           dots_->sizeHint().height());
    update();
}

// The one gate to onTap_, used by the mouse handler and by code that triggers the button directly.
// Disabled, busy and missing callback all make it do nothing.
void GlyphButton::click() {
    if (isEnabled() && !busy_ && onTap_) onTap_();
}

void GlyphButton::mouseReleaseEvent(QMouseEvent* e) {
    // A press that began here sends its release here too, even from outside, so the position check
    // lets the user cancel by dragging off.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) click();
}

void GlyphButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(e);
}

void GlyphButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isEnabled();
    const bool accent = glyph_ == Glyph::send;
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    p.fillPath(circle, accent ? kit::at(AppPalette::accent, on ? 100 : 35) : kit::at(0xFFFFFFFF, on ? 6 : 3));
    p.setPen(QPen(kit::at(0xFFFFFFFF, accent ? 0 : 10), 1));
    p.drawPath(circle);
    // Leaves the circle empty, as the dots child is drawn over it.
    if (busy_) return;
    const QColor ink = accent ? kit::at(AppPalette::onAccent, on ? 100 : 55)
                              : kit::at(AppPalette::textPrimary, on ? 92 : 35);
    paintChatGlyph(p, glyph_, QRectF(rect()), ink);
}

SupportChatPage::SupportChatPage(Options options, QWidget* parent)
    : QWidget(parent), onBack_(std::move(options.onBack)) {
    // Tells Qt not to clear the area first; this holds because paintEvent covers the whole page
    // with the backdrop.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Comes before the widgets, since their labels take the language from it. The page is its
    // parent and owns it.
    controller_ = new account::SupportChatController(std::move(options.deps), this);
    const foundation::AppLanguage lang = controller_->language();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget(this);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(12, 10, 12, 10);
    h->setSpacing(10);
    back_ = new GlyphButton(
        GlyphButton::Glyph::back, lang.pick(QStringLiteral("返回"), QStringLiteral("Back")),
        [this] {
            if (onBack_) onBack_();
        },
        header);
    auto* title = new TextView(lang.pick(QStringLiteral("在线客服"), QStringLiteral("Support Chat")),
                               kit::textStyle(17, 680), kit::color(AppPalette::textPrimary), header);
    title->setMaxLines(1);
    upload_ = new GlyphButton(
        GlyphButton::Glyph::upload, lang.pick(QStringLiteral("上传日志"), QStringLiteral("Upload Logs")),
        [this] { controller_->uploadLogs(); }, header);
    h->addWidget(back_);
    h->addWidget(title, 1, Qt::AlignVCenter);
    h->addWidget(upload_);
    root->addWidget(header);

    auto* content = new QWidget(this);
    stack_ = new QStackedLayout(content);
    spinnerPage_ = new QWidget(content);
    auto* sv = new QVBoxLayout(spinnerPage_);
    sv->addStretch(1);
    sv->addWidget(new kit::LoadingDots(kit::color(AppPalette::accentBright), 8, spinnerPage_), 0,
                  Qt::AlignCenter);
    sv->addStretch(1);
    stack_->addWidget(spinnerPage_);

    chatPage_ = new QWidget(content);
    auto* cv = new QVBoxLayout(chatPage_);
    cv->setContentsMargins(16, 4, 16, 14);
    cv->setSpacing(8);
    notice_ = new TextView({}, kit::textStyle(13, 510), kit::color(AppPalette::success), chatPage_);
    error_ = new TextView({}, kit::textStyle(13, 510), kit::color(AppPalette::error), chatPage_);
    cv->addWidget(notice_);
    cv->addWidget(error_);

    list_ = new QScrollArea(chatPage_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);
    // Needs no parent here: setWidget below hands it to the scroll area, which then owns it.
    listBody_ = new QWidget;
    listLayout_ = new QVBoxLayout(listBody_);
    listLayout_->setContentsMargins(0, 4, 0, 4);
    listLayout_->setSpacing(10);
    list_->setWidget(listBody_);
    listBody_->setAutoFillBackground(false);  // setWidget turned it on
    // Lets the page see the body change size, which happens with the viewport because the area is
    // set to resize its widget.
    listBody_->installEventFilter(this);
    cv->addWidget(list_, 1);

    empty_ = new QWidget(chatPage_);
    auto* ev = new QVBoxLayout(empty_);
    ev->addStretch(1);
    ev->addWidget(new EmptyChatIcon(empty_), 0, Qt::AlignHCenter);
    ev->addSpacing(10);
    auto* emptyText = new TextView(
        lang.pick(QStringLiteral("有问题可以直接发送给客服"), QStringLiteral("Send a message to support")),
        kit::textStyle(14, 510), kit::color(AppPalette::textMuted), empty_);
    emptyText->setAlignment(Qt::AlignHCenter);
    ev->addWidget(emptyText);
    ev->addStretch(1);
    // Has the same stretch as the list; refresh shows exactly one of the two, so the reply bar
    // stays at the bottom.
    cv->addWidget(empty_, 1);

    auto* bar = new QWidget(chatPage_);
    auto* bh = new QHBoxLayout(bar);
    bh->setContentsMargins(0, 0, 0, 0);
    bh->setSpacing(10);
    reply_ = new kit::FormTextField({.label = lang.pick(QStringLiteral("输入问题或补充信息..."),
                                                        QStringLiteral("Type your question or update...")),
                                     .hint = {},
                                     .minLines = 1,
                                     .maxLines = 4},
                                    bar);
    send_ = new GlyphButton(
        GlyphButton::Glyph::send, lang.pick(QStringLiteral("发送回复"), QStringLiteral("Send Reply")),
        [this] { controller_->sendReply(reply_->text()); }, bar);
    bh->addWidget(reply_, 1);
    bh->addWidget(send_, 0, Qt::AlignBottom);
    cv->addWidget(bar);
    stack_->addWidget(chatPage_);
    root->addWidget(content, 1);

    scroll_.setDuration(220);
    scroll_.setEasingCurve(QEasingCurve::OutCubic);
    // The animation only produces numbers; this connection turns them into scroll positions.
    QObject::connect(&scroll_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) { list_->verticalScrollBar()->setValue(v.toInt()); });

    QObject::connect(controller_, &account::SupportChatController::changed, this, [this] { refresh(); });
    QObject::connect(controller_, &account::SupportChatController::scrollToEndRequested, this,
                     [this] { scrollChatToEnd(); });
    QObject::connect(controller_, &account::SupportChatController::replyCleared, this,
                     [this] { reply_->setText({}); });
    // Any state but active, such as inactive or hidden, counts as not resumed.
    QObject::connect(
        qGuiApp, &QGuiApplication::applicationStateChanged, this,
        [this](Qt::ApplicationState state) { controller_->setAppResumed(state == Qt::ApplicationActive); });
    // Shows the controller's initial state, as no signal has come yet.
    refresh();
}

bool SupportChatPage::eventFilter(QObject* watched, QEvent* event) {
    // A bubble's width follows the list's.
    if (watched == listBody_ && event->type() == QEvent::Resize)
        for (ChatBubble* b : bubbles())
            b->updateGeometry();
    return QWidget::eventFilter(watched, event);
}

SupportChatPage::~SupportChatPage() {
    // Ends a running scroll while the list it moves still exists; the child widgets go later, in
    // the base destructor.
    scroll_.stop();
}

void SupportChatPage::showEvent(QShowEvent*) {
    // The first frame is on its way; the first load waits the start delay anyway.
    if (!std::exchange(started_, true)) controller_->start();
}

void SupportChatPage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPixmap& pm = backdrop_.get(size(), devicePixelRatioF(), [](QPainter& q, QSizeF s) {
        // This fill covers the full size, which the opaque attribute set in the constructor relies
        // on.
        q.fillRect(QRectF(QPointF(0, 0), s), kit::color(AppPalette::background));
        kit::AuroraPainter().paint(q, s);
    });
    p.drawPixmap(0, 0, pm);
}

void SupportChatPage::rebuildMessages() {
    const auto& ticket = controller_->ticket();
    // An unchanged ticket keeps its bubbles, so notices and button states can change without
    // rebuilding the list. The flag is needed for the first call: shownTicket_ starts empty and
    // would equal a missing ticket, and the layout would never get its stretch.
    if (messagesBuilt_ && shownTicket_ == ticket) return;
    messagesBuilt_ = true;
    shownTicket_ = ticket;
    // Deleted now, not later: a bubble waiting for the event loop would still be a child of the list,
    // drawn and counted beside the new conversation.
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        // takeAt hands over the item but not its widget, so both are deleted. For the stretch at
        // the end widget() is null and the delete does nothing.
        delete item->widget();
        delete item;
    }
    if (ticket) {
        for (const auto& m : ticket->messages) {
            auto* bubble = new ChatBubble(m, controller_->language(), listBody_);
            bubble->setMaximumWidth(ChatBubble::kMaxWidth);
            listLayout_->addWidget(bubble, 0, m.isMe ? Qt::AlignRight : Qt::AlignLeft);
        }
    }
    // Takes up the spare height, so a short conversation stays at the top instead of being spread
    // out.
    listLayout_->addStretch(1);
}

void SupportChatPage::refresh() {
    // Only a load with nothing to show brings the spinner; a reload with a ticket present keeps
    // the conversation in view.
    const bool spinner = controller_->loading() && !controller_->ticket();
    stack_->setCurrentWidget(spinner ? spinnerPage_ : chatPage_);
    notice_->setText(controller_->noticeText().value_or(QString()));
    notice_->setVisible(controller_->noticeText().has_value());
    error_->setText(controller_->errorText().value_or(QString()));
    error_->setVisible(controller_->errorText().has_value());
    rebuildMessages();
    const bool hasMessages = controller_->ticket() && !controller_->ticket()->messages.isEmpty();
    list_->setVisible(hasMessages);
    empty_->setVisible(!hasMessages);
    const bool sending = controller_->sending(), uploading = controller_->uploading();
    // Uploading waits for a reply in progress, but a reply may be sent during an upload, so the
    // two buttons have different conditions.
    upload_->setEnabled(!sending && !uploading);
    upload_->setBusy(uploading);
    send_->setEnabled(!sending);
    send_->setBusy(sending);
}

void SupportChatPage::scrollChatToEnd() {
    QPointer<SupportChatPage> self(this);
    // Waits for the event loop because bubbles just added are not laid out yet, and maximum()
    // would still be that of the old conversation. A list hidden by then is left alone.
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->list_->isVisible()) return;
        QScrollBar* bar = self->list_->verticalScrollBar();
        // A scroll still running is restarted from the current position towards the new end, so
        // two requests in a row do not make the list jump.
        self->scroll_.stop();
        self->scroll_.setStartValue(bar->value());
        self->scroll_.setEndValue(bar->maximum());
        self->scroll_.start();
    });
}

QList<ChatBubble*> SupportChatPage::bubbles() const {
    // Relies on rebuildMessages deleting old bubbles at once, and returns them in the order they
    // were created, which is message order.
    return listBody_->findChildren<ChatBubble*>();
}
bool SupportChatPage::spinnerShown() const {
    return stack_->currentWidget() == spinnerPage_;
}
bool SupportChatPage::emptyStateShown() const {
    // isHidden looks at the widget's own flag, where isVisible would also need the page to be on
    // screen. The two getters below do the same.
    return stack_->currentWidget() == chatPage_ && !empty_->isHidden();
}
QString SupportChatPage::noticeShown() const {
    return notice_->isHidden() ? QString() : notice_->text();
}
QString SupportChatPage::errorShown() const {
    return error_->isHidden() ? QString() : error_->text();
}

}  // namespace brenlow::shell::screens

#include "moc_support_chat_page.cpp"
