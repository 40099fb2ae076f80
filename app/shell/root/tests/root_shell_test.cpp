/*
 * Drives a RootShell in a live Qt event loop against fakes and checks what it shows and passes on
 * at each change. Two kinds of time run: the ManualClock, which a test advances for the 700 ms
 * gates, and real time, which QTest waits out for painting, fades and the glow. A test sets the
 * fakes, calls open(), then changes the fakes and reads the shell. The second fixture puts the
 * real account notifier and login page behind the same deps. A language loop opens a new shell
 * each round over the same fixture, so counters carry over.
 */
#include "shell/root/root_shell.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "account/account_notifier.hpp"
#include "account/api_endpoint_set.hpp"
#include "account/device_id.hpp"
#include "account/panel_request.hpp"
#include "screenshot.hpp"
#include "shell/chrome/chrome_widgets.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/text_block.hpp"
#include "shell/kit/text_style.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/screens/login/login_page.hpp"
#include "shell/screens/privacy/privacy_notice_dialog.hpp"
#include "shell/tray/tray_controller.hpp"
#include "shell_fakes.hpp"
#include "testing/backend_env.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::root {
namespace {

using account::AccountState;
using foundation::AppLanguage;
using foundation::ConnectionStatus;
using foundation::ManualClock;
using foundation::Task;
using shell::testing::FakeAccount;
using shell::testing::FakeConnection;
using shell::testing::FakeTrayIcon;
using shell::testing::FakeWindow;

// The flag is `chinese`: false picks the English texts, true the Chinese ones.
const AppLanguage kEn{false};
const AppLanguage kZh{true};
QString langTag(AppLanguage l) { return l.chinese ? QStringLiteral("zh") : QStringLiteral("en"); }

// Stands in for a tab of another screen: its name, centred.
class PlaceholderTab : public QWidget {
  public:
    PlaceholderTab(QString name, QWidget* parent) : QWidget(parent), name_(std::move(name)) {}

  protected:
    // The text band is 40 high and starts 90 above the middle: in a tab 720 high it spans y 270 to
    // 310.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        kit::TextBlock t{name_, kit::textStyle(20, 600), 1, Qt::AlignHCenter};
        t.paint(p, QRectF(0, height() / 2.0 - 90, width(), 40), kit::color(kit::AppPalette::textSecondary));
    }

  private:
    QString name_;
};

// The host is declared after the fakes and so destroyed before them. The shell inside it has a
// pointer to the tray and hooks that capture the fixture, so keep that order.
class RootShellTest : public ::testing::Test {
  protected:
    ManualClock clock;
    foundation::LogService log{clock, [](const QString&) {}, {}};
    FakeConnection connection;
    FakeAccount account;
    FakeWindow window;
    FakeTrayIcon icon;
    tray::RenderPause frames{{}};
    // Takes the clock, log, window, icon and frames declared above, which must therefore be
    // constructed first.
    tray::TrayController tray{tray::TrayController::Deps{
        .clock = clock, .log = log, .window = window, .icon = icon, .frames = frames, .iconPath = {}, .quit = {}}};
    // Owns the shell through Qt's parent link. The plain `shell` pointer dangles once the host is
    // reset, until the next open().
    std::unique_ptr<QWidget> host;
    RootShell* shell = nullptr;
    // Builds per tab index: 0 connect, 1 plan, 2 account. open() does not reset them, so a second
    // round in one test counts on from the first.
    int tabsBuilt[3] = {};
    int loginsBuilt = 0;
    int privacyAsked = 0;
    bool privacyMounted = false;
    // Overwritten by each tab build, so its goToPlan comes from the tab built last.
    TabArgs lastArgs;

    // `name` is captured as a bare pointer, so pass a string literal. In Chinese "PLAN" is drawn
    // as "PLAN 页", which tells the language rounds apart in the pictures.
    TabFactory tab(int i, const char* name) {
        return [this, i, name](QWidget* parent, const TabArgs& args) -> QWidget* {
            ++tabsBuilt[i];
            lastArgs = args;
            return new PlaceholderTab(args.language.chinese ? QStringLiteral("%1 页").arg(name) : QString(name), parent);
        };
    }
    // Without `accountPort` the fake account is used. The update check and the stale proxy cleanup
    // stay empty, so these tests also show that start-up gets through without them.
    RootShellDeps deps(AppLanguage lang, AccountPort* accountPort = nullptr) {
        return RootShellDeps{
            .clock = clock,
            .log = log,
            .connection = connection,
            .account = accountPort ? *accountPort : account,
            .language = lang,
            .tray = &tray,
            .loginPage = [this](QWidget* parent, const TabArgs&) -> QWidget* {
                ++loginsBuilt;
                return new PlaceholderTab(QStringLiteral("login"), parent);
            },
            .connectTab = tab(0, "CONNECT"),
            .planTab = tab(1, "PLAN"),
            .accountTab = tab(2, "ACCOUNT"),
            .watchNodeList = {},
            .startUpdateCheck = {},
            .cleanupStaleProxy = {},
            .ensurePrivacyNoticeAccepted = [this](screens::ShellContext c) {
                // Samples mounted() during the call, then answers with a task that is already
                // complete, so the notice never holds up the start-up.
                ++privacyAsked;
                privacyMounted = c.mounted();
                return Task<std::expected<bool, QString>>::ready(true);
            },
        };
    }
    // The new host exists before the assignment destroys the old one and the shell in it. On
    // return the start-up task is valid but may still be running, so a test that needs its result
    // checks done().
    void open(AppLanguage lang, std::optional<RootShellDeps> d = std::nullopt) {
        shell = nullptr;
        host = std::make_unique<QWidget>();
        host->resize(420, 720);
        auto* v = new QVBoxLayout(host.get());
        v->setContentsMargins(0, 0, 0, 0);
        shell = new RootShell(d ? std::move(*d) : deps(lang), host.get());
        v->addWidget(shell);
        host->show();
        // The start-up sequence runs once the first frame is out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startup().valid(); }, 5000));
    }
    // Waits in real time, so the ManualClock stands still and no 700 ms gate moves. "login" with
    // kZh is saved as shell/root-login-zh.
    void shot(const QString& name, AppLanguage lang) {
        QTest::qWait(720);  // past the cross-fades and the glow's 600 ms
        shell::testing::saveScreenshot(*host, QStringLiteral("shell/root-%1-%2").arg(name, langTag(lang)));
    }
    // False for a tab that does not exist as well as for a hidden one. isVisible() also needs the
    // parents to be shown.
    bool tabVisible(int i) const { return shell->tab(i) && shell->tab(i)->isVisible(); }
};

// Follows one shell through indicator, login, tabs and back to the indicator, changing the account
// state and the clock alone.
TEST_F(RootShellTest, StartUpIndicatorForAtLeast700msThenLoginOrTabs) {
    open(kEn);
    EXPECT_TRUE(shell->showingIndicator());
    EXPECT_FALSE(shell->titleBar()->isVisible());  // nothing of the shell but the indicator
    shot("startup", kEn);

    // The start-up sequence ran after the first frame: notice over a mounted shell, then account.
    ASSERT_TRUE(shell->startup().valid());
    ASSERT_TRUE(shell->startup().done());
    EXPECT_EQ(shell->startup().result(), StartupOutcome::accountInitialised);
    EXPECT_EQ(privacyAsked, 1);
    EXPECT_TRUE(privacyMounted);
    EXPECT_EQ(account.inits, 1);
    EXPECT_TRUE(tray.initialized());

    // The account is ready after 100 ms, yet the indicator stays: 100 + 599 = 699 ms is still
    // short, and the next millisecond makes 700. The real wait in shot() does not count.
    clock.advance(100);
    account.set(FakeAccount::ready(false));
    EXPECT_TRUE(shell->showingIndicator());
    clock.advance(599);
    EXPECT_TRUE(shell->showingIndicator());
    clock.advance(1);
    EXPECT_FALSE(shell->showingIndicator());
    EXPECT_EQ(shell->content(), RootShell::Content::login);
    EXPECT_TRUE(shell->titleBar()->isVisible());
    EXPECT_EQ(loginsBuilt, 1);
    // The login must not build tabs behind itself.
    EXPECT_EQ(tabsBuilt[0], 0);

    // A signed-in trial still needs the login; a regular account gets the tabs, built once.
    account.set(FakeAccount::ready(true, account::AccountKind::trial));
    EXPECT_EQ(shell->content(), RootShell::Content::login);
    account.set(FakeAccount::ready(true));
    EXPECT_EQ(shell->content(), RootShell::Content::tabs);
    EXPECT_EQ(shell->loginPage(), nullptr);
    QTest::qWait(0);
    EXPECT_TRUE(tabVisible(0));
    EXPECT_FALSE(tabVisible(1));
    EXPECT_TRUE(shell->bottomBar()->isVisible());
    // The same state once more must not build the tabs again, so each count stays at 1.
    account.set(FakeAccount::ready(true));
    EXPECT_EQ((std::vector<int>{tabsBuilt[0], tabsBuilt[1], tabsBuilt[2]}), (std::vector<int>{1, 1, 1}));

    // Loading again (a refresh) brings the indicator back at once.
    AccountState loading = FakeAccount::ready(true);
    loading.status = account::AccountStatus::loading;
    account.set(loading);
    // No clock step comes before this check: the gate delays the end of the indicator, not its
    // return.
    EXPECT_TRUE(shell->showingIndicator());
}

TEST_F(RootShellTest, PagesFollowTheBottomBarAndTheGoToPlanAction) {
    // Set before a shell exists, so each round starts signed in and has no login to pass.
    account.state = FakeAccount::ready(true);
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang);
        clock.advance(700);
        ASSERT_EQ(shell->content(), RootShell::Content::tabs);
        EXPECT_EQ(shell->pageIndex(), 0);
        shot("tab-connect", lang);

        chrome::BottomNavBar* bar = shell->bottomBar();
        const QRectF r = bar->barRect();
        const double item = bar->geometryNow().itemWidth;
        // Clicks the middle of the third item, in the bar's own coordinates: with items 120 wide,
        // 2.5 * 120 = 300 from the bar's left edge.
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPointF(r.left() + 2.5 * item, r.top() + 35).toPoint());
        EXPECT_EQ(shell->pageIndex(), 2);
        EXPECT_EQ(bar->index(), 2);
        EXPECT_TRUE(tabVisible(2));
        EXPECT_FALSE(tabVisible(0));
        shot("tab-account", lang);

        // Called as a tab would call it. The shell's page and the bar's index must both move, or
        // the bar would mark the wrong page.
        lastArgs.goToPlan();
        EXPECT_EQ(shell->pageIndex(), 1);
        EXPECT_EQ(bar->index(), 1);
        EXPECT_TRUE(tabVisible(1));
        shot("tab-plan", lang);
        // The tabs keep their widgets (and their state) while hidden.
        EXPECT_NE(shell->tab(0), nullptr);
        // One build per shell: the second round reads 2 because the fixture's count includes the
        // first.
        EXPECT_EQ(tabsBuilt[0], lang.chinese ? 2 : 1);
    }

    // Signing out removes the tabs; the page index stays for the next sign-in.
    QPointer<QWidget> connectTab = shell->tab(0);
    account.set(FakeAccount::ready(false));
    EXPECT_EQ(shell->content(), RootShell::Content::login);
    QTest::qWait(0);
    // Carries out pending deleteLater() calls. The QPointer turns null only when the tab is really
    // destroyed, so a tab that was merely hidden fails the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(connectTab.isNull());
    EXPECT_EQ(shell->pageIndex(), 1);
}

// One tray item has three results: signed out goes to the account page, an expired plan to the
// plan page, and a current one connects. The clock is not advanced, so the checks read the page
// index and the fakes, not what is visible.
TEST_F(RootShellTest, TrayConnectSelectsAccountOrPlanOrConnects) {
    open(kEn);
    ASSERT_TRUE(tray.initialized());
    // A baseline, since the start-up may already have shown the window.
    const int shows = window.shows;

    account.set(FakeAccount::ready(false));
    icon.onItem("connect");
    EXPECT_EQ(shell->pageIndex(), 2);
    EXPECT_EQ(connection.connects, 0);

    // Back to page 0, so that the index checked next can come from the tray action alone.
    shell->selectPage(0);
    AccountState expired = FakeAccount::ready(true);
    // expiredAt is in seconds and the clock in milliseconds: at 50000 ms this gives 50 - 1 = 49,
    // one second in the past.
    expired.expiredAt = clock.wallMs() / 1000 - 1;
    account.set(expired);
    icon.onItem("connect");
    EXPECT_EQ(shell->pageIndex(), 1);
    EXPECT_EQ(connection.connects, 0);

    shell->selectPage(0);
    AccountState current = FakeAccount::ready(true);
    current.expiredAt = 0;  // 0 never counts as expired
    account.set(current);
    icon.onItem("connect");
    EXPECT_EQ(connection.connects, 1);
    EXPECT_EQ(shell->pageIndex(), 0);
    EXPECT_EQ(window.shows, shows);  // none of these shows the window

    icon.onItem("disconnect");
    EXPECT_EQ(connection.disconnects, 1);
}

// Walks one shell through a whole connection. The glow target and the pulse change with each
// status, while the tray menu is rebuilt just when "connected" becomes true or stops being true.
TEST_F(RootShellTest, GlowFollowsTheConnectionAndTheTrayMenuItsConnectedFlips) {
    for (const AppLanguage lang : {kEn, kZh}) {
        account.state = FakeAccount::ready(true);
        // Each round starts from the default state, whatever the last one left.
        connection.state = {};
        open(lang);
        clock.advance(700);
        QTest::qWait(720);
        const QImage idle = shell::testing::saveScreenshot(*host, "shell/root-disconnected-" + langTag(lang));
        // The icon is shared by both rounds, so rebuilds are counted from here.
        const int builds = icon.menuBuilds;

        connection.set(ConnectionStatus::connecting);
        // The target jumps at once, but the level moves there in real time, so glowLevel() is read
        // after the wait in shot().
        EXPECT_DOUBLE_EQ(shell->glowTarget(), 0.1);
        EXPECT_TRUE(shell->pulseClock().running());
        EXPECT_EQ(shell->pulseClock().periodMs(), 8000);
        EXPECT_EQ(icon.menuBuilds, builds);
        shot("connecting-glow", lang);
        EXPECT_NEAR(shell->glowLevel(), 0.1, 1e-6);

        // The first flip: one rebuild, and the third entry now offers to disconnect. The period
        // changes to 14000 although the pulse has stopped.
        connection.set(ConnectionStatus::connected);
        EXPECT_DOUBLE_EQ(shell->glowTarget(), 0.075);
        EXPECT_FALSE(shell->pulseClock().running());
        EXPECT_EQ(shell->pulseClock().periodMs(), 14000);
        EXPECT_EQ(icon.menuBuilds, builds + 1);
        ASSERT_EQ(icon.menu.size(), 5u);
        EXPECT_EQ(icon.menu[2].key, QStringLiteral("disconnect"));
        QTest::qWait(720);
        const QImage glow = shell::testing::saveScreenshot(*host, "shell/root-connected-glow-" + langTag(lang));
        EXPECT_NEAR(shell->glowLevel(), 0.075, 1e-6);
        // The glow sits right of the centre at the top edge: blue there, not elsewhere.
        const QPoint top(int(420 * 0.62), 8);
        // The point is (260, 8), as 420 * 0.62 = 260.4 is cut to 260. More blue than in the idle
        // picture shows that something lit up; more blue than red shows that it is not just a
        // lighter grey.
        EXPECT_GT(qBlue(glow.pixel(top)), qBlue(idle.pixel(top)) + 8);
        EXPECT_GT(qBlue(glow.pixel(top)), qRed(glow.pixel(top)) + 8);

        // The second flip comes here, when "connected" ends. Going on to disconnected changes
        // nothing for the menu, so the count stays at builds + 2.
        connection.set(ConnectionStatus::disconnecting);
        EXPECT_EQ(icon.menuBuilds, builds + 2);
        EXPECT_EQ(icon.menu[2].key, QStringLiteral("connect"));
        connection.set(ConnectionStatus::disconnected);
        EXPECT_EQ(icon.menuBuilds, builds + 2);
        EXPECT_FALSE(shell->pulseClock().running());
        QTest::qWait(720);
        EXPECT_LT(shell->glowLevel(), kGlowVisibleLevel);
    }
}

TEST_F(RootShellTest, AConnectionUpBeforeTheFirstFrameGetsItsGlow) {
    account.state = FakeAccount::ready(true);
    // Set before the shell exists, so no change is reported to it later: it has to read the state
    // for itself.
    connection.state = {ConnectionStatus::connecting, {}, std::nullopt};
    open(kEn);
    EXPECT_DOUBLE_EQ(shell->glowTarget(), 0.1);
    // Stops just short of the target 0.1, which the level approaches in real time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->glowLevel() > 0.099; }, 5000));
    // The start-up sequence synced the pulse with the state of its first frame.
    EXPECT_TRUE(shell->pulseClock().running());
    EXPECT_EQ(shell->pulseClock().periodMs(), 8000);
}

TEST_F(RootShellTest, AFailedMenuRebuildIsLogged) {
    account.state = FakeAccount::ready(true);
    open(kEn);
    // Set after open(), so the tray's first set-up succeeds and just the rebuild fails.
    icon.menuFails = true;
    connection.set(ConnectionStatus::connected);
    // Compares the whole list of Tray errors, so a second error line would fail the test too.
    EXPECT_EQ(shell::testing::logLines(log, foundation::LogLevel::error, "Tray"),
              QStringList{"update menu failed: menu refused"});
}

// The shell with the real account notifier and login page, as the app starts with no session.
class RootShellLoginTest : public RootShellTest {
  protected:
    // Members are constructed in this order and most take earlier ones by name, so a new one goes
    // below what it uses.
    brenlow::testing::BackendState state;
    account::ApiEndpointSet endpoints{state.prefs, state.clock};
    account::PanelService panel{state.prefs, endpoints, log, {}, QStringLiteral("https://127.0.0.1:9")};
    account::SessionStore sessions{state.prefs, *state.secrets,
                                   account::AccountDomains{"trial.example", "u.example", "g.example"}};
    class NoMachineId : public platform::CommandRunner {
      public:
        // Answers every command at once with 1 and empty fields. No process is started, so the
        // device id cannot depend on the machine the test runs on.
        tessel::Result<platform::CommandOutput> run(const std::string&, const std::vector<std::string>&,
                                                    std::chrono::milliseconds) override {
            return platform::CommandOutput{1, {}, {}};
        }
    } reg;
    account::DeviceIdService devices{state.prefs, log, reg};
    account::AccountService service{panel, sessions, devices, clock, log, account::getSender()};
    account::AccountNotifier notifier{
        service, sessions, devices, clock, log, {}, [] { return std::optional<QString>(); }};
    // Makes the notifier usable as the AccountPort that deps() takes.
    NotifierAccountPort port{notifier};

    // The page gets the notifier itself and the shell gets it through the port, so both follow the
    // same account. The two dialog openers do nothing.
    RootShellDeps loginDeps(AppLanguage lang) {
        RootShellDeps d = deps(lang, &port);
        d.loginPage = [this](QWidget* parent, const TabArgs& args) -> QWidget* {
            return new screens::LoginPage({.clock = clock,
                                           .account = notifier,
                                           .connection = connection,
                                           .language = args.language,
                                           .openRegisterDialog = [](QWidget*) {},
                                           .openResetPasswordDialog = [](QWidget*) {},
                                           .showSnack = args.shell.showSnack},
                                          parent);
        };
        return d;
    }
};

// The notifier outlives the first shell. The second round therefore meets an initialised account
// and must skip the indicator, while the first waits for the start-up and then for the 700 ms.
TEST_F(RootShellLoginTest, FirstStartShowsTheLoginPageOnceTheAccountIsReady) {
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang, loginDeps(lang));
        if (lang.chinese) {  // the second round: the account is already initialised
            EXPECT_FALSE(shell->showingIndicator());
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startup().done(); }, 5000));
            EXPECT_TRUE(shell->showingIndicator());
            shot("startup", kZh);  // the indicator has no text: one picture serves both
            EXPECT_TRUE(notifier.state().initialized);
            clock.advance(700);
        }
        EXPECT_FALSE(shell->showingIndicator());
        ASSERT_EQ(shell->content(), RootShell::Content::login);
        ASSERT_NE(shell->loginPage(), nullptr);
        // Runs on the same manual clock as the shell's gate, so the first round needs this second
        // step of 700 ms.
        clock.advance(700);  // the login page's own gate
        shot("login", lang);
    }
}

// Typing can start at once: the e-mail field has the focus once the login card shows, also when
// the privacy notice was answered first.
TEST_F(RootShellLoginTest, TheEmailFieldHasTheFocusWhenTheLoginCardShows) {
    // First a start with the notice before the account initialisation; then a shell over an
    // account that is already initialised, whose card shows at once.
    for (const bool notice : {true, false}) {
        SCOPED_TRACE(notice ? "after the privacy notice" : "no notice");
        // The hook below captures this by reference, so it must outlive the shell that holds the
        // hook.
        QPointer<screens::PrivacyNoticeDialog> dialog;
        RootShellDeps d = loginDeps(kEn);
        if (notice) {
            d.ensurePrivacyNoticeAccepted = [&dialog](screens::ShellContext c) {
                // The dialog already exists when this call returns, so it can be looked up by its
                // object name while its answer is still open.
                auto answer = screens::runPrivacyNoticeDialog(c, {}, {});
                dialog = static_cast<screens::PrivacyNoticeDialog*>(
                    c.window->findChild<QWidget*>(QStringLiteral("privacy-notice")));
                // Turns a bool task into the expected type the hook needs. The task is passed as a
                // parameter because parameters live in the coroutine's frame; a capture would die
                // with this temporary lambda while the coroutine is suspended.
                return [](foundation::Task<bool> a) -> Task<std::expected<bool, QString>> {
                    co_return co_await a;
                }(std::move(answer));
            };
        }
        open(kEn, std::move(d));
        // A widget has keyboard focus only while its window is active, so without this the focus
        // check could not pass.
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
        if (notice) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.isNull() && dialog->isVisible(); }, 5000));
            // Answers the notice, which lets the start-up go on to the account.
            QTest::mouseClick(dialog->agreeButton(), Qt::LeftButton);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startup().done(); }, 5000));
        clock.advance(700);  // the shell's gate
        clock.advance(700);  // the login page's own gate
        ASSERT_EQ(shell->content(), RootShell::Content::login);
        auto* page = dynamic_cast<screens::LoginPage*>(shell->loginPage());
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->emailField()->isVisible());
        // Focus may arrive through the event loop, hence the wait. On failure the message names
        // the class of the widget that has it instead.
        EXPECT_TRUE(QTest::qWaitFor([&] { return page->emailField()->editor()->hasFocus(); }, 1000))
            << "focus on " << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->metaObject()->className()) : "nothing");
        // Destroys the shell and its hooks while `dialog` still exists, and closes this window
        // before the next round opens one.
        host.reset();
    }
}

}  // namespace
}  // namespace brenlow::shell::root
