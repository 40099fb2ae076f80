// The tray under a real X server: Xvfb with openbox and a tray host (trayer), all inside a fresh
// network namespace, and the harness app walking through the tray's paths. Skips when the X
// programs are not installed (scripts/install-deps brings them).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::NetNs;
using testing_support::Process;

// xdotool is left out because one test needs it and checks for it itself; the others run without
// it.
const char* kTools[] = {"Xvfb", "openbox", "trayer", "xwininfo"};

std::string missingTools() {
    std::string missing;
    for (const char* t : kTools)
        if (QStandardPaths::findExecutable(QString::fromLatin1(t)).isEmpty()) missing += std::string(" ") + t;
    return missing;
}

// The predicate is tried before the clock is looked at, so a condition that already holds returns
// without sleeping.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Every test gets its own namespace, display, window manager and tray host; the display comes up
// first because the other programs connect to it. The test starts the harness itself and then
// follows it by its printed lines, read in the order the harness prints them.
class TrayHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves SetUp here with nothing started, but TearDown still runs, which is why it
        // checks each pid.
        if (const std::string missing = missingTools(); !missing.empty())
            GTEST_SKIP() << "tray host test skipped: missing" << missing << " (scripts/install-deps installs them)";
        if (!NetNs::available()) GTEST_SKIP() << "tray host test skipped: no network namespaces (needs root)";
        ns.emplace(NetNs::create("tray"));
        // Xvfb picks a free display itself and says which on its standard output.
        xvfb = ns->spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
        // The empty prefix takes the first line there is. A reported 7 gives the display ":7",
        // which the later programs get through env().
        const auto number = xvfb.read_line_starting("", 15s);
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start: " << xvfb.err();
        display = ":" + *number;
        wm = ns->spawn({"openbox"}, env());
        startTrayHost();
    }
    void TearDown() override {
        // Everything started here goes, also after a failure.
        for (Process* p : {&harness, &trayer, &wm, &xvfb})
            if (p->pid() > 0) p->kill();
        ns.reset();
    }
    std::map<std::string, std::string> envMap(const std::string& lang = "en_US.UTF-8") const {
        // LC_ALL outranks LANG, so it is set here as well; a value from outside could otherwise
        // decide the language of the menu texts.
        return {{"DISPLAY", display},
                {"QT_QPA_PLATFORM", "xcb"},
                {"LANG", lang},
                {"LC_ALL", ""},
                {"LSAN_OPTIONS", "suppressions=" BRENLOW_SOURCE_DIR "/app/shell/window/tests/lsan.supp"}};
    }
    Process::Options env(const std::string& lang = "en_US.UTF-8") const {
        Process::Options o;
        o.env = envMap(lang);
        return o;
    }
    // Looks for the tray host's window by its quoted name in the window tree, since a running
    // process does not yet mean that its window exists.
    bool trayHostUp() {
        const auto r = ns->run({"env", "DISPLAY=" + display, "xwininfo", "-root", "-tree"}, 5s);
        return r.out.find("\"trayer\"") != std::string::npos;
    }
    void startTrayHost() {
        trayer = ns->spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                            "--SetDockType", "true", "--transparent", "false", "--tint", "0x202020", "--expand", "true"},
                           env());
        // A failed ASSERT leaves only this helper, not SetUp. That is enough as long as this is
        // SetUp's last step: the test body does not run after a fatal failure there.
        ASSERT_TRUE(waitUntil([&] { return trayHostUp(); }, 10s)) << "trayer did not start: " << trayer.err();
    }
    std::string line(const std::string& prefix) {
        // A missing line comes back as text rather than a failure, so the caller's comparison
        // shows the harness's error output. Prefixes end in a space where a longer step name
        // starts alike: "menu " does not match "menu-connected".
        auto l = harness.read_line_starting(prefix, 30s);
        return l ? *l : std::string("(no line ") + prefix + "; stderr: " + harness.err() + ")";
    }
    void startHarness(const std::string& label, const std::string& lang, bool hangDisconnect,
                      const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{BRENLOW_BIN_DIR "/brenlow_tray_harness", "--shots", shotDir(), "--label", label};
        if (hangDisconnect) argv.push_back("--hang-disconnect");
        argv.insert(argv.end(), extra.begin(), extra.end());
        harness = ns->spawn(argv, env(lang));
    }
    static std::string shotDir() {
        const QByteArray dir = qgetenv("BRENLOW_SCREENSHOT_DIR");
        return (dir.isEmpty() ? std::string(BRENLOW_SOURCE_DIR "/build/screenshots") : dir.toStdString()) + "/shell";
    }

    std::optional<NetNs> ns;
    std::string display;
    Process xvfb, wm, trayer, harness;
};

TEST_F(TrayHost, IconEmbeddedMenuCloseHidesShowRestoresQuitExits) {
    struct Lang {
        const char* tag;
        const char* locale;
        const char* menu;
        const char* connected;
    };
    // The texts are what the harness's menuText builds: id=text for an entry, "-" for a separator,
    // joined by ";". The ids are the same in both languages; the middle entry changes from connect
    // to disconnect with the status.
    const Lang langs[] = {
        {"en", "en_US.UTF-8", "menu show=Show Window;-;connect=Connect;-;quit=Quit",
         "menu-connected show=Show Window;-;disconnect=Disconnect;-;quit=Quit"},
        {"zh", "zh_CN.UTF-8", "menu show=显示主窗口;-;connect=连接;-;quit=退出",
         "menu-connected show=显示主窗口;-;disconnect=断开;-;quit=退出"},
    };
    for (const Lang& l : langs) {
        SCOPED_TRACE(l.tag);
        // The disconnect never answers: quit still ends the process, after its 3 s.
        startHarness(l.tag, l.locale, true);
        EXPECT_EQ(line("tray "), "tray available=1 embedded=1 visible=1");
        EXPECT_EQ(line("menu "), l.menu);
        EXPECT_EQ(line("menu-connected "), l.connected);
        EXPECT_EQ(line("after-close "), "after-close visible=0 minimized=0 paused=1");
        EXPECT_EQ(line("after-show "), "after-show visible=1 minimized=0 paused=0");
        EXPECT_EQ(line("quitting"), "quitting");
        // The harness prints "quitting" just before it schedules the quit, so the time from here
        // covers the wait for the disconnect. The lower bound leaves half a second for the delay
        // in reading that line.
        QElapsedTimer quit;
        quit.start();
        const auto status = harness.wait(30s);
        ASSERT_TRUE(status) << "still running 30 s after Quit";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 0) << harness.err();
        EXPECT_GE(quit.elapsed(), 2500);  // it waited for the disconnect, at most its 3 s
        EXPECT_LT(quit.elapsed(), 20000);
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(shotDir() + "/xvfb-tray-menu-" + l.tag + ".png")));
    }
}

TEST_F(TrayHost, WithoutATrayHostCloseMinimisesAndQuitStillExits) {
    trayer.kill();
    // The harness must not start while the old tray window is still there, or it could find a host
    // and embed its icon.
    ASSERT_TRUE(waitUntil([&] { return !trayHostUp(); }, 10s));
    startHarness("no-tray-host-en", "en_US.UTF-8", false);
    // visible=1 is the icon's own flag; with no host its geometry stays empty, which is what
    // embedded=0 reports.
    EXPECT_EQ(line("tray "), "tray available=0 embedded=0 visible=1");
    EXPECT_EQ(line("after-close "), "after-close visible=1 minimized=1 paused=1");
    EXPECT_EQ(line("after-show "), "after-show visible=1 minimized=0 paused=0");
    const auto status = harness.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << harness.err();
}

TEST_F(TrayHost, AnIconThatCouldNotBeSetMakesCloseMinimise) {
    startHarness("no-icon-en", "en_US.UTF-8", false, {"--tray-icon", "/nonexistent/app_icon.ico"});
    // The host is there, but the icon does not show, so hiding the window would leave nothing to
    // click. Quit then goes straight to quitApp() in the harness instead of through the menu.
    EXPECT_EQ(line("tray "), "tray available=1 embedded=0 visible=0");
    EXPECT_EQ(line("after-close "), "after-close visible=1 minimized=1 paused=1");
    const auto status = harness.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << harness.err();
}

// A person's pointer through the X server: the caption buttons, the tray icon and the title bar.
TEST_F(TrayHost, RealClicksRestoreInPlaceOpenTheMenuAndMaximiseOnDoubleClick) {
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "missing xdotool (scripts/install-deps installs it)";
    startHarness("real-input-en", "en_US.UTF-8", false, {"--real-input"});
    const std::string home = line("home ");
    ASSERT_EQ(home.rfind("home at=", 0), 0u) << home;
    // Keeps the part from "at=" on: "home at=302,24 420x720" would become "at=302,24 420x720". The
    // later steps compare against it to show that position and size have not changed.
    const std::string at = home.substr(std::string("home ").size());
    const auto shown = [&](const std::string& step) {
        return step + " visible=1 minimized=0 maximized=0 active=1 paused=0 " + at;
    };
    EXPECT_EQ(line("after-minimise "), "after-minimise visible=1 minimized=1 maximized=0 active=0 paused=1 " + at);
    // One left click on the icon brings the window back where it was.
    EXPECT_EQ(line("after-tray-click "), shown("after-tray-click"));
    EXPECT_EQ(line("after-tray-click-home"), "after-tray-click-home=1");
    EXPECT_EQ(line("after-right-click "), "after-right-click menu=1");
    EXPECT_EQ(line("after-menu-tray-click "), shown("after-menu-tray-click"));
    EXPECT_EQ(line("after-close "), "after-close visible=0 minimized=0 maximized=0 active=0 paused=1 " + at);
    EXPECT_EQ(line("after-hidden-tray-click "), shown("after-hidden-tray-click"));
    EXPECT_EQ(line("after-hidden-tray-click-home"), "after-hidden-tray-click-home=1");
    // A double click on the title bar maximises, another one restores.
    const std::string maximised = line("after-double-click ");
    EXPECT_NE(maximised.find(" maximized=1 "), std::string::npos) << maximised;
    EXPECT_EQ(line("after-second-double-click "), shown("after-second-double-click"));
    // Pulled past the drag distance, the window follows the pointer.
    const std::string moved = line("after-drag ");
    int dx = 0, dy = 0;
    ASSERT_EQ(std::sscanf(moved.c_str(), "after-drag moved=%d,%d", &dx, &dy), 2) << moved;
    // The harness pulls 80 px right and 40 px down in eight steps. The window may trail the
    // pointer by the part spent before the move starts, so the bounds are looser than that.
    EXPECT_GT(dx, 40) << moved;
    EXPECT_GT(dy, 0) << moved;
    const auto status = harness.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << harness.err();
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(shotDir() + "/xvfb-restored-real-input-en.png")));
}

}  // namespace
