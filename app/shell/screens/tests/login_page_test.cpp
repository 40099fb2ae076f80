/*
 * Drives the real login page with mouse and keyboard against an account service that talks to a
 * mock backend, with a fake connection in place of the tunnel. The fixture wires preferences,
 * sessions, device id, service and notifier, and builds the page on demand in English or Chinese.
 * A test opens the page, lets the account initialize, moves the fake clock past the start-up
 * indicator, acts, and then reads widgets, notifier state and recorded requests. The account state
 * outlives a page, so tests that rebuild the page for each language carry it from one round into
 * the next.
 */
#include "shell/screens/login/login_page.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTest>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "account/api_endpoint_set.hpp"
#include "account/device_id.hpp"
#include "account/panel_request.hpp"
#include "fake_controller.hpp"
#include "screenshot.hpp"
#include "shell/chrome/crossfade.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/error_banner.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/screens/link_button.hpp"
#include "shell/screens/login/login_widgets.hpp"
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
const account::AccountDomains kDomains{QStringLiteral("trial.example"), QStringLiteral("u.example"),
                                       QStringLiteral("g.example")};

// Answers each command with code 1 and empty output, so no command runs on the host machine.
class NoMachineId : public platform::CommandRunner {
  public:
    tessel::Result<platform::CommandOutput> run(const std::string&, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        return platform::CommandOutput{1, {}, {}};
    }
};

// The connection as the test sets it; disconnect ends the tunnel at once.
class FakeConnection : public ConnectionPort {
  public:
    ConnectionState connectionState() const override { return state; }
    // Only counts and leaves the state alone. Tests move it on with set, which lets them hold the
    // page in connecting for as long as they need.
    foundation::Task<void> connect() override {
        ++connects;
        return foundation::Task<void>::ready();
    }
    // The state changes before the task is returned, so the watchers have already run when the
    // caller gets it.
    foundation::Task<void> disconnect() override {
        ++disconnects;
        set({ConnectionStatus::disconnected, {}, std::nullopt});
        return foundation::Task<void>::ready();
    }
    void watch(QObject* receiver, std::function<void()> onChange) override {
        watchers.emplace_back(receiver, std::move(onChange));
    }
    void set(ConnectionState next) {
        // Stored before the watchers run, so a callback that reads connectionState sees the new
        // value.
        state = std::move(next);
        for (auto& [r, fn] : watchers)
            if (r) fn();
    }
    ConnectionState state;
    int connects = 0;
    int disconnects = 0;
    // QPointer turns null when its receiver is destroyed, so set skips the callbacks of deleted
    // pages. Their entries stay in the list.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> watchers;
};

// Members are built in the order they stand: the environment names the mock's certificate and
// address before endpoints and panel exist, and the notifier comes after the service, sessions,
// devices and connection it uses. Destruction runs the other way, so host goes first and takes a
// page that is still its child with it, while the services are alive.
class LoginPageTest : public ::testing::Test {
  protected:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    account::ApiEndpointSet endpoints{state.prefs, state.clock};
    foundation::LogService& log = foundation::LogService::instance();
    account::PanelService panel{state.prefs, endpoints, log, {}, mock.httpsBase(0)};
    account::SessionStore sessions{state.prefs, *state.secrets, kDomains};
    NoMachineId reg;
    account::DeviceIdService devices{state.prefs, log, reg};
    account::AccountService service{panel, sessions, devices, state.clock, log, account::getSender()};
    FakeConnection connection;
    account::AccountNotifier notifier{
        service,
        sessions,
        devices,
        state.clock,
        log,
        account::ConnectionHooks{[this] { return connection.state.status == ConnectionStatus::connected; },
                                 [this] { return connection.disconnect(); }},
        [] { return std::optional<QString>(); }};
    TestHost host{state.clock};
    int registerOpened = 0;
    int resetOpened = 0;
    // Owned by host as its parent. Tests that delete it by hand leave this pointer dangling until
    // the next open sets it again.
    LoginPage* page = nullptr;

    void SetUp() override {
        // The spaces around the password belong to it, so a login that trimmed them would not send
        // this password. The expiry, 1900000000, is in seconds; one test moves the wall clock past
        // it.
        mock.script(QJsonObject{
            {"accounts",
             QJsonObject{{"Bearer A", QJsonObject{{"token", "T1"},
                                                  {"email", "me@mail.example"},
                                                  {"password", " pass 1234 "},
                                                  {"user", QJsonObject{{"u", 10},
                                                                       {"d", 5},
                                                                       {"transfer_enable", 100},
                                                                       {"expired_at", 1900000000}}}}}}}});
    }
    // Requests are settled here because the members they use still exist; after this the fixture
    // is destroyed.
    void TearDown() override { EXPECT_TRUE(brenlow::testing::settleApiRequests()); }
    // Pass an account only to replace the fixture's notifier. A widget holds one layout at a time,
    // so before a second open the old page and the old layout must both be gone.
    void open(AppLanguage lang, account::AccountNotifier* account = nullptr) {
        page = new LoginPage(
            {.clock = state.clock,
             .account = account ? *account : notifier,
             .connection = connection,
             .language = lang,
             .openRegisterDialog = [this](QWidget*) { ++registerOpened; },
             .openResetPasswordDialog = [this](QWidget*) { ++resetOpened; },
             .showSnack = [this](const QString& m, qint64 ms) { host.snack->showMessage(m, ms); }},
            &host);
        auto* v = new QVBoxLayout(&host);
        v->setContentsMargins(16, 48, 16, 16);
        v->addWidget(page);
        // The page was created after the snack bar, which has to be raised to stay visible above
        // it.
        host.snack->raise();
        host.show();
    }
    // Account ready, the start-up indicator's minimum time over.
    void ready() {
        // Initialization needs the event loop, hence the wait, while the indicator's minimum time
        // runs on the fake clock and passes with advance. A failed ASSERT in here leaves this
        // helper only; the test itself goes on.
        auto init = notifier.initAccount();
        ASSERT_TRUE(waitUntil([&] { return init.done(); }));
        state.clock.advance(700);
        ASSERT_FALSE(page->busyShown());
    }
    void shot(const QString& name, AppLanguage lang) {
        // Real time rather than the fake clock, because the fade is a Qt animation lasting 300 ms.
        QTest::qWait(340);  // past the cross-fade
        shell::testing::saveScreenshot(
            host, QStringLiteral("screens/login-%1-%2").arg(name, lang.chinese ? "zh" : "en"));
    }
    // Replaces the text: key clicks insert into what is there, so anything left by an earlier step
    // is cleared first. The field's editor must be a QLineEdit.
    void type(kit::FormTextField* field, const QString& text) {
        auto* edit = static_cast<QLineEdit*>(field->editor());
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    // Counts over the whole test, so a test with several logins compares with an earlier count.
    qsizetype loginRequests() const { return mock.requestsTo("/api/v1/passport/auth/login").size(); }
};

TEST_F(LoginPageTest, SignInWithTheKeyboard) {
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang);
        // The notifier is shared by both rounds, so the indicator is expected in the first and no
        // longer in the second, where the account is already initialized.
        EXPECT_EQ(page->busyShown(), !notifier.state().initialized);
        if (page->busyShown()) shot("starting", lang);
        ready();
        EXPECT_EQ(page->content(), LoginContent::manualLogin);
        shot("card", lang);
        delete page;
        // Deleting the page leaves the host's layout behind. deleteLater waits for the event loop,
        // so the qWait has to follow before open can install a new layout.
        host.layout()->deleteLater();
        QTest::qWait(0);
    }

    // Before the account state is ready: only the start-up indicator, in either language.
    account::AccountNotifier fresh{
        service, sessions, devices, state.clock, log, {}, [] { return std::optional<QString>(); }};
    // This notifier was never initialized, so its page stays busy although the shared one has been
    // ready since the loop above.
    open(kZh, &fresh);
    EXPECT_TRUE(page->busyShown());
    shot("starting", kZh);
    delete page;
    host.layout()->deleteLater();
    QTest::qWait(0);

    open(kEn);
    ready();
    EXPECT_TRUE(page->emailField()->editor()->hasFocus());
    QTest::keyClicks(page->emailField()->editor(), QStringLiteral("  me@mail.example "));
    QTest::keyClick(page->emailField()->editor(), Qt::Key_Return);  // on to the password
    EXPECT_TRUE(page->passwordField()->editor()->hasFocus());
    QTest::keyClicks(page->passwordField()->editor(), QStringLiteral(" pass 1234 "));
    // Return in the last field submits. The answer can arrive only through the event loop, so the
    // busy state can be checked before the wait.
    QTest::keyClick(page->passwordField()->editor(), Qt::Key_Return);
    EXPECT_TRUE(page->form().submitting());
    EXPECT_TRUE(page->loginButton()->busy());
    ASSERT_TRUE(waitUntil([&] { return !page->form().submitting(); }));
    EXPECT_TRUE(notifier.state().signedIn);
    EXPECT_EQ(host.snack->message(), QStringLiteral("Success"));
    // Asserted rather than expected, because first() below needs a recorded request.
    ASSERT_EQ(loginRequests(), 1);
    const QJsonObject body =
        QJsonDocument::fromJson(
            mock.requestsTo("/api/v1/passport/auth/login").first().value("body").toString().toUtf8())
            .object();
    // The email was typed with spaces around it and arrives trimmed; the password keeps both of
    // its spaces.
    EXPECT_EQ(body.value("email").toString(), QStringLiteral("me@mail.example"));
    EXPECT_EQ(body.value("password").toString(), QStringLiteral(" pass 1234 "));
    // Signed in: the page offers Connect (inside the shell, the tabs take over).
    EXPECT_EQ(page->content(), LoginContent::login);
}

TEST_F(LoginPageTest, FormErrorsAndAFailedLogin) {
    const auto reopen = [&](AppLanguage lang) {
        // On the first call page is null and there is nothing to take down.
        if (page) {
            delete page;
            host.layout()->deleteLater();
            QTest::qWait(0);
        }
        open(lang);
    };
    for (const AppLanguage lang : {kEn, kZh}) {
        reopen(lang);
        // Initialization happens in the first round only; in the second the clock alone has to
        // move for the new page's indicator.
        if (!notifier.state().initialized) ready();
        state.clock.advance(700);
        // Spaces count as an empty email. The password is filled in, so the message can only come
        // from the email check.
        type(page->emailField(), QStringLiteral("    "));
        type(page->passwordField(), QStringLiteral("whatever"));
        QTest::mouseClick(page->loginButton(), Qt::LeftButton);
        EXPECT_EQ(page->notice()->text(),
                  lang.pick(QStringLiteral("请输入邮箱"), QStringLiteral("Email is required")));
        EXPECT_TRUE(page->emailField()->editor()->hasFocus());
        shot("email-required", lang);
        type(page->emailField(), QStringLiteral("me@mail.example"));
        type(page->passwordField(), QStringLiteral("   "));
        QTest::keyClick(page->passwordField()->editor(), Qt::Key_Return);
        EXPECT_EQ(page->notice()->text(),
                  lang.pick(QStringLiteral("请输入密码"), QStringLiteral("Password is required")));
        EXPECT_TRUE(page->passwordField()->editor()->hasFocus());
        QTest::mouseClick(page->registerButton(), Qt::LeftButton);
        QTest::mouseClick(page->forgotButton(), Qt::LeftButton);
    }
    // None of the four refused submits reached the backend. The dialog counts below are one for
    // each language.
    EXPECT_EQ(loginRequests(), 0);
    EXPECT_EQ(registerOpened, 2);
    EXPECT_EQ(resetOpened, 2);

    for (const AppLanguage lang : {kEn, kZh}) {
        reopen(lang);
        state.clock.advance(700);
        // The mock still holds the requests of earlier rounds, so each round looks for exactly one
        // more.
        const auto before = loginRequests();
        // Pressed twice quickly: one request; the account's own error text is what the card shows.
        type(page->emailField(), QStringLiteral("me@mail.example"));
        type(page->passwordField(), QStringLiteral("wrong"));
        QTest::mouseClick(page->loginButton(), Qt::LeftButton);
        EXPECT_TRUE(page->loginButton()->busy());
        QTest::mouseClick(page->loginButton(), Qt::LeftButton);
        // Goes past the button, so the form itself has to refuse a second request, not just the
        // busy button.
        page->submitLogin();
        // Saved directly, because shot first waits 340 ms and the request could finish in that
        // time.
        shell::testing::saveScreenshot(
            host, QStringLiteral("screens/login-submitting-") + (lang.chinese ? "zh" : "en"));
        ASSERT_TRUE(waitUntil([&] { return !page->form().submitting(); }));
        EXPECT_EQ(loginRequests(), before + 1);
        // The error is dereferenced two lines below, so the test must stop here if there is none.
        ASSERT_TRUE(notifier.state().error.has_value());
        EXPECT_FALSE(notifier.state().signedIn);
        EXPECT_EQ(page->notice()->text(), notifier.state().error->trimmed());
        EXPECT_TRUE(page->notice()->isVisible());
        shot("failed", lang);
    }
}

TEST_F(LoginPageTest, ConnectedWhileSignedOutThenDisconnect) {
    for (const AppLanguage lang : {kEn, kZh}) {
        // Set before the page exists, so the page has to read the state when it is built and not
        // just follow changes.
        connection.set({ConnectionStatus::connected, QStringLiteral("Connected"), std::nullopt});
        open(lang);
        ready();
        // Nobody is signed in, yet the running connection goes before the login card, so it can
        // still be ended.
        EXPECT_EQ(page->content(), LoginContent::connected);
        EXPECT_TRUE(page->pulseRunning());
        EXPECT_EQ(page->disconnectButton()->shownText(),
                  lang.pick(QStringLiteral("断开连接"), QStringLiteral("Disconnect")));
        EXPECT_TRUE(page->disconnectButton()->isEnabled());
        // Lets the pulse run in real time; whatever point it has reached must lie within 0.6 and
        // 1.0.
        QTest::qWait(300);
        EXPECT_GE(page->pulseDot()->pulse(), 0.6);
        EXPECT_LE(page->pulseDot()->pulse(), 1.0);
        shot("connected", lang);
        QTest::mouseClick(page->disconnectButton(), Qt::LeftButton);
        // The count adds up over both rounds: 1 after English, 2 after Chinese.
        EXPECT_EQ(connection.disconnects, lang.chinese ? 2 : 1);
        // The fake tells the page inside the click, so the content has already changed. With the
        // tunnel gone and nobody signed in, the login card is what remains.
        EXPECT_EQ(page->content(), LoginContent::manualLogin);
        {
            // A cross-fade of 300 ms: the card fades in while the banner's picture fades out.
            QWidget* card = page->emailField()->window() == page->window() ? page->emailField() : nullptr;
            while (card && !dynamic_cast<chrome::FadeScaleEffect*>(card->graphicsEffect())) card = card->parentWidget();
            // The walk goes up from the email field to the first widget that carries the fade
            // effect, and ends at null if none does.
            ASSERT_NE(card, nullptr) << "the card has no fade";
            const auto* fade = static_cast<chrome::FadeScaleEffect*>(card->graphicsEffect());
            // Looks at direct children only, so an animation of the same name deeper inside the
            // card is not taken for this one.
            auto* run = card->findChild<QVariantAnimation*>(QStringLiteral("cross-fade"), Qt::FindDirectChildrenOnly);
            ASSERT_NE(run, nullptr);
            EXPECT_EQ(run->duration(), 300);
            // Setting the time by hand keeps the check free of real timing: 150 of 300 ms gives an
            // opacity of 0.5. The scale stays at 1.0, so this fade does not resize the card.
            run->setCurrentTime(150);  // half way, linearly
            EXPECT_NEAR(fade->opacity(), 0.5, 1e-6);
            EXPECT_DOUBLE_EQ(fade->scale(), 1.0);
            shot("card-cross-fade", lang);  // waits past the fade
            // The effect is taken off when the fade ends, so the fade pointer must not be used
            // after the shot.
            EXPECT_EQ(card->graphicsEffect(), nullptr);
        }
        EXPECT_FALSE(page->pulseRunning());

        // A failed connection shows its banner under the card.
        connection.set(ConnectionState::failed(
            QStringLiteral("Connection failed"),
            QStringLiteral("startCore timed out after 30s — core did not signal ready")));
        EXPECT_TRUE(page->cardErrorBanner()->isVisible());
        shot("card-error", lang);
        connection.set({});
        delete page;
        host.layout()->deleteLater();
        QTest::qWait(0);
    }
}

TEST_F(LoginPageTest, ConnectPanelStates) {
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang);
        ready();
        // The first round signs in; the second finds the shared notifier still signed in.
        if (!notifier.state().signedIn) {
            auto in = notifier.login(QStringLiteral("me@mail.example"), QStringLiteral(" pass 1234 "));
            ASSERT_TRUE(waitUntil([&] { return in.done(); }));
        }
        ASSERT_EQ(page->content(), LoginContent::login);
        EXPECT_FALSE(page->connectButton()->busy());
        shot("connect", lang);
        // The count runs on through both rounds, so each one compares with its own start.
        const int before = connection.connects;
        QTest::mouseClick(page->connectButton(), Qt::LeftButton);
        EXPECT_EQ(connection.connects, before + 1);

        const QString starting =
            lang.pick(QStringLiteral("正在启动核心…"), QStringLiteral("Starting core..."));
        connection.set({ConnectionStatus::connecting, starting, std::nullopt});
        EXPECT_TRUE(page->connectButton()->busy());
        EXPECT_FALSE(page->connectButton()->isEnabled());
        EXPECT_EQ(page->connectButton()->shownText(), starting);
        EXPECT_TRUE(page->connectButton()->spinning());
        shot("connecting", lang);
        // The button is disabled while connecting, so this click must not start a second
        // connection.
        QTest::mouseClick(page->connectButton(), Qt::LeftButton);
        EXPECT_EQ(connection.connects, before + 1);

        connection.set(ConnectionState::failed(QStringLiteral("Connection failed"),
                                               QStringLiteral("HTTP 401 unauthorized")));
        EXPECT_FALSE(page->connectButton()->spinning());
        EXPECT_TRUE(page->panelErrorBanner()->isVisible());
        shot("connect-error", lang);

        // An expired subscription: Connect starts nothing.
        state.clock.setWallMs(1'900'000'001'000);
        // The wall clock now stands at 1'900'000'001'000 ms, one second past the account's expiry
        // of 1'900'000'000 s. The connection is in error, not connecting, so it is the expiry that
        // stops this click.
        QTest::mouseClick(page->connectButton(), Qt::LeftButton);
        EXPECT_EQ(connection.connects, before + 1);
        // Back before the expiry, or the next round's first Connect would be refused too.
        state.clock.setWallMs(1'700'000'000'000);
        connection.set({});
        delete page;
        host.layout()->deleteLater();
        QTest::qWait(0);
    }
}

// The adapter over a controller: the page follows its signal, and Connect reaches it unforced.
TEST_F(LoginPageTest, FollowsAControllerThroughTheAdapter) {
    FakeController controller;
    ControllerConnectionPort<FakeController> port(controller);
    // The dialog and snack bar hooks are left out, so this test signs in through the notifier and
    // stays away from the buttons that need them.
    page = new LoginPage({.clock = state.clock, .account = notifier, .connection = port, .language = kEn},
                         &host);
    // No layout holds the page here, so it gets its size by hand.
    page->resize(388, 656);
    page->show();
    auto in = notifier.login(QStringLiteral("me@mail.example"), QStringLiteral(" pass 1234 "));
    ASSERT_TRUE(waitUntil([&] { return in.done(); }));
    state.clock.advance(700);
    ASSERT_EQ(page->content(), LoginContent::login);
    page->onConnectPressed();
    EXPECT_FALSE(controller.forced);
    // The controller emits its signal inside connect, so the page has switched before
    // onConnectPressed returns and no wait is needed.
    EXPECT_EQ(page->content(), LoginContent::connected);
    EXPECT_TRUE(page->pulseRunning());
    page->onDisconnectPressed();
    EXPECT_EQ(page->content(), LoginContent::login);
    EXPECT_FALSE(page->pulseRunning());
    // The port and controller are locals that end before host does, so the page has to be deleted
    // here while both still exist.
    delete page;
    controller.set({});  // a page that is gone is no longer called
}

}  // namespace
}  // namespace brenlow::shell::screens
