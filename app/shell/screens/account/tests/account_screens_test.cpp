// The ACCOUNT tab, its dialogs and the invite card in a 420 x 720 window, driven with QTest
// against the mock backend; every state is written as a screenshot in both languages.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "account/api_endpoint_set.hpp"
#include "account/device_id.hpp"
#include "account/panel_request.hpp"
#include "account/tests/no_machine_id.hpp"
#include "foundation/secure_values.hpp"
#include "screenshot.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/screens/account/account_tab.hpp"
#include "shell/screens/account/account_tab_model.hpp"
#include "shell/screens/account/account_widgets.hpp"
#include "shell/screens/account/cancel_account_dialog.hpp"
#include "shell/screens/account/invite_card.hpp"
#include "shell/screens/account/register_dialog.hpp"
#include "shell/screens/account/reset_password_dialog.hpp"
#include "shell/screens/text_view.hpp"
#include "test_host.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens {
namespace {

using brenlow::testing::BackendState;
using brenlow::testing::MockBackend;
using brenlow::testing::ScopedBackendEnv;
using brenlow::testing::waitUntil;
using foundation::AppLanguage;
using foundation::ConnectionState;
using foundation::ConnectionStatus;

const account::AccountDomains kScreenDomains{QStringLiteral("trial.example"), QStringLiteral("u.example"),
                                             QStringLiteral("g.example")};

// The connection as the test sets it; every disconnect is noted with what the account looked like
// at that moment.
class RecordingConnection : public ConnectionPort {
  public:
    // Returns whatever the test last assigned, so a test can place the account code in front of a
    // connection in any state.
    ConnectionState connectionState() const override { return state; }
    foundation::Task<void> connect() override { return foundation::Task<void>::ready(); }
    // The hook runs first, while the old state is still in place, so it sees the moment the
    // disconnect was asked for. The state turns to disconnected afterwards, and the returned task
    // is already complete.
    foundation::Task<void> disconnect() override {
        if (onDisconnect) onDisconnect();
        ++epoch;  // a connect under way is stale from here on
        state = {ConnectionStatus::disconnected, {}, std::nullopt};
        return foundation::Task<void>::ready();
    }
    // Watchers are dropped, so assigning state notifies nobody. Code under test sees a change when
    // it next asks for the state.
    void watch(QObject*, std::function<void()>) override {}
    ConnectionState state;
    int epoch = 0;
    std::function<void()> onDisconnect;
};

// Stands in for the mode selectors' engine row in the Settings card.
class EngineChips : public QWidget {
  public:
    EngineChips(AppLanguage lang, QWidget* parent) : QWidget(parent), lang_(lang) { setFixedHeight(40); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Two equal chips with a gap of 8 px: a width of 388 gives (388 - 8) / 2 = 190 each.
        const double w = (width() - 8) / 2.0;
        const QString labels[2] = {lang_.pick(QStringLiteral("系统代理"), QStringLiteral("System Proxy")),
                                   QStringLiteral("TUN")};
        for (int i = 0; i < 2; ++i) {
            // The half-pixel inset puts the 1 px outline on pixel centres, which keeps it sharp.
            // With w = 190 the second chip starts at 198.5.
            const QRectF r(i * (w + 8) + 0.5, 0.5, w - 1, height() - 1);
            // The first chip is drawn as the chosen one, with accent outline, accent fill and
            // primary text. The second gets a faint white, so the screenshots show both looks.
            p.setPen(QPen(kit::at(i == 0 ? kit::AppPalette::accent : 0xFFFFFFFF, i == 0 ? 60 : 12), 1));
            p.setBrush(kit::at(i == 0 ? kit::AppPalette::accent : 0xFFFFFFFF, i == 0 ? 18 : 3));
            p.drawRoundedRect(r, 13, 13);
            p.setFont(kit::textStyle(13, 590).font());
            p.setPen(kit::color(i == 0 ? kit::AppPalette::textPrimary : kit::AppPalette::textSecondary));
            p.drawText(r, Qt::AlignCenter, labels[i]);
        }
    }

  private:
    AppLanguage lang_;
};

// The mock records a request body as text, so it has to be parsed again. A body that is not JSON
// gives an empty object, and lookups in it then return empty values.
QJsonObject bodyOf(const QJsonObject& request) {
    return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
}

// Runs the real account services against a local mock backend. Members are built in the order they
// are declared and destroyed in reverse, and most take references to earlier ones, so the order
// must not change. The parameter is the language: true is Chinese.
class AccountScreensTest : public ::testing::TestWithParam<bool> {
  protected:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    // Points the API at the mock and makes its certificate authority known. It has to stand before
    // the endpoint set and the services, so that the environment is in place when they are
    // constructed.
    ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    account::ApiEndpointSet endpoints{state.prefs, state.clock};
    foundation::LogService& log = foundation::LogService::instance();
    account::PanelService panel{state.prefs, endpoints, log, {}, mock.httpsBase(0)};
    account::SessionStore sessions{state.prefs, *state.secrets, kScreenDomains};
    account::testing_support::NoMachineId reg;
    account::DeviceIdService devices{state.prefs, log, reg};
    account::AccountService service{panel, sessions, devices, state.clock, log, account::getSender()};
    RecordingConnection connection;
    // What the notifier reads as the clipboard. It stays empty unless a test sets it, so the real
    // clipboard of the machine plays no part.
    std::optional<QString> clipboard;
    account::AccountNotifier notifier{
        service, sessions, devices, state.clock, log, accountConnectionHooks(connection), [this] {
            return clipboard;
        }};
    // The host shares the manual clock, so a toast goes away when a test advances the clock and
    // not after real time.
    TestHost host{state.clock};
    // The page placed last, kept for TearDown. A page it replaces remains a child of the host.
    QWidget* content = nullptr;

    AppLanguage lang() const { return AppLanguage{GetParam()}; }
    QString suffix() const { return lang().chinese ? QStringLiteral("zh") : QStringLiteral("en"); }

    // The script is loaded before the window appears, so the mock can answer from the start.
    void SetUp() override {
        script();
        host.show();
    }
    void TearDown() override {
        // Dialogs and toasts go with the window; nothing may outlive the fixture's backend.
        for (auto* w : host.findChildren<AccountDialog*>())
            delete w;
        // Deleted while the services the page refers to are still alive. Null is fine for a test
        // that placed nothing.
        delete content;
        // One turn of the event loop lets deferred work run before the check that no request is
        // still under way.
        QTest::qWait(0);
        EXPECT_TRUE(brenlow::testing::settleApiRequests());
    }
    // Builds the complete scenario on each call: one Pro account, the guest configuration and the
    // given rules. A test that adds a single rule therefore keeps the account and the whitelist.
    void script(QJsonArray rules = {}, QJsonObject extra = {}) {
        QJsonObject s{
            {"accounts",
             QJsonObject{
                 {"Bearer A", QJsonObject{{"token", "T1"},
                                          {"email", "me@mail.example"},
                                          {"display_id", "alice"},
                                          {"password", "pass1234"},
                                          {"user", QJsonObject{{"u", 10},
                                                               {"d", 5},
                                                               {"transfer_enable", 100},
                                                               {"expired_at", 1900000000},
                                                               {"display_id", "alice"},
                                                               {"has_recovery_email", true},
                                                               {"masked_recovery_email", "m***@mail.example"},
                                                               {"plan", QJsonObject{{"name", "Pro"}}}}}}}}},
            {"guest_config", QJsonObject{{"email_whitelist_suffix", "mail.example,corp.example"},
                                         {"invite_trial_reward_hour", 36}}},
            {"rules", rules}};
        // Entries in extra replace standard ones with the same key, because inserting into a
        // QJsonObject overwrites.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            s.insert(it.key(), it.value());
        mock.script(s);
    }
    // Signs in as the script's account (the refresh fills plan, expiry and recovery address).
    void signIn() {
        // Initialisation has to finish before the login starts. An ASSERT that fails in here
        // leaves just this helper, so the test body would still go on.
        auto init = notifier.initAccount();
        ASSERT_TRUE(waitUntil([&] { return init.done(); }));
        auto login = notifier.login("me@mail.example", "pass1234");
        ASSERT_TRUE(waitUntil([&] { return login.done(); }));
        ASSERT_TRUE(login.result().has_value());
        ASSERT_TRUE(notifier.state().signedIn);
    }
    // The page under the title bar's 32 px, as the shell places it.
    template <class W>
    W* place(W* w) {
        // Takes over the page for TearDown and gives it the area below the title bar: 32 + 688 =
        // 720, the full window height.
        content = w;
        w->setParent(&host);
        w->setGeometry(0, 32, 420, 688);
        w->show();
        // The page was added after the toast and would cover it, so the toast is brought back to
        // the front.
        host.snack->raise();
        return w;
    }
    // Opened links and support requests are recorded in members and do not leave the test.
    AccountTab* openTab() {
        return place(
            new AccountTab({.clock = state.clock,
                            .account = notifier,
                            .shell = host.context(lang()),
                            .legalPages = LegalPages{"legal.example", ""},
                            .openUrl = [this](const QUrl& u) { opened.push_back(u.toString()); },
                            .engineSelector = [this](QWidget* p) { return new EngineChips(lang(), p); },
                            .openSupportChat = [this] { ++supportOpened; }}));
    }
    void shot(const QString& name) {
        QTest::qWait(160);  // past the buttons' blends
        // The language suffix keeps the two runs of a test from overwriting each other's pictures.
        shell::testing::saveScreenshot(host, QStringLiteral("account/%1-%2").arg(name, suffix()));
    }
    // Sends real key events instead of setting the text, so the filters and handlers of the field
    // run as they do for a user. The cast relies on the editor being a single-line edit.
    static void type(kit::FormTextField* field, const QString& text) {
        auto* edit = static_cast<QLineEdit*>(field->editor());
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    template <class D>
    D* dialog() const {
        // A dialog that is closing may still be a child of the window for a while. Skipping it
        // lets null mean that no such dialog is open, which the waits for a closed dialog depend
        // on.
        const auto all = host.findChildren<D*>();
        for (D* d : all)
            if (!d->closing()) return d;
        return nullptr;
    }
    // Picks the expected text for the language of this run. The Chinese literals are UTF-8 and
    // must be decoded as such.
    QString t(const char* zh, const char* en) const {
        return lang().pick(QString::fromUtf8(zh), QString::fromUtf8(en));
    }

    std::vector<QString> opened;
    // Counts the requests to open the support chat.
    int supportOpened = 0;
};

// Follows registration through three openings that share one set of deps: a locked invite code, a
// full registration, and a reopening while the cooldown still runs.
TEST_P(AccountScreensTest, RegisterWithEmailCodeAndInviteCode) {
    // Brings the notifier to a settled state first, so that nothing from start-up changes the
    // account under the dialog.
    auto init = notifier.initAccount();
    ASSERT_TRUE(waitUntil([&] { return init.done(); }));
    // A code an install link brought: prefilled and locked in one opening; typed in the next.
    service.storePendingInviteCode(
        QStringLiteral("https://www.site.example/?invite_code=LOCK42&invite_install=1"));
    auto* page = place(new QWidget);
    RegisterDialogDeps deps{state.clock, state.prefs, registerPortsFor(notifier, service), lang(),
                            [this] { return notifier.state(); }};
    registerDialogOpener(deps)(page);
    auto* d = dialog<RegisterDialog>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->title(), t("邮箱注册", "Email Registration"));
    // The link carries LOCK42 and the field shows lock42: invite codes are turned to lower case
    // when stored or read back.
    EXPECT_EQ(d->inviteField()->text(), QStringLiteral("lock42"));
    EXPECT_TRUE(static_cast<QLineEdit*>(d->inviteField()->editor())->isReadOnly());
    // The whitelist comes from the mock over HTTPS, so the hint can be checked once it has
    // arrived. Its two domains come from the comma-separated suffix setting in the script.
    ASSERT_TRUE(waitUntil([&] { return d->controller().whitelist().enabled; }));
    EXPECT_EQ(d->emailHint()->text(), QStringLiteral("@mail.example, @corp.example"));
    EXPECT_FALSE(d->trialNotice()->isVisible());
    shot("register-invite-locked");
    QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog<RegisterDialog>() == nullptr; }));
    // Without this the next opening would be prefilled again, and the editable field could not be
    // tested.
    service.clearPendingInviteCode();

    registerDialogOpener(deps)(page);
    d = dialog<RegisterDialog>();
    ASSERT_TRUE(waitUntil([&] { return d->controller().whitelist().enabled; }));
    EXPECT_FALSE(static_cast<QLineEdit*>(d->inviteField()->editor())->isReadOnly());
    shot("register-empty");
    // A domain outside the whitelist is refused in the dialog. The count of one request further
    // down confirms that nothing was sent for it.
    type(d->emailField(), QStringLiteral("new@other.example"));
    QTest::mouseClick(d->sendCodeButton(), Qt::LeftButton);
    ASSERT_NE(d->shownStatus(), nullptr);
    EXPECT_EQ(d->shownStatus()->text(), t("邮箱后缀不在白名单内，请使用：@mail.example, @corp.example",
                                          "Email domain is not allowed. Use: @mail.example, @corp.example"));
    shot("register-error");

    // Return in the e-mail field moves on to the code field and does not submit the form.
    type(d->emailField(), QStringLiteral("  New@Mail.Example "));
    QTest::keyClick(d->emailField()->editor(), Qt::Key_Return);
    EXPECT_TRUE(d->codeField()->editor()->hasFocus());
    QTest::mouseClick(d->sendCodeButton(), Qt::LeftButton);
    // Busy is checked straight after the click, before the event loop runs again and an answer can
    // arrive.
    EXPECT_TRUE(d->sendCodeButton()->busy());
    EXPECT_TRUE(d->codeField()->editor()->hasFocus());  // the code is typed next
    ASSERT_TRUE(waitUntil([&] { return !d->controller().sendingCode(); }));
    EXPECT_TRUE(d->codeField()->editor()->hasFocus());
    const auto sent = mock.requestsTo("/api/v1/passport/comm/sendEmailVerify");
    ASSERT_EQ(sent.size(), 1);
    // The padding and capitals typed above are gone from the address the backend received.
    EXPECT_EQ(bodyOf(sent[0]).value("email").toString(), QStringLiteral("new@mail.example"));
    EXPECT_EQ(d->shownStatus()->text(), t("验证码已发送，请查收邮箱", "Code sent. Check your email."));
    EXPECT_EQ(d->controller().statusTone(), StatusTone::info);
    // Three seconds into the cooldown the button is still off. These seconds count towards the sum
    // at the end of the test.
    state.clock.advance(3000);
    EXPECT_FALSE(d->sendCodeButton()->isEnabled());
    shot("register-code-sent");

    QTest::keyClicks(d->codeField()->editor(), QStringLiteral("24a68-10"));  // digits only
    EXPECT_EQ(d->codeField()->text(), QStringLiteral("246810"));
    // A whole invite link is pasted into the field. The request below carries abc123, so the code
    // is cut out of the link and put in lower case.
    type(d->inviteField(), QStringLiteral("https://www.site.example/invite/ABC123"));
    type(d->passwordField(), QStringLiteral("pass5678"));
    type(d->confirmField(), QStringLiteral("pass5679"));
    // The passwords differ in the last character, and the mismatch shows at once, without waiting
    // for the backend.
    QTest::mouseClick(d->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(d->shownStatus()->text(), t("两次密码不一致", "Passwords do not match"));
    type(d->confirmField(), QStringLiteral("pass5678"));
    QTest::keyClick(d->confirmField()->editor(), Qt::Key_Return);  // the last field's Return submits
    EXPECT_TRUE(d->confirmButton()->busy());
    // The dialog closes by itself after success, and registration leaves the new account signed
    // in, unlike a password reset.
    ASSERT_TRUE(waitUntil([&] { return dialog<RegisterDialog>() == nullptr; }));
    EXPECT_TRUE(notifier.state().signedIn);
    EXPECT_EQ(notifier.state().email, std::optional<QString>("new@mail.example"));
    const auto reg = mock.requestsTo("/api/v1/passport/auth/register");
    // One request in all, so the attempt with differing passwords never reached the service.
    ASSERT_EQ(reg.size(), 1);
    const QJsonObject body = bodyOf(reg[0]);
    EXPECT_EQ(body.value("email").toString(), QStringLiteral("new@mail.example"));
    EXPECT_EQ(body.value("email_code").toString(), QStringLiteral("246810"));
    EXPECT_EQ(body.value("invite_code").toString(), QStringLiteral("abc123"));
    EXPECT_EQ(body.value("password").toString(), QStringLiteral("pass5678"));

    // Opened again 20 s after the code went out: 40 s are left, also after a restart.
    state.clock.advance(17000);
    registerDialogOpener(deps)(page);
    d = dialog<RegisterDialog>();
    EXPECT_EQ(d->controller().cooldownSeconds(), 40);
    EXPECT_EQ(d->sendCodeButton()->isEnabled(), false);
}

// One dialog class serves both ways in. From the login page it has an e-mail field, and from
// Change Password it shows the masked address instead.
TEST_P(AccountScreensTest, ResetPasswordFromTheLoginPageAndChangePassword) {
    auto* page = place(new QWidget);
    resetPasswordDialogOpener({state.clock, resetPortsFor(notifier), lang()})(page);
    auto* d = dialog<ResetPasswordDialog>();
    ASSERT_NE(d, nullptr);
    // The e-mail field exists because the opener passes no target, so there is no recovery address
    // to show.
    ASSERT_NE(d->emailField(), nullptr);
    EXPECT_EQ(d->title(), t("找回密码", "Reset Password"));
    shot("reset-empty");
    // The address has an at sign but no full domain, so it is refused as an e-mail and not taken
    // for an account name.
    type(d->emailField(), QStringLiteral("me@mail"));
    QTest::mouseClick(d->sendCodeButton(), Qt::LeftButton);
    EXPECT_EQ(d->status()->text(), t("邮箱格式不正确", "Invalid email format"));
    type(d->emailField(), QStringLiteral(" me@mail.example "));
    QTest::mouseClick(d->sendCodeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !d->controller().sendingCode(); }));
    // After the code went out the focus is in the code field, ready for typing.
    EXPECT_TRUE(d->codeField()->editor()->hasFocus());
    EXPECT_EQ(d->status()->text(), t("验证码已发送，请查收邮箱", "Code sent. Check your email."));
    EXPECT_EQ(d->sendCodeButton()->isEnabled(), false);
    shot("reset-code-sent");

    type(d->codeField(), QStringLiteral("11111"));  // wrong, and five digits: the service says so
    type(d->passwordField(), QStringLiteral("newpass99"));
    type(d->confirmField(), QStringLiteral("newpass99"));
    QTest::mouseClick(d->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !d->controller().submitting(); }));
    EXPECT_EQ(d->status()->text(), lang().userMessageFor("Incorrect email verification code"));
    // The failed reset also shows in the account state of the notifier, not just in the dialog.
    EXPECT_EQ(notifier.state().status, account::AccountStatus::error);
    shot("reset-error");
    // A wrong code does not end the dialog. With the right one the same form goes through, which
    // makes two requests to the forget endpoint.
    type(d->codeField(), QStringLiteral("246810"));
    QTest::mouseClick(d->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog<ResetPasswordDialog>() == nullptr; }));
    const auto forget = mock.requestsTo("/api/v1/passport/auth/forget");
    ASSERT_EQ(forget.size(), 2);
    EXPECT_EQ(bodyOf(forget[0]).value("email_code").toString(), QStringLiteral("11111"));
    EXPECT_FALSE(notifier.state().signedIn);  // a reset signs nobody in
    // Signing in with the new password shows that the reset took effect in the backend.
    auto login = notifier.login("me@mail.example", "newpass99");
    ASSERT_TRUE(waitUntil([&] { return login.done(); }));
    EXPECT_TRUE(login.result().has_value());

    // Change Password of the tab: the masked address is shown and the display id goes out.
    auto* tab = openTab();
    // The name turns to the masked address once the refresh after the login has brought it, so the
    // test waits for that before opening Change Password.
    ASSERT_TRUE(waitUntil([&] { return tab->shownName() == QStringLiteral("m***@mail.example"); }));
    QTest::mouseClick(tab->entry(t("修改密码", "Change Password")), Qt::LeftButton);
    d = dialog<ResetPasswordDialog>();
    ASSERT_NE(d, nullptr);
    // The two are exclusive: with a fixed target there is no e-mail field, and callers of
    // emailField() must expect null.
    EXPECT_EQ(d->emailField(), nullptr);
    ASSERT_NE(d->recoveryAddress(), nullptr);
    EXPECT_EQ(d->recoveryAddress()->text(), QStringLiteral("m***@mail.example"));
    EXPECT_TRUE(d->sendCodeButton()->isEnabled());  // the earlier countdown went with its dialog
    shot("reset-fixed");
    QTest::mouseClick(d->sendCodeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !d->controller().sendingCode(); }));
    const auto codes = mock.requestsTo("/api/v1/passport/comm/sendEmailVerify");
    // The mock got the display id. The masked address on screen is never usable as a recipient.
    EXPECT_EQ(bodyOf(codes.last()).value("email").toString(), QStringLiteral("alice"));
}

// Checks the tab's contents and entries, then logs out while a connection is being made and
// records the order in which session, connection and account state change.
TEST_P(AccountScreensTest, TabShowsTheAccountAndLogoutStopsAConnectionBeingMade) {
    signIn();
    // Secrets of the session: token, authorisation, cached subscription and grant link.
    foundation::SecureValues secure(state.prefs, *state.secrets);
    // Extra session secrets are planted by hand, so the empty directory at the end shows that
    // logout removes these as well as the token.
    secure.write(QStringLiteral("secure_sub_config_cache_v1"), QStringLiteral("{}"));
    secure.write(QStringLiteral("last_subscribe_grant_url"), QStringLiteral("https://x/?token=T1"));
    auto* tab = openTab();
    EXPECT_EQ(tab->shownName(), QStringLiteral("m***@mail.example"));
    EXPECT_EQ(tab->shownPlan(), QStringLiteral("Pro"));
    EXPECT_EQ(tab->shownExpiry(), foundation::formatExpiry(1900000000).value());
    shot("tab");
    {
        // Below its last card the tab shows the shell's backdrop, not a flat fill.
        const QImage with = shell::testing::saveScreenshot(host, QStringLiteral("account/tab-backdrop"));
        // The second picture is taken with the tab hidden, so it holds the bare backdrop. Equal
        // colours at one point below the cards show that the tab paints nothing there.
        tab->hide();
        const QImage without = shell::testing::saveScreenshot(host, QStringLiteral("account/tab-backdrop-bare"));
        tab->show();
        const QPoint below(200, 690);
        EXPECT_EQ(QColor(with.pixel(below)).name(), QColor(without.pixel(below)).name());
    }
    QTest::mouseClick(tab->entry(t("服务条款", "Terms of Service")), Qt::LeftButton);
    // The configured host name becomes a full https address with the path of the terms page.
    EXPECT_EQ(opened, std::vector<QString>{"https://legal.example/terms"});
    QTest::mouseClick(tab->entry(t("在线客服", "Support Chat")), Qt::LeftButton);
    EXPECT_EQ(supportOpened, 1);
    EXPECT_TRUE(tab->entry(t("退出登录", "Logout"))->tone() == kit::color(kit::AppPalette::error));

    // A refusal whose text reads like an expired session, but is no refusal: still signed in.
    script({QJsonObject{
        {"path", "/api/v1/user/getSubscribe"},
        {"status", 400},
        {"json", QJsonObject{{"status", "fail"}, {"message", "Session expired, please log in again"}}},
        {"times", 1}}});
    // The rule answers a single time with status 400. The text speaks of an expired session, but
    // the user stays signed in: sign-out must depend on the status and not on the wording.
    auto refresh = notifier.refreshAccount(true);
    ASSERT_TRUE(waitUntil([&] { return refresh.done(); }));
    EXPECT_TRUE(notifier.state().signedIn);
    EXPECT_EQ(tab->shownName(), QStringLiteral("m***@mail.example"));

    // Connecting and not connected: logout has to stop an attempt under way too, or the tunnel
    // could come up for an account that is gone.
    connection.state = {ConnectionStatus::connecting, QStringLiteral("Connecting..."), std::nullopt};
    std::vector<QString> order;
    // Notes both the account state in memory and the session on disk at the moment of the
    // disconnect.
    connection.onDisconnect = [&] {
        order.push_back(QStringLiteral("disconnect signedIn=%1 session=%2")
                            .arg(notifier.state().signedIn)
                            .arg(sessions.loadSavedSession().has_value()));
    };
    QObject::connect(&notifier, &account::AccountNotifier::stateChanged, &host,
                     [&](const account::AccountState& s) {
                         order.push_back(QStringLiteral("published signedIn=%1").arg(s.signedIn));
                     });
    QTest::mouseClick(tab->entry(t("退出登录", "Logout")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !notifier.state().signedIn; }));
    // The order logout keeps: the saved session is removed, then the connection stops while the
    // state still says signed in, and the signed-out state is published last. Exactly one state is
    // published.
    EXPECT_EQ(order, (std::vector<QString>{"disconnect signedIn=1 session=0", "published signedIn=0"}));
    EXPECT_EQ(connection.epoch, 1);
    // The device id belongs to the device and survives logout.
    EXPECT_TRUE(notifier.state().deviceId.has_value());
    // Logout also stores a flag that suppresses automatic trials, so the user is not handed a new
    // trial right after signing out.
    EXPECT_EQ(state.prefs.getBool(QStringLiteral("trial_auto_provision_suppressed_v1")),
              std::optional<bool>(true));
    // Every secret of the session is gone from the secret store.
    EXPECT_EQ(QDir(state.dir.filePath("secrets")).entryList(QDir::Files), QStringList());
}

// Covers a session that names nobody, where the tab must fall back to its placeholder texts, and
// then a refusal that ends the session.
TEST_P(AccountScreensTest, TabWithoutPlanOrExpiryAndASessionTheServiceRefused) {
    // A saved session without e-mail or display id, whose user record names nothing either.
    sessions.saveSession(account::AccountKind::account, "Bearer A", std::nullopt, std::nullopt, "T1");
    // The rule holds for one request, which is the refresh during initialisation. Its data has
    // neither name, plan nor expiry.
    script({QJsonObject{{"path", "/api/v1/user/getSubscribe"},
                        {"status", 200},
                        {"json", QJsonObject{{"status", "success"}, {"data", QJsonObject{{"u", 1}}}}},
                        {"times", 1}}});
    // A second notifier on the same services starts from the session saved above. Its clipboard is
    // always empty.
    account::AccountNotifier bare{
        service, sessions, devices, state.clock, log, accountConnectionHooks(connection), [] {
            return std::optional<QString>();
        }};
    auto init = bare.initAccount();
    ASSERT_TRUE(waitUntil([&] { return init.done(); }));
    ASSERT_TRUE(bare.state().signedIn);
    // The optional callbacks are left empty, so the tab must also build without an engine row,
    // link opener or support chat.
    auto* tab = place(new AccountTab({.clock = state.clock,
                                      .account = bare,
                                      .shell = host.context(lang()),
                                      .legalPages = LegalPages{"legal.example", ""},
                                      .openUrl = {},
                                      .engineSelector = {},
                                      .openSupportChat = {}}));
    EXPECT_EQ(tab->shownName(), t("未知", "Unknown"));
    EXPECT_EQ(tab->shownPlan(), t("未知", "Unknown"));
    EXPECT_EQ(tab->shownExpiry(), t("不限", "Unlimited"));
    shot("tab-unknown");

    // A refusal of the session (403, whatever its text) signs the user out.
    script({QJsonObject{
        {"path", "/api/v1/user/getSubscribe"}, {"status", 403}, {"json", QJsonObject{{"message", "nope"}}}}});
    // Here the text is meaningless and the status of 403 decides, the reverse of the 400 case in
    // the logout test.
    auto refresh = bare.refreshAccount(true);
    ASSERT_TRUE(waitUntil([&] { return refresh.done(); }));
    EXPECT_FALSE(bare.state().signedIn);
    // The saved session has to go as well, or the next start would bring the refused account back.
    EXPECT_FALSE(sessions.loadSavedSession().has_value());
}

// Cancelling goes through four attempts: Escape, differing passwords, a wrong password and the
// right one. The connection may stop no earlier than the third, when the form is valid.
TEST_P(AccountScreensTest, CancelAccountWhileConnectedDisconnectsFirst) {
    signIn();
    auto* tab = openTab();
    connection.state = {ConnectionStatus::connected, QStringLiteral("Connected"), std::nullopt};
    // Each entry is the number of cancel requests the backend had received when a disconnect was
    // asked for. A zero means the disconnect came first.
    std::vector<qsizetype> cancelsAtDisconnect;
    connection.onDisconnect = [&] {
        cancelsAtDisconnect.push_back(mock.requestsTo("/api/v1/user/cancelAccount").size());
    };

    // Escape closes it as Cancel does, with nothing sent.
    QTest::mouseClick(tab->entry(t("注销账号", "Cancel Account")), Qt::LeftButton);
    ASSERT_NE(dialog<CancelAccountDialog>(), nullptr);
    QTest::keyClick(dialog<CancelAccountDialog>()->emailField()->editor(), Qt::Key_Escape);
    // Checked without waiting, since dialog() skips a dialog as soon as it is closing. The turn of
    // the event loop after it lets the old one finish before another is opened.
    EXPECT_EQ(dialog<CancelAccountDialog>(), nullptr);
    QTest::qWait(0);

    QTest::mouseClick(tab->entry(t("注销账号", "Cancel Account")), Qt::LeftButton);
    auto* d = dialog<CancelAccountDialog>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->title(), t("注销账号", "Cancel Account"));
    EXPECT_TRUE(d->warning()->isVisible());
    shot("cancel-empty");
    type(d->emailField(), QStringLiteral("me@mail.example"));
    type(d->passwordField(), QStringLiteral("pass1234"));
    type(d->confirmField(), QStringLiteral("pass12345"));
    QTest::mouseClick(d->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(d->error()->text(), t("两次密码不一致", "Passwords do not match"));
    // A form that fails its own checks must leave the connection alone.
    EXPECT_TRUE(cancelsAtDisconnect.empty());
    shot("cancel-mismatch");

    // The passwords match but are wrong, so this attempt passes the form and is refused by the
    // service.
    type(d->passwordField(), QStringLiteral("wrongpass1"));
    type(d->confirmField(), QStringLiteral("wrongpass1"));
    QTest::mouseClick(d->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(d->confirmButton()->busy());
    ASSERT_TRUE(waitUntil([&] { return !d->controller().submitting(); }));
    EXPECT_EQ(cancelsAtDisconnect, std::vector<qsizetype>{0});  // stopped before the request went out
    EXPECT_EQ(d->error()->text(), lang().userMessageFor("Incorrect email or password"));
    EXPECT_TRUE(notifier.state().signedIn);
    // The disconnect is not undone when the service refuses: the user remains signed in but has to
    // connect again.
    EXPECT_EQ(connection.state.status, ConnectionStatus::disconnected);
    shot("cancel-refused");

    type(d->passwordField(), QStringLiteral("pass1234"));
    type(d->confirmField(), QStringLiteral("pass1234"));
    QTest::mouseClick(d->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog<CancelAccountDialog>() == nullptr; }));
    EXPECT_FALSE(notifier.state().signedIn);
    EXPECT_EQ(notifier.state().message, QStringLiteral("Account canceled"));  // the system locale's
    // The toast belongs to the window and outlives the dialog. Its text follows the language of
    // the app.
    EXPECT_EQ(host.snack->message(), t("账号已注销", "Account canceled"));
    shot("cancel-done");
    const auto sent = mock.requestsTo("/api/v1/user/cancelAccount");
    // Two requests, the refused and the accepted one. Escape and the mismatch sent nothing.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].value("headers").toObject().value("authorization").toString(),
              QStringLiteral("Bearer A"));
    // The toast is gone after two seconds on the manual clock.
    state.clock.advance(2000);
    EXPECT_TRUE(host.snack->message().isEmpty());
}

// Takes the card through loading, failure and success. The code is answered by hand so that each
// phase holds still for a screenshot, while the reward comes from the mock.
TEST_P(AccountScreensTest, InviteCardStates) {
    signIn();
    // The invite code comes through the card's source; the test answers it.
    std::vector<std::function<void(account::AccountResult<std::optional<QString>>)>> asks;
    // The first entry supplies the invite code and the second the reward configuration, which goes
    // through the real service.
    InviteCodeSource source{
        [&]() -> foundation::Task<account::AccountResult<std::optional<QString>>> {
            // The list is passed as a parameter so that its pointer lives in the coroutine frame.
            // A capture would be lost with the temporary lambda while the task is still suspended.
            return
                [](decltype(asks)* asks) -> foundation::Task<account::AccountResult<std::optional<QString>>> {
                    foundation::Callback<account::AccountResult<std::optional<QString>>> answer(
                        [asks](auto resolve) { asks->push_back(std::move(resolve)); });
                    co_return co_await answer;
                }(&asks);
        },
        [this] { return service.fetchInviteConfig(); }};
    InviteCardModel model(source);
    // The account is already signed in, so watching asks for the code at once. That is why one
    // request is expected before anything else happens.
    model.watch(notifier);
    std::vector<QString> copied;
    auto* page = place(new QWidget);
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(16, 16, 16, 16);
    auto* card = new InviteCard({model, host.context(lang()), QStringLiteral("https://www.site.example/"),
                                 [&](const QString& s) { copied.push_back(s); }},
                                page);
    v->addWidget(card);
    v->addStretch(1);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_FALSE(card->copyButton()->isEnabled());
    // The default of 168 hours is shown while the configuration is on its way, and 36 replaces it
    // once the mock has answered.
    EXPECT_EQ(card->rewardText()->text(), inviteRewardText(lang(), 168));
    shot("invite-loading");

    ASSERT_TRUE(waitUntil([&] { return model.rewardPhase() == InvitePhase::ready; }));
    EXPECT_EQ(card->rewardText()->text(), inviteRewardText(lang(), 36));
    // The code fails although the reward is ready: the two load independently, and without a valid
    // code there is nothing to copy.
    asks.back()(std::unexpected(account::AccountError{account::AccountError::Kind::request, "boom"}));
    EXPECT_FALSE(card->copyButton()->isEnabled());
    shot("invite-failed");

    // The account is the same, but after a failure the next state it publishes counts as a reason
    // to ask again. After a success it would not.
    auto refresh = notifier.refreshAccount(true);  // a later account state asks again
    ASSERT_TRUE(waitUntil([&] { return refresh.done(); }));
    ASSERT_EQ(asks.size(), 2u);
    asks.back()(std::optional<QString>("abc123"));
    EXPECT_TRUE(card->copyButton()->isEnabled());
    QTest::mouseClick(card->copyButton(), Qt::LeftButton);
    // What is copied is the full link with the code as its query value, not the code alone.
    EXPECT_EQ(copied, std::vector<QString>{"https://www.site.example/?invite_code=abc123"});
    EXPECT_EQ(host.snack->message(), t("邀请链接已复制", "Invite link copied"));
    shot("invite-copied");
}

// Runs each test of the fixture once per language and names the runs en and zh, like the suffixes
// of the screenshots.
INSTANTIATE_TEST_SUITE_P(Languages, AccountScreensTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "zh" : "en"; });

}  // namespace
}  // namespace brenlow::shell::screens
