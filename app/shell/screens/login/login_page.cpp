/*
 * Builds the login page's three contents up front and switches between them as account and
 * connection change. The account's signal, the connection watch and the form's changed hook all
 * lead to refresh(), which reads both states again, updates the widgets and then picks the
 * content. showContent() turns the stack and cross-fades. User actions run the other way: buttons
 * call the form or the connection port, and the effect comes back through refresh().
 */
#include "shell/screens/login/login_page.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "shell/chrome/chrome_widgets.hpp"
#include "shell/chrome/crossfade.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/error_banner.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/account_predicates.hpp"
#include "shell/screens/link_button.hpp"
#include "shell/screens/login/login_widgets.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using foundation::ConnectionStatus;
using kit::AppPalette;

namespace {
constexpr qint64 kSuccessSnackMs = 2000;
constexpr qint64 kMinimumIndicatorMs = 700;
constexpr int kFadeMs = 300;
constexpr int kPulseLegMs = 1500;
constexpr int kCardMaxWidth = 360;

// The enum's values index pages_, so a new content needs its own slot there and a widget built in
// the constructor.
int indexOf(LoginContent c) {
    return static_cast<int>(c);
}
}  // namespace

LoginPage::LoginPage(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
    const auto lang = deps_.language;
    // form_ must exist before the first refresh(), which reads its page error and submitting flag.
    // The callbacks capture the page, which owns the form; a login still pending when the form
    // goes finds the form's flag cleared and calls none of its hooks.
    form_ = std::make_unique<LoginForm>(
        [this](QString email, QString password) {
            return deps_.account.login(std::move(email), std::move(password));
        },
        lang,
        LoginForm::Hooks{.changed = [this] { refresh(); },
                         .showSuccess = [this](const QString& m) { showSnackMessage(m); },
                         .focusField = [this](LoginField f) { focusField(f); }});

    contents_ = new QWidget;
    stack_ = new QStackedLayout(contents_);
    stack_->setContentsMargins(0, 0, 0, 0);
    pages_[indexOf(LoginContent::connected)] = buildConnectedBanner();
    pages_[indexOf(LoginContent::manualLogin)] = buildLoginCard();
    pages_[indexOf(LoginContent::login)] = buildConnectPanel();
    // The contents live as long as the page, so an e-mail already typed is still in the card after
    // a switch away and back.
    for (QWidget* p : pages_)
        stack_->addWidget(p);
    // Shown when the stack turns to it and whenever a hidden ancestor (the gates, the window)
    // shows again.
    pages_[indexOf(LoginContent::manualLogin)]->installEventFilter(this);

    // The compact indicator keeps its 240 height, centred in the page.
    auto* waiting = new QWidget;
    auto* wv = new QVBoxLayout(waiting);
    wv->setContentsMargins(0, 0, 0, 0);
    wv->addStretch(1);
    wv->addWidget(new chrome::BootstrapIndicator(true, waiting));
    wv->addStretch(1);
    // Starts from the account's present state; refresh() passes on later changes.
    overlay_ = new chrome::BusyOverlay(deps_.clock, loginPageBusy(deps_.account.state()), waiting, contents_,
                                       kMinimumIndicatorMs, this);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(overlay_);

    // 0 -> 1 -> 0, 1.5 s each way, for as long as the tunnel is up.
    pulse_.setStartValue(0.0);
    pulse_.setKeyValueAt(0.5, 1.0);
    pulse_.setEndValue(0.0);
    // One loop is 3000 ms. The animated value itself runs linearly and connectedPulseValue() adds
    // the easing: 750 ms into a loop t is 0.5 and the dot's opacity 0.8.
    pulse_.setDuration(2 * kPulseLegMs);
    pulse_.setLoopCount(-1);
    connect(&pulse_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& t) { dot_->setPulse(connectedPulseValue(t.toDouble())); });

    // Subscribed only after the contents are built, because refresh() uses their widgets without
    // null checks.
    connect(&deps_.account, &account::AccountNotifier::stateChanged, this, [this] { refresh(); });
    deps_.connection.watch(this, [this] { refresh(); });
    // The subscriptions report only later changes, so this call fills the widgets and picks the
    // first content, without a fade as nothing has been shown yet.
    refresh();
}

LoginPage::~LoginPage() {
    // No tick may reach dot_ once the page is being taken apart.
    pulse_.stop();
}

bool LoginPage::busyShown() const {
    return overlay_->showingIndicator();
}

// Sets dot_, which the pulse's handler and syncConnectedPulse() rely on. The stretches above and
// below keep the group centred in height.
QWidget* LoginPage::buildConnectedBanner() {
    const auto lang = deps_.language;
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addStretch(1);
    dot_ = new PulseDot(page);
    v->addWidget(dot_, 0, Qt::AlignHCenter);
    v->addSpacing(6);
    auto* title = new TextView(lang.pick(QStringLiteral("已连接"), QStringLiteral("Connected")),
                               kit::textStyle(22, 800), kit::color(AppPalette::success), page);
    title->setAlignment(Qt::AlignHCenter);
    v->addWidget(title);
    v->addSpacing(6);
    auto* sub = new TextView(lang.pick(QStringLiteral("隧道已建立"), QStringLiteral("Tunnel active")),
                             kit::textStyle(12, 400), kit::color(AppPalette::textSecondary), page);
    sub->setAlignment(Qt::AlignHCenter);
    v->addWidget(sub);
    v->addSpacing(24);
    disconnectButton_ = new WideButton(
        lang.pick(QStringLiteral("断开连接"), QStringLiteral("Disconnect")), kit::color(AppPalette::error),
        [this] { onDisconnectPressed(); }, page);
    v->addWidget(disconnectButton_);
    v->addStretch(1);
    return page;
}

// Builds the sign-in form and sets the field, notice, banner and button members that refresh() and
// the focus methods use. Enter in the e-mail field moves to the password; Enter there and the
// Login button both go through submitLogin().
QWidget* LoginPage::buildLoginCard() {
    const auto lang = deps_.language;
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget(page);
    // The limit sits on the inner column, so the page itself can still fill the stack.
    column->setMaximumWidth(kCardMaxWidth);
    outer->addWidget(column);
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addStretch(1);

    kit::PanelCard::Look look;
    look.padding = QMargins(18, 18, 18, 18);
    look.radii = {22, 22, 22, 22};
    look.tint = kit::at(0xFFFFFFFF, 1.5);
    look.border = kit::at(0xFFFFFFFF, 10);
    auto* card = new kit::PanelCard(look, column);
    auto* inner = new QWidget;
    auto* cv = new QVBoxLayout(inner);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->setSpacing(14);
    auto* header = new QWidget(inner);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    h->addWidget(new MailIconBox(header));
    h->addWidget(new TextView(lang.pick(QStringLiteral("邮箱登录"), QStringLiteral("Email Login")),
                              kit::textStyle(17, 760), kit::color(AppPalette::textPrimary), header),
                 1, Qt::AlignVCenter);
    cv->addWidget(header);
    // password_ is assigned only below; the callback reads the member when Enter is pressed, not
    // now.
    email_ = new kit::FormTextField({.label = lang.pick(QStringLiteral("邮箱"), QStringLiteral("Email")),
                                     .autofillHints = {QStringLiteral("email")},
                                     .onSubmit = [this] { password_->focusEditor(); }},
                                    inner);
    password_ =
        new kit::FormTextField({.label = lang.pick(QStringLiteral("密码"), QStringLiteral("Password")),
                                .obscure = true,
                                .autofillHints = {QStringLiteral("password")},
                                .onSubmit = [this] { submitLogin(); }},
                               inner);
    cv->addWidget(email_);
    cv->addWidget(password_);
    notice_ = new kit::NoticeBox(QString(), kit::color(AppPalette::error), inner);
    cv->addWidget(notice_);
    card->setChild(inner);
    v->addWidget(card);

    // The banner brings its own gap, so a page without one keeps the card close to Login.
    cardBanner_ = new kit::ErrorBanner(QString(), lang, column);
    cardBanner_->setContentsMargins(0, 0, 0, 0);
    auto* bannerBox = new QWidget(column);
    auto* bb = new QVBoxLayout(bannerBox);
    bb->setContentsMargins(0, 14, 0, 0);
    bb->addWidget(cardBanner_);
    v->addWidget(bannerBox);
    v->addSpacing(14);
    loginButton_ = new kit::ActionButton(lang.pick(QStringLiteral("登录"), QStringLiteral("Login")),
                                         [this] { submitLogin(); }, {.primary = true});
    v->addWidget(loginButton_);
    v->addSpacing(8);
    auto* row = new QWidget(column);
    auto* rh = new QHBoxLayout(row);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->setSpacing(8);
    // The two buttons share the row equally, so a long label may wrap to a second line within its
    // half.
    const LinkButton::Options textButton{.linkIcon = false, .maxLines = 2, .align = Qt::AlignHCenter};
    register_ =
        new LinkButton(lang.pick(QStringLiteral("注册"), QStringLiteral("Register")), textButton, row);
    forgot_ = new LinkButton(lang.pick(QStringLiteral("忘记密码"), QStringLiteral("Forgot Password")),
                             textButton, row);
    // Without a dialog hook the button does nothing.
    register_->setOnTap([this] {
        if (deps_.openRegisterDialog) deps_.openRegisterDialog(this);
    });
    forgot_->setOnTap([this] {
        if (deps_.openResetPasswordDialog) deps_.openResetPasswordDialog(this);
    });
    rh->addWidget(register_, 1);
    rh->addWidget(forgot_, 1);
    v->addWidget(row);
    v->addStretch(1);

    // Tab walks the form in reading order.
    setTabOrder(email_->editor(), password_->editor());
    // Each call puts its second widget right after its first, so the pairs must run from front to
    // back. Qt also needs both widgets in one window, which is why this waits until the card's
    // parts are in place.
    setTabOrder(password_->editor(), loginButton_);
    setTabOrder(loginButton_, register_);
    setTabOrder(register_, forgot_);
    return page;
}

QWidget* LoginPage::buildConnectPanel() {
    const auto lang = deps_.language;
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addStretch(1);
    panelBanner_ = new kit::ErrorBanner(QString(), lang, page);
    auto* bannerBox = new QWidget(page);
    auto* bb = new QVBoxLayout(bannerBox);
    // The gap lies below the banner here, as the banner stands above the button.
    bb->setContentsMargins(0, 0, 0, 12);
    bb->addWidget(panelBanner_);
    v->addWidget(bannerBox);
    connectButton_ = new WideButton(
        lang.pick(QStringLiteral("连接"), QStringLiteral("Connect")), kit::color(AppPalette::accent),
        [this] { onConnectPressed(); }, page);
    v->addWidget(connectButton_);
    v->addStretch(1);
    return page;
}

// Takes no arguments and reads both states afresh, so it does not matter which source called it or
// in what order. It also updates the contents that are not showing, so they are current when their
// turn comes.
void LoginPage::refresh() {
    const account::AccountState& acc = deps_.account.state();
    const foundation::ConnectionState conn = deps_.connection.connectionState();
    syncConnectedPulse(conn.status);
    overlay_->setBusy(loginPageBusy(acc));

    notice_->setText(loginNoticeText(acc, form_->pageError()));
    loginButton_->setBusy(form_->submitting());
    const auto error = shownConnectionError(conn);
    // Both banners get the same error, since either content may be the one on show. With no error
    // the old text stays in the hidden banner.
    for (kit::ErrorBanner* banner : {cardBanner_, panelBanner_}) {
        if (error) banner->setErrorText(*error);
        banner->setVisible(error.has_value());
        // The box holds the gap as margins, so hiding the banner alone would leave an empty strip.
        banner->parentWidget()->setVisible(error.has_value());
    }
    // Disconnecting already leaves the connected content, so for an account that is signed in the
    // Connect button shows the progress of both directions.
    const bool moving =
        conn.status == ConnectionStatus::connecting || conn.status == ConnectionStatus::disconnecting;
    connectButton_->setBusy(moving, conn.message);

    const LoginContent next = loginContentFor(conn.status, needsLogin(acc));
    // Most refreshes keep the content; without this test each would start a new fade.
    if (!contentShown_ || next != content_) showContent(next, contentShown_);
}

// Expects `animate` to be false for the first content, when there is no outgoing page to take a
// picture of; refresh() passes contentShown_ for that.
void LoginPage::showContent(LoginContent next, bool animate) {
    const bool wasCard = contentShown_ && content_ == LoginContent::manualLogin;
    QWidget* outgoing = contentShown_ ? pages_[indexOf(content_)] : nullptr;
    // The picture and the geometry are taken before the stack turns, while the outgoing page is
    // still the current one.
    const QPixmap picture = animate ? chrome::snapshotOf(outgoing) : QPixmap();
    const QRect outgoingRect = outgoing ? outgoing->geometry() : QRect();
    // Must be set before the stack turns: showing the card sends a Show event through
    // eventFilter(), and focusEmailIfIdle() does nothing unless content_ already names the card.
    content_ = next;
    contentShown_ = true;
    QWidget* incoming = pages_[indexOf(next)];
    stack_->setCurrentWidget(incoming);
    // With an ancestor hidden the card gets no Show event from the turn, so the focus is asked for
    // here as well. If the event did come, the focus is already in the card and this call changes
    // nothing.
    if (next == LoginContent::manualLogin && !wasCard) focusEmailIfIdle();
    if (!animate) return;
    // Both contents for 300 ms, linearly: the old one fades out as the new one fades in.
    chrome::crossFade(contents_, picture, outgoingRect, incoming, {kFadeMs, 1.0, QEasingCurve::Linear},
                      {kFadeMs, 1.0, QEasingCurve::Linear});
}

// refresh() calls this on each change, so a running pulse is left alone; starting it again would
// throw the dot back to 0.6.
void LoginPage::syncConnectedPulse(ConnectionStatus status) {
    if (status == ConnectionStatus::connected) {
        if (pulse_.state() != QAbstractAnimation::Running) pulse_.start();
    } else if (pulse_.state() != QAbstractAnimation::Stopped) {
        pulse_.stop();
        // A stopped pulse leaves the dot at its last value, perhaps 0.7. Full opacity is restored
        // before showContent() takes its picture of the outgoing page.
        dot_->setPulse(1);
    }
}

// Only watches: the event goes on to the base class, so the card still handles its own Show.
bool LoginPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched == pages_[indexOf(LoginContent::manualLogin)]) focusEmailIfIdle();
    return QWidget::eventFilter(watched, event);
}

// Leaves the focus alone when an e-mail is already typed or a widget inside the card holds it, so
// that a card shown again does not pull the user out of the password field.
void LoginPage::focusEmailIfIdle() {
    if (content_ != LoginContent::manualLogin || !email_->text().isEmpty()) return;
    const QWidget* card = pages_[indexOf(LoginContent::manualLogin)];
    // The window's own focus widget is known even while the window is inactive, unlike the
    // application's.
    const QWidget* focused = window()->focusWidget();
    if (focused && card->isAncestorOf(focused)) return;
    email_->focusEditor();
}

void LoginPage::focusField(LoginField field) {
    (field == LoginField::email ? email_ : password_)->focusEditor();
}

// Nothing waits for the task; its outcome arrives through the form's hooks.
void LoginPage::submitLogin() {
    form_->submitLogin(email_->text(), password_->text());
}

void LoginPage::onConnectPressed() {
    // Checked at the press with the wall clock, because a subscription can run out while the page
    // stands open and no state changes. A refused press ends here without a message.
    if (!connectAllowed(deps_.account.state(), deps_.clock.wallMs())) return;
    deps_.connection.connect();
}

// Has no account check, so a tunnel can be taken down even after the subscription ran out.
void LoginPage::onDisconnectPressed() {
    deps_.connection.disconnect();
}

void LoginPage::showSnackMessage(const QString& message) {
    // A blank message or a missing hook shows nothing.
    if (message.trimmed().isEmpty() || !deps_.showSnack) return;
    deps_.showSnack(message, kSuccessSnackMs);
}

}  // namespace brenlow::shell::screens
