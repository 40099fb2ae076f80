// The CONNECT tab over the real controllers: the status block through every state, the switch's
// connect and disconnect with its account gates, the error banner with its details, the
// statistics panel while connected, and screenshots of each state in both languages.
#include "shell/screens/connect/connect_tab.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "connect_fixture.hpp"
#include "screenshot.hpp"
#include "shell/kit/error_banner.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/connect/mode_selectors.hpp"
#include "shell/screens/connect/node_list_panel.hpp"
#include "shell/screens/connect/stats_panel.hpp"
#include "shell/screens/connect/status_block.hpp"
#include "shell/screens/connect/vpn_switch.hpp"
#include "test_host.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens::connect {
namespace {

using foundation::AppLanguage;

// Fixture for the whole tab. The controllers outlive each tab, so whatever one language pass
// leaves in them (status, mode, counters) is what the next pass starts from; a loop body therefore
// has to end disconnected.
class ConnectTabTest : public ::testing::Test {
  protected:
    // Must stay the first member: accounts takes its backend and host its clock, and members are
    // built in this order and destroyed in reverse.
    testkit::Controllers c;
    testkit::Accounts accounts{c.backend};
    TestHost host{c.clock};
    // Null until the first open(), where deleting it does nothing.
    ConnectTab* tab = nullptr;
    // Counts the tab's requests to go to the plan. open() does not reset it, so it adds up over
    // several tabs in one test.
    int planOpened = 0;

    // Replaces the tab with a new one in the given language, since the language is handed over at
    // construction. Pointers into the old tab (block, switch, list) are dead after this call and
    // have to be fetched again.
    void open(AppLanguage lang) {
        delete tab;
        tab = new ConnectTab(
            {.clock = c.clock,
             .controller = c.conn,
             .nodes = c.nodes,
             .routing = c.routing,
             .stats = c.stats,
             .notifier = accounts.notifier,
             .language = lang,
             .goToPlan = [this] { ++planOpened; },
             .showSnack = [this](const QString& m, qint64 ms) { host.snack->showMessage(m, ms); }},
            &host);
        tab->setGeometry(host.rect());
        // A new child widget is stacked above its siblings, so without this the tab would cover
        // the snack bar in the screenshots.
        host.snack->raise();
        host.show();
        tab->show();
        // One turn of the event loop lets posted layout and show events run before a test reads
        // geometry or visibility.
        QTest::qWait(0);
    }
    // Settles the tab, then saves the whole host, so the snack bar is in the picture too. The
    // language suffix keeps the two passes apart: "error" becomes connect/error-en and
    // connect/error-zh.
    void shot(const QString& name, AppLanguage lang) {
        testkit::settle(*tab);
        shell::testing::saveScreenshot(host,
                                       QStringLiteral("connect/%1-%2").arg(name, lang.chinese ? "zh" : "en"));
    }
    // Looks the switch up on each call, so it stays valid after open() has replaced the tab.
    void clickSwitch() { QTest::mouseClick(tab->statusBlock()->vpnSwitch(), Qt::LeftButton); }
    // Reads the controller and not the widgets, so the tests can hold what is shown against what
    // is true.
    foundation::ConnectionStatus status() const { return c.conn.state().status; }
};

// Each pass goes round the full circle from disconnected back to disconnected. The sign-in is done
// once, because the account belongs to the fixture and not to the tab.
TEST_F(ConnectTabTest, StatusBlockThroughEveryState) {
    ASSERT_TRUE(accounts.signIn("ok@mail.example"));
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang);
        StatusBlock* block = tab->statusBlock();
        VpnSwitch* sw = block->vpnSwitch();
        EXPECT_EQ(sw->objectName(), QString("OVRA_VPN_SWITCH"));

        // Disconnected: grey, switch off and usable, no line, no statistics.
        EXPECT_EQ(block->statusText(), lang.pick("未连接", "Disconnected"));
        EXPECT_FALSE(sw->isOn());
        EXPECT_TRUE(sw->isEnabled());
        EXPECT_EQ(sw->accessibleDescription(), block->statusText());
        // The header has two heights in these tests: 174 while disconnected, and 232 once the
        // statistics or the error banner take their place in it.
        EXPECT_EQ(tab->headerHeight(), 174);
        EXPECT_FALSE(tab->statsPanel()->isVisible());
        EXPECT_FALSE(tab->errorBannerShown());
        EXPECT_EQ(block->borderColour(), kit::at(0xFFFFFFFF, 18));
        // Compared with the controller's state and not with a fixed value, so the check holds
        // whether or not nodes are loaded. isHidden() looks at the list's own flag and does not
        // depend on its parents being shown.
        EXPECT_EQ(tab->nodeList()->isHidden(), c.nodes.state().nodes.empty()) << "no rows without nodes";
        shot("disconnected", lang);

        // Connecting: amber, the switch does not react, the line runs.
        c.core.holdStart = true;
        // With holdStart set the core's start stays pending, which keeps the status at connecting
        // until releaseStart().
        clickSwitch();
        ASSERT_EQ(status(), foundation::ConnectionStatus::connecting);
        EXPECT_EQ(block->statusText(), lang.pick("连接中", "Connecting"));
        EXPECT_FALSE(sw->isEnabled());
        EXPECT_TRUE(block->progressRunning());
        // Taken after the first click and compared with itself below, because the counter goes on
        // from the previous language.
        const int starts = c.core.starts;
        clickSwitch();
        EXPECT_EQ(c.core.starts, starts);
        // Nothing runs while the tab is hidden.
        tab->hide();
        EXPECT_FALSE(block->progressRunning());
        tab->show();
        EXPECT_TRUE(block->progressRunning());
        shot("connecting", lang);

        // Connected: green border, switch on, full line (no animation), statistics, tall header.
        c.core.releaseStart();
        // No time passes; the call only lets work that is already due on the manual clock run, so
        // that the released start reaches the status.
        c.clock.advance(0);
        ASSERT_EQ(status(), foundation::ConnectionStatus::connected);
        EXPECT_EQ(block->statusText(), lang.pick("已连接", "Connected"));
        EXPECT_TRUE(sw->isOn());
        EXPECT_TRUE(sw->isEnabled());
        EXPECT_FALSE(block->progressRunning());
        EXPECT_EQ(block->borderColour(), kit::at(0xFF34C759, 18));
        EXPECT_EQ(tab->headerHeight(), 232);
        EXPECT_TRUE(tab->statsPanel()->isVisible());
        EXPECT_TRUE(tab->nodeList()->isVisible());
        // The list begins exactly where the tall header ends.
        EXPECT_EQ(tab->nodeList()->geometry().top(), 232);
        // The figures are sent through the controller's own signals, so the panel gets known
        // numbers without any traffic being measured.
        connection::TrafficStats t;
        t.dlMbps = 3.42;
        t.ulMbps = 0.31;
        t.peakDlMbps = 18.6;
        t.peakUlMbps = 2.1;
        t.conns = 14;
        emit c.stats.trafficStatsChanged(t);
        emit c.stats.memoryFiguresChanged({38.46, 41, 2048});
        // Traced through the cards: memory 38.46 is rounded to 38.5 MB, the current speed is
        // download plus upload, 3.42 + 0.31 = 3.73, and the peak is 18.6, not the sum 20.7 of both
        // peaks.
        EXPECT_EQ(tab->statsPanel()->card(0)->value(), lang.pick("高速传输", "High speed"));
        EXPECT_EQ(tab->statsPanel()->card(1)->value(), QString("38.5 MB"));
        EXPECT_EQ(tab->statsPanel()->card(2)->value(), QString("3.73 Mbps"));
        EXPECT_EQ(tab->statsPanel()->card(3)->value(), QString("18.6 Mbps"));
        // Only gives the rows figures for the screenshot; no check below depends on them.
        c.setLatencies({{"HK 01", 45}, {"JP 02", 132}});
        shot("connected", lang);

        // Disconnecting: amber again, the switch waits.
        c.core.holdStop = true;
        // holdStop does for the stop what holdStart did for the start: the status rests at
        // disconnecting until releaseStop().
        clickSwitch();
        ASSERT_EQ(status(), foundation::ConnectionStatus::disconnecting);
        EXPECT_EQ(block->statusText(), lang.pick("断开中", "Disconnecting"));
        EXPECT_FALSE(sw->isEnabled());
        EXPECT_TRUE(block->progressRunning());
        // The statistics go as soon as the disconnect begins, not when it has finished.
        EXPECT_FALSE(tab->statsPanel()->isVisible());
        shot("disconnecting", lang);
        c.core.releaseStop();
        c.clock.advance(0);
        ASSERT_EQ(status(), foundation::ConnectionStatus::disconnected);
        EXPECT_FALSE(block->progressRunning());
        EXPECT_EQ(tab->headerHeight(), 174);
        // Both holds are cleared so that the next pass starts with a core that answers at once.
        c.core.holdStart = c.core.holdStop = false;
        c.clock.advance(2500);
    }
}

// Lets the core refuse to start, checks the banner closed and open, and then connects for real to
// see the banner go.
TEST_F(ConnectTabTest, FailedConnectShowsTheErrorBannerWithDetails) {
    ASSERT_TRUE(accounts.signIn("ok@mail.example"));
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang);
        // The core's raw text. The banner must not show it but the sentence the controller makes
        // of it, which is checked below.
        c.core.startFailure = QStringLiteral("dial tcp 127.0.0.1:21000: connection refused");
        clickSwitch();
        // The error need not come at once, so manual time runs in steps of 500 ms until it does.
        // The limit of 200 steps, 100 s, makes a connect that does not fail end at the assertion
        // below and not in an endless loop.
        for (int i = 0; i < 200 && status() != foundation::ConnectionStatus::error; ++i)
            c.clock.advance(500);
        ASSERT_EQ(status(), foundation::ConnectionStatus::error);
        EXPECT_EQ(tab->statusBlock()->statusText(), lang.pick("错误", "Error"));
        EXPECT_EQ(tab->statusBlock()->borderColour(), kit::at(0xFFFFFFFF, 18));
        ASSERT_TRUE(tab->errorBannerShown());
        EXPECT_EQ(tab->headerHeight(), 232);
        kit::ErrorBanner* banner = tab->errorBanner();
        // The controller's text for an unreachable node, advice first and the text under the details.
        const QString error = c.conn.state().error.value_or(QString());
        // The same English sentence is expected in both passes: the controller's error does not
        // follow the tab's language, only the banner's title does.
        EXPECT_EQ(error, QString("Cannot reach server, check your network"));
        EXPECT_EQ(banner->hint().title, lang.pick("连接失败", "Connection failed"));
        EXPECT_EQ(banner->hint().detail, error);
        EXPECT_TRUE(banner->offersDetails());
        EXPECT_FALSE(banner->expanded());
        shot("error", lang);
        // The details open with a click on their title.
        const auto bannerBottom = [&] { return banner->mapTo(tab, QPoint(0, banner->height())).y(); };
        // The lambda maps the banner's lower edge into the tab's coordinates anew on each call, so
        // the same comparison works closed and, after the click, expanded.
        EXPECT_GE(tab->listTop(), bannerBottom()) << "the banner covers no row";
        // Aims 8 px above the lower edge, where the title of the closed details lies. Without a
        // point the click would go to the banner's centre.
        QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(40, banner->height() - 8));
        EXPECT_TRUE(banner->expanded());
        // The taller banner moves the list only when the layout has run, so the event loop gets a
        // turn before the positions are read.
        QTest::qWait(0);
        EXPECT_GE(tab->listTop(), bannerBottom()) << "the open details push the list down";
        EXPECT_EQ(tab->statusBlock()->height(), 128) << "and squeeze nothing above";
        shot("error-details", lang);

        // From here on the core starts normally again; without it the next click would end in the
        // same error.
        c.core.startFailure.reset();
        c.clock.advance(2500);
        clickSwitch();
        ASSERT_EQ(status(), foundation::ConnectionStatus::connected);
        EXPECT_FALSE(tab->errorBannerShown());
        // open() leaves the connection alone, so the pass has to disconnect or the next language
        // would begin connected.
        c.disconnectNow();
        c.clock.advance(2500);
    }
}

// Three accounts in turn: none, an expired one and a valid one. The first two must be stopped
// before the core is asked to start, which is why the start counter stays at 0 until the third.
TEST_F(ConnectTabTest, SwitchRefusesWithoutLoginAndSendsAnExpiredAccountToPlan) {
    open(kEn);
    clickSwitch();
    EXPECT_EQ(host.snack->message(), QString("Please log in first"));
    EXPECT_EQ(c.core.starts, 0);
    EXPECT_FALSE(tab->statusBlock()->vpnSwitch()->isOn()) << "the switch follows the status, not the flip";
    EXPECT_EQ(planOpened, 0);

    ASSERT_TRUE(accounts.signIn("old@mail.example"));
    open(kZh);
    clickSwitch();
    EXPECT_EQ(host.snack->message(), QString::fromUtf8("订阅已过期，续费后继续使用"));
    EXPECT_EQ(planOpened, 1);
    EXPECT_EQ(c.core.starts, 0);
    // The host was given the same manual clock, so the snack bar's time runs out here without real
    // waiting.
    c.clock.advance(3000);
    EXPECT_TRUE(host.snack->message().isEmpty()) << "shown for 3 s";

    // The tab is not opened again after this sign-in. The click below passes only if the gate
    // looks at the account when the switch is used, not when the tab was made.
    ASSERT_TRUE(accounts.signIn("ok@mail.example"));
    clickSwitch();
    EXPECT_EQ(status(), foundation::ConnectionStatus::connected);
    EXPECT_EQ(c.core.starts, 1);
    clickSwitch();
    EXPECT_EQ(status(), foundation::ConnectionStatus::disconnected);
    // The counters begin at 0 in each test's new fixture, so 1 means exactly one stop.
    EXPECT_EQ(c.core.stops, 1);
}

// Picks a node by hand and then goes back to automatic selection, checking the controller's state
// and the model's rows after both.
TEST_F(ConnectTabTest, NodePicksAndAutoSelectGoToTheNodeListController) {
    ASSERT_TRUE(accounts.signIn("ok@mail.example"));
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang);
        c.connectNow();
        ASSERT_EQ(status(), foundation::ConnectionStatus::connected);
        NodeListPanel* list = tab->nodeList();
        // Three rows: Auto Select at index 0 and the two nodes after it.
        ASSERT_EQ(list->model().rowCount(), 3);
        const QString first = c.nodes.state().selectedTag;
        // Takes the node that is not in use, so that the pick is a real change: with "HK 01"
        // selected it is row 2, otherwise row 1.
        const int other = first == "HK 01" ? 2 : 1;
        const QString otherTag = list->model().rows()[std::size_t(other)].tag;

        c.clock.advance(3000);  // past the connect's hold on node operations
        // A scroll area gets its mouse events on the viewport, so the click goes there and not to
        // the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(other).center());
        c.clock.advance(500);
        EXPECT_FALSE(c.nodes.state().autoMode);
        EXPECT_EQ(c.nodes.state().selectedTag, otherTag);
        const auto& rows = list->model().rows();
        EXPECT_EQ(rows[std::size_t(other)].accent, models::RowAccent::picked);
        // Auto Select loses its mark as soon as a node is picked by hand.
        EXPECT_FALSE(rows[0].selected);
        shot("node-picked", lang);

        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(0).topLeft() + QPoint(60, 30));
        c.clock.advance(0);
        EXPECT_TRUE(c.nodes.state().autoMode);
        EXPECT_TRUE(list->model().rows()[0].selected);
        c.disconnectNow();
        c.clock.advance(2500);
    }
}

// Chip 0 stands for the rule mode, labelled Smart, and chip 1 for the global one. Each pass ends
// in rule mode, which the first chip check of the next pass relies on.
TEST_F(ConnectTabTest, RoutingChipsCallTheControllerAndFollowWhatItPublishes) {
    ASSERT_TRUE(accounts.signIn("ok@mail.example"));
    for (const AppLanguage lang : {kEn, kZh}) {
        open(lang);
        ModeSelector* routing = tab->routingSelector();
        EXPECT_EQ(routing->note(), QString());
        ASSERT_TRUE(c.routing.state().loaded);
        EXPECT_TRUE(routing->chip(0)->selected());
        QTest::mouseClick(routing->chip(1), Qt::LeftButton);
        c.clock.advance(0);
        EXPECT_EQ(c.routing.mode(), foundation::RoutingMode::global);
        EXPECT_TRUE(routing->chip(1)->selected());
        EXPECT_FALSE(routing->chip(0)->selected());
        // The choice is also written to the preferences, not just kept in the controller.
        EXPECT_EQ(c.prefs.getString("routing_mode_v1"), QString("global"));
        shot("routing-global", lang);
        // The selected chip again: the controller is asked and nothing changes.
        QTest::mouseClick(routing->chip(1), Qt::LeftButton);
        EXPECT_TRUE(routing->chip(1)->selected());

        // Connected, the core refuses: the old mode comes back.
        c.connectNow();
        ASSERT_EQ(status(), foundation::ConnectionStatus::connected);
        c.routingFails = true;
        QTest::mouseClick(routing->chip(0), Qt::LeftButton);
        // The refusal comes back asynchronously, so the clock moves until the controller is no
        // longer busy, for at most 20 steps of 100 ms.
        for (int i = 0; i < 20 && c.routing.busy(); ++i)
            c.clock.advance(100);
        // The click asked for rule mode; global here means that the refused change was taken back.
        EXPECT_EQ(c.routing.mode(), foundation::RoutingMode::global);
        EXPECT_TRUE(routing->chip(1)->selected());
        // Not without a word: why, under the selector, above the node list.
        const QString why = foundation::localizedErrorText(QStringLiteral("setRoutingMode hot reload rejected by core"));
        EXPECT_EQ(routing->note(), lang.pick(QStringLiteral("无法切换到智能模式：") + why,
                                             QStringLiteral("Could not switch to Smart: ") + why));
        // The note gets its height from the layout, so the tab has to settle before its size and
        // position are checked.
        testkit::settle(*tab);
        ASSERT_TRUE(routing->noteView()->isVisible());
        EXPECT_GT(routing->noteView()->height(), 0);
        EXPECT_LE(routing->noteView()->mapTo(tab, QPoint(0, routing->noteView()->height())).y(), tab->listTop());
        shot("routing-refused", lang);
        c.routingFails = false;
        // The same click with a core that accepts: the mode changes and the note of the earlier
        // refusal disappears.
        QTest::mouseClick(routing->chip(0), Qt::LeftButton);
        for (int i = 0; i < 20 && c.routing.busy(); ++i)
            c.clock.advance(100);
        EXPECT_EQ(c.routing.mode(), foundation::RoutingMode::rule);
        EXPECT_TRUE(routing->chip(0)->selected());
        EXPECT_EQ(routing->note(), QString());
        c.disconnectNow();
        c.clock.advance(2500);
    }
}

// The same panel at two widths: all cards in one row first, then two rows of two after the window
// is made narrow.
TEST_F(ConnectTabTest, StatisticsFormTwoRowsOnANarrowWindow) {
    ASSERT_TRUE(accounts.signIn("ok@mail.example"));
    open(kEn);
    c.connectNow();
    ASSERT_EQ(status(), foundation::ConnectionStatus::connected);
    StatsPanel* stats = tab->statsPanel();
    EXPECT_FALSE(stats->gridLayout());
    EXPECT_EQ(stats->panel()->height(), 56);
    host.resize(380, 720);
    // Resizing the host does not resize the tab, as no layout ties the two together here.
    tab->setGeometry(host.rect());
    QTest::qWait(0);
    EXPECT_TRUE(stats->gridLayout());
    EXPECT_EQ(stats->panel()->width(), 332);
    // The second row adds a card's 42 px and a gap of 8 px to the single row's height: 56 + 50 =
    // 106.
    EXPECT_EQ(stats->panel()->height(), 106);
    EXPECT_EQ(stats->card(0)->y(), stats->card(1)->y());
    // Cards 0 and 1 share the upper row and cards 2 and 3 the lower one, so card 2 sits 50 px
    // below card 0 and, as checked below, at the same left edge.
    EXPECT_EQ(stats->card(2)->y() - stats->card(0)->y(), 42 + 8);
    EXPECT_LT(stats->card(0)->x(), stats->card(1)->x());
    EXPECT_EQ(stats->card(0)->x(), stats->card(2)->x());
    EXPECT_GE(stats->geometry().height(), 106 + 8);
}

}  // namespace
}  // namespace brenlow::shell::screens::connect
