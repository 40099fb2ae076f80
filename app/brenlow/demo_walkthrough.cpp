/*
 * Drives the app's real widgets with synthetic clicks and key presses, running the Qt event loop
 * by hand between them so that the app's own work goes on. Each step waits in await(), which
 * throws a StepFailed on a timeout or a signal; run() catches it in one place, logs it and still
 * goes through the shutdown and its checks. The proxy settings read before the app is composed are
 * the baseline for the comparisons after the disconnect and after the quit. The caller must
 * already have a QApplication.
 */
#include "brenlow/demo_walkthrough.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <fmt/format.h>

#include <memory>
#include <functional>
#include <optional>

#include "brenlow/app_composition.hpp"
#include "brenlow/app_settings.hpp"
#include "brenlow/app_window.hpp"
#include "connection/nodes/node_selection.hpp"
#include "foundation/clock.hpp"
#include "foundation/http_client.hpp"
#include "foundation/log_service.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/root/root_shell.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/screens/connect/node_list_panel.hpp"
#include "shell/screens/connect/status_block.hpp"
#include "shell/screens/connect/vpn_switch.hpp"
#include "shell/screens/login/login_page.hpp"
#include "shell/window/app_frame.hpp"
#include "shell/window/app_host.hpp"
#include "testing/app_world.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::app {

namespace {

using foundation::ConnectionStatus;
using shell::root::RootShell;

// A step that did not come about: what was awaited.
struct StepFailed {
    // Follows "FAILED: " in the log. The type does not derive from std::exception, so run() has to
    // catch it by name.
    std::string what;
};

// Keeps references to the world and the options, so both must outlive it.
class Walk {
  public:
    Walk(testing::DemoWorld& world, const WalkthroughOptions& options) : world_(world), options_(options) {
        clock_.start();
    }

    // Runs the event loop until `done` holds; a StepFailed naming `what` after the limit or a signal.
    void await(const std::function<bool()>& done, int limitMs, const std::string& what) {
        // The condition is tested first: if it already holds, the call returns without running an
        // event or looking at the interruption. The limit is given in whole seconds in the
        // message, 30000 as "not within 30 s".
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (options_.interrupted && options_.interrupted()) throw StepFailed{"interrupted while " + what};
            if (t.elapsed() > limitMs) throw StepFailed{fmt::format("{} (not within {} s)", what, limitMs / 1000)};
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
    }
    // Lets a fixed time pass with events running. It neither throws nor looks at `interrupted`, so
    // a signal during it is noticed at the next await().
    void settle(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    // The stamp counts from the construction of the Walk: 12340 ms gives "[ 12.3 s]".
    void say(const std::string& line) {
        if (options_.say) options_.say(fmt::format("[{:5.1f} s] {}", clock_.elapsed() / 1000.0, line));
    }
    void shoot(QWidget& window, const QString& name) {
        // Animations (cross-fades, the switch's slide) come to rest first.
        settle(700);
        // The result is not looked at here, since a folder that could not be made shows up as a
        // failed save below.
        QDir().mkpath(QString::fromStdString(options_.screenshots.string()));
        const QString file = QString::fromStdString((options_.screenshots / name.toStdString()).string()) +
                             QStringLiteral(".png");
        // grab() renders the widget itself rather than copying the screen, so windows lying over
        // it do not get into the picture.
        if (!window.grab().save(file)) throw StepFailed{"cannot write " + file.toStdString()};
        say("screenshot " + file.toStdString());
    }

    // A GET of the world's check page through the app's HTTP proxy; the backend must have seen it.
    void fetchThroughProxy(const std::string& when) {
        // The backend's record also holds earlier fetches, so only growth counts: the fetch after
        // the node switch starts from a count that is already above zero.
        const auto before = world_.backend().requestsTo(QStringLiteral("/demo/check")).size();
        QNetworkAccessManager net;
        // The proxy is set on this manager explicitly, so the fetch tests the port itself and does
        // not depend on the system proxy setting.
        net.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 7890));
        QNetworkRequest request{QUrl(world_.checkUrl())};
        // Shorter than the 20 s wait below, so a stalled transfer finishes as a reply with an
        // error text to report instead of running into the bare timeout.
        request.setTransferTimeout(15000);
        QPointer<QNetworkReply> reply = net.get(request);
        await([&] { return reply && reply->isFinished(); }, 20000, "a fetch through 127.0.0.1:7890 " + when);
        // Without an HTTP answer the attribute is absent and toInt() gives 0.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const auto after = world_.backend().requestsTo(QStringLiteral("/demo/check")).size();
        reply->deleteLater();
        // A status alone could come from the proxy itself, so the backend's count must have grown
        // too.
        if (status == 0 || after <= before)
            throw StepFailed{fmt::format("the fetch through 127.0.0.1:7890 {} did not reach the backend: {}", when,
                                         reply->errorString().toStdString())};
        // A page that reached the backend but was refused is no working fetch either.
        if (status < 200 || status > 299)
            throw StepFailed{fmt::format("the fetch of {} through 127.0.0.1:7890 {} answered HTTP {}",
                                         world_.checkUrl().toStdString(), when, status)};
        say(fmt::format("fetched {} through 127.0.0.1:7890 (HTTP {})", world_.checkUrl().toStdString(), status));
    }

    int run();

  private:
    testing::DemoWorld& world_;
    const WalkthroughOptions& options_;
    QElapsedTimer clock_;
};

// True when no node switch is under way or pending. A selected tag is required as well, so a list
// that has not chosen its first node yet does not pass as settled.
bool nodeListSettled(const connection::NodeListController& nodes) {
    const auto& s = nodes.state();
    return !s.isSwitching && s.pendingTag.isEmpty() && !s.selectedTag.isEmpty() && !nodes.switchInFlight();
}

// The numbered steps run in an inner block that owns the App; the teardown after it runs whether
// they passed or failed. rc only goes from 0 to 1, so a later check that passes cannot hide an
// earlier failure.
int Walk::run() {
    // Must be read before the app exists, because connecting changes these settings.
    const std::string proxyBefore = world_.proxySettings();
    AppComposition composition(AppSettings::fromEnvironment(), foundation::systemClock(),
                               foundation::LogService::instance());
    const auto urls = platformUrlLauncher();
    AppWindow window(composition, *urls);
    shell::frame::AppDeps deps = window.appDeps();
    // The tray's Quit ends this walk instead of the process.
    std::optional<int> quitCode;
    // Replaced before deps is moved into the App. quitCode is declared outside the App's block, so
    // the reference stays valid for as long as the App lives.
    deps.quit.exitProcess = [&quitCode](int code) { quitCode = code; };
    int rc = 0;
    {
        // Destroyed at the end of this block, on failure too, and so before the composition is
        // shut down below.
        shell::frame::App app(std::move(deps));
        try {
            auto started = app.start();
            await([&] { return started.done() && app.frame(); }, 60000, "the window to open");
            QWidget& frame = *app.frame();
            RootShell& shell = app.frame()->shell();

            // 1. Signed out: the login card. Type the demo account and press Login.
            shell::screens::LoginPage* login = nullptr;
            // The page is looked up again on each poll, as it may not be there yet; the cast then
            // gives null and the wait goes on. The pointer left by the last poll is the one used
            // below.
            await(
                [&] {
                    login = dynamic_cast<shell::screens::LoginPage*>(shell.loginPage());
                    return shell.content() == RootShell::Content::login && login && login->isVisible() &&
                           !login->busyShown() && !shell.showingIndicator();
                },
                30000, "the login page");
            QTest::keyClicks(login->emailField()->editor(), world_.account().email);
            QTest::keyClicks(login->passwordField()->editor(), world_.account().password);
            // Taken before Login is pressed, so the picture shows the card filled in.
            shoot(frame, QStringLiteral("1-sign-in"));
            QTest::mouseClick(login->loginButton(), Qt::LeftButton);

            // 2. Signed in: the CONNECT tab.
            shell::screens::connect::ConnectTab* tab = nullptr;
            await(
                [&] {
                    tab = dynamic_cast<shell::screens::connect::ConnectTab*>(shell.tab(0));
                    return shell.content() == RootShell::Content::tabs && shell.pageIndex() == 0 && tab &&
                           tab->isVisible();
                },
                60000, "the CONNECT tab after signing in");
            say("signed in as " + world_.account().email.toStdString());
            shoot(frame, QStringLiteral("2-signed-in"));

            // 3. The VPN switch on: connected, with the system proxy on tessel and a page through it.
            auto* status = tab->statusBlock();
            QTest::mouseClick(status->vpnSwitch(), Qt::LeftButton);
            await([&] { return status->status() == ConnectionStatus::connected; }, 90000,
                  "\"Connected\" after the switch");
            // Connected does not yet mean that a node is selected, and the next line reports its
            // tag.
            await([&] { return nodeListSettled(composition.nodeList()); }, 30000, "the first node to settle");
            say("connected through \"" + composition.nodeList().state().selectedTag.toStdString() + "\"");
            const std::string proxyOn = world_.proxySettings();
            // The newline is part of the search, so a longer value does not match:
            // "ProxyEnable=10" would not pass for "ProxyEnable=1".
            if (proxyOn.find("ProxyEnable=1\n") == std::string::npos ||
                proxyOn.find("ProxyServer=127.0.0.1:7890\n") == std::string::npos)
                throw StepFailed{"connected, but the system proxy is not on tessel:\n" + proxyOn};
            fetchThroughProxy("while connected");
            // The re-test button on Auto Select: a latency through each node, shown in its row.
            auto* list = tab->nodeList();
            // Counts node rows only, so the total can be compared with the world's nodes: with
            // three nodes and the Auto row, three is complete.
            const auto measured = [list] {
                int rows = 0;
                for (const auto& r : list->model().rows())
                    if (!r.isAuto && r.latencyText.contains(QStringLiteral("ms"))) ++rows;
                return rows;
            };
            if (world_.probeServed()) {
                await([&] { return nodeListSettled(composition.nodeList()); }, 30000, "the node list to settle");
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->retestRect().center());
                // The count alone could be met by latencies from an earlier check while the button
                // still spins, so both must hold.
                await([&] { return measured() == static_cast<int>(world_.nodes().size()) && !list->retestSpinning(); },
                      60000, "a latency for every node after the re-test");
                say(fmt::format("latency check: {} nodes measured", measured()));
            }
            shoot(frame, QStringLiteral("3-connected"));

            // 4. Another node, tapped in the list: the same tunnel carries on through it.
            settle(3000);  // past the connect's hold and its first latency check
            await([&] { return nodeListSettled(composition.nodeList()); }, 30000, "the node list to settle");
            const QString from = composition.nodeList().state().selectedTag;
            // Finds the first row that is neither Auto nor the current node. With rows Auto, A, B
            // and A selected, 0 and 1 are passed over and row becomes 2; the index counts the Auto
            // row, as rowRect() is given the same one.
            int row = -1;
            for (int i = 0; i < static_cast<int>(list->model().rows().size()) && row < 0; ++i)
                if (!list->model().rows()[i].isAuto && list->model().rows()[i].tag != from) row = i;
            if (row < 0) throw StepFailed{"no second node in the list"};
            const QString to = list->model().rows()[row].tag;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
            // Waiting for the list to settle is not enough: a switch that fell back to the old
            // node would settle too, so the selected tag must be the one tapped.
            await(
                [&] {
                    return nodeListSettled(composition.nodeList()) &&
                           composition.nodeList().state().selectedTag == to;
                },
                30000, "the switch to \"" + to.toStdString() + "\"");
            if (status->status() != ConnectionStatus::connected) throw StepFailed{"not connected after the switch"};
            say("switched from \"" + from.toStdString() + "\" to \"" + to.toStdString() + "\"");
            fetchThroughProxy("after the switch");
            shoot(frame, QStringLiteral("4-switched-node"));

            // 5. The switch off: disconnected, the system proxy as it was.
            QTest::mouseClick(status->vpnSwitch(), Qt::LeftButton);
            await([&] { return status->status() == ConnectionStatus::disconnected; }, 30000,
                  "\"Disconnected\" after the switch");
            // The whole text is compared, not just the two lines checked while connected, so a
            // change to another listed setting fails the step as well.
            if (const auto now = world_.proxySettings(); now != proxyBefore)
                throw StepFailed{"disconnected, but the system proxy is not as before:\n" + now + "\nbefore:\n" +
                                 proxyBefore};
            say("disconnected; the system proxy is as before");
            shoot(frame, QStringLiteral("5-disconnected"));

            // 6. The tray's Quit: tessel stopped, nothing left.
            auto quitting = app.tray().quitApp();
            // quitApp() starts the quit; its end shows when the exitProcess replacement above
            // fills quitCode.
            await([&] { return quitCode.has_value(); }, 30000, "the quit");
            if (*quitCode != 0) throw StepFailed{fmt::format("quit ended with code {}", *quitCode)};
        } catch (const StepFailed& f) {
            // Said while the App still exists, so the log tail ends near the failure and not in
            // the teardown.
            say("FAILED: " + f.what + "\n" + testing::appLogTail(60));
            rc = 1;
        }
    }
    // Needed on the failure path above all, where a step may have stopped with the tunnel still up
    // and the tray's Quit never reached.
    auto down = composition.shutdown();
    QElapsedTimer stopping;
    stopping.start();
    // Waits 10 s beyond the composition's own stop limit, so that limit can take effect first, yet
    // a hung shutdown cannot hold the walk forever.
    while (!down.done() && stopping.elapsed() < AppComposition::kExitStopLimitMs + 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    testing::settleApiRequests();
    // No exec() loop runs here to carry out deleteLater(), so pending deletions are flushed by
    // hand before the last checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (composition.core().pid()) {
        say("FAILED: tessel still runs after the quit");
        rc = 1;
    }
    // Checked again although step 5 did so, because a failed walk may never have got that far.
    if (const auto now = world_.proxySettings(); now != proxyBefore) {
        say("FAILED: after the quit the system proxy is not as before:\n" + now);
        rc = 1;
    }
    if (rc == 0) say("quit; tessel stopped and the system proxy is as before");
    return rc;
}

}  // namespace

int runWalkthrough(testing::DemoWorld& world, const WalkthroughOptions& options) {
    Walk walk(world, options);
    return walk.run();
}

}  // namespace brenlow::app
