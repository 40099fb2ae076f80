// The CONNECT tab's parts on their own: the node list over the real node list controller (a
// URL test updating its rows, the re-test button, the wheel, 300 rows), the engine selector, a
// disabled chip, and the administrator dialog over the elevation controller.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "connect_fixture.hpp"
#include "connection/elevation_controller.hpp"
#include "screenshot.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/underlay.hpp"
#include "shell/screens/connect/admin_required_dialog.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/screens/connect/mode_selectors.hpp"
#include "shell/screens/connect/node_list_panel.hpp"
#include "shell/screens/link_button.hpp"
#include "test_host.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens::connect {
namespace {

using foundation::AppLanguage;
using foundation::NodeStatus;

// Suffix for the screenshot names, without which the second language would overwrite the pictures
// of the first.
QString langName(AppLanguage lang) {
    return lang.chinese ? QStringLiteral("zh") : QStringLiteral("en");
}

// Sends one wheel event to the middle of the target, synchronously, so the offset can be read
// right after the call. The pixel delta is zero, which leaves the angle delta to decide: 120 is
// one notch of a common wheel, positive turns up and negative down.
void wheel(QWidget* target, int dy) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent e(at, target->mapToGlobal(at), QPoint(0, 0), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &e);
}

// Until the chips' blends are over (their frames come slowly on a loaded machine).
void settleChips(std::initializer_list<ModeSelector*> selectors) {
    // Waits in real time, since the blends do not run on the manual clock: at most 125 rounds of
    // 40 ms, 5 s in all. When that is used up it simply returns and the test goes on.
    for (int i = 0; i < 125; ++i) {
        bool moving = false;
        for (auto* s : selectors)
            moving = moving || s->chip(0)->blending() || s->chip(1)->blending();
        if (!moving) return;
        QTest::qWait(40);
    }
}

// Fixture for the list inside a real tab. No account is signed in, so its tests connect through
// the controllers directly and not with the switch, which would refuse.
class NodeListTest : public ::testing::Test {
  protected:
    testkit::Controllers c;
    testkit::Accounts accounts{c.backend};
    TestHost host{c.clock};

    // Returns a new tab on the host. The caller deletes it at the end of its pass so that the next
    // one does not lie over it. The plan and snack callbacks are empty, so tests should keep away
    // from actions that need them.
    ConnectTab* openTab(AppLanguage lang) {
        auto* tab = new ConnectTab({.clock = c.clock,
                                    .controller = c.conn,
                                    .nodes = c.nodes,
                                    .routing = c.routing,
                                    .stats = c.stats,
                                    .notifier = accounts.notifier,
                                    .language = lang,
                                    .goToPlan = {},
                                    .showSnack = {}},
                                   &host);
        tab->setGeometry(host.rect());
        host.show();
        tab->show();
        QTest::qWait(0);
        return tab;
    }
};

// Follows one check from the click on the re-test button through the running state to the results
// in the rows.
TEST_F(NodeListTest, UrlTestResultsUpdateTheRowsInPlace) {
    for (const AppLanguage lang : {kEn, kZh}) {
        ConnectTab* tab = openTab(lang);
        c.connectNow();
        ASSERT_EQ(c.conn.state().status, foundation::ConnectionStatus::connected);
        NodeListPanel* list = tab->nodeList();
        // Gets past the time after a connect in which node operations are held back; a re-test
        // clicked earlier could be ignored.
        c.clock.advance(3000);
        // Prepares the answers for the next check with a delay of 4000 ms, which leaves time to
        // look at the rows while it is still running.
        c.urlTestResults({{"HK 01", 46}, {"JP 02", 171}}, 4000);
        // Works on a copy of the state and hands it back with setState(), so the list hears of the
        // change as it would of a real one.
        auto unmeasured = c.nodes.state();
        for (auto& n : unmeasured.nodes)
            n = foundation::withLatency(n, NodeStatus::unknown, -1);
        // With all latencies unknown, the "Checking" text and the figures read later can only come
        // from the check started here.
        c.nodes.setState(unmeasured);
        // The re-test button runs a check with the default options.
        const int before = c.api.count("/urltest/stream");
        // The button is painted in the viewport and is no widget of its own, so the click goes to
        // the centre of its rectangle.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->retestRect().center());
        c.clock.advance(0);
        // Counted as a difference, because the earlier steps and the previous language may have
        // made requests of their own.
        ASSERT_EQ(c.api.count("/urltest/stream"), before + 1);
        EXPECT_TRUE(list->retestSpinning());
        // Row 0 is Auto Select, so row 1 is the first node.
        EXPECT_EQ(list->model().rows()[1].latencyText, lang.pick("检测中", "Checking"));
        testkit::settle(*tab);
        shell::testing::saveScreenshot(host, "connect/node-list-checking-" + langName(lang));

        // Now the prepared answers are due.
        c.clock.advance(4000);
        // A node switch may still be going on after the results; the clock moves until it is over,
        // for at most 10 steps of 500 ms.
        for (int i = 0; i < 10 && c.nodes.state().isSwitching; ++i)
            c.clock.advance(500);
        const auto& rows = list->model().rows();
        EXPECT_EQ(rows[1].latencyText, QString("46 ms"));
        // The colour follows the figure: 46 ms is green and 171 ms, two lines below, is amber.
        EXPECT_EQ(rows[1].latencyColour, 0xFF34C759u);
        EXPECT_EQ(rows[2].latencyText, QString("171 ms"));
        EXPECT_EQ(rows[2].latencyColour, 0xFFE8A317u);
        EXPECT_FALSE(list->retestSpinning()) << "nothing turns once the check is over";
        testkit::settle(*tab);
        shell::testing::saveScreenshot(host, "connect/node-list-latencies-" + langName(lang));
        c.disconnectNow();
        c.clock.advance(2500);
        // Removed before the next openTab(), while the controllers it refers to are still alive.
        delete tab;
    }
}

// One long list taken through wheel, state change, accessibility, keyboard and emptying. The steps
// build on each other: each starts from the scroll position and selection that the one before it
// left.
TEST_F(NodeListTest, ThreeHundredRowsScrollWithTheWheelAndStopAtTheEnds) {
    // Controllers of its own with 300 tags, apart from the fixture's. The number is padded to
    // three digits, so index 7 gives "香港 007 高速".
    testkit::Controllers many([] {
        QStringList tags;
        for (int i = 0; i < 300; ++i)
            tags << QString::fromUtf8("香港 %1 高速").arg(i, 3, 10, QChar('0'));
        return tags;
    }());
    // The nodes take the same way as a subscription: JSON text to maps, maps to server nodes, and
    // those into the controller.
    many.nodes.loadNodes(foundation::parseServerNodes(*foundation::nodeMapsFromJson(many.subscription.text)));
    // The last number, 81, is space kept free under the last row; it appears again in the scroll
    // range and in the check of the last row below.
    NodeListPanel list(many.nodes, kEn, 0, 81);
    list.resize(420, 488);
    list.show();
    QTest::qWait(0);
    ASSERT_EQ(list.model().rowCount(), 301);
    // Only the displayed title is translated: "香港 000 高速" becomes English here, while selection
    // goes on using the node's own name.
    EXPECT_EQ(list.model().rows()[1].title, QString("Hong Kong 000 High Speed"));
    // The range is the height of the Auto Select row, 300 node rows and the 81 px of free space,
    // less what the viewport shows at once.
    EXPECT_EQ(list.maxScrollOffset(), NodeListPanel::kAutoRowHeight + 300 * NodeListPanel::kNodeRowHeight +
                                          81 - list.viewport()->height());

    wheel(list.viewport(), 120);  // up at the top: stays
    EXPECT_EQ(list.scrollOffset(), 0);
    wheel(list.viewport(), -120);
    // One notch of 120 moves the content by 120 px.
    EXPECT_EQ(list.scrollOffset(), 120);
    EXPECT_EQ(list.rowAt(QPoint(10, 0)), 1) << "the Auto Select row scrolled away";
    // Asks for 200 times 240, 48,000 px in total, to see the offset stop at its maximum instead of
    // running past the end.
    for (int i = 0; i < 200; ++i)
        wheel(list.viewport(), -240);
    EXPECT_EQ(list.scrollOffset(), list.maxScrollOffset());
    // Height less 82 is the lowest pixel above the 81 px kept free, and it must still belong to
    // the last row.
    EXPECT_EQ(list.rowAt(QPoint(10, list.viewport()->height() - 82)), 300) << "the last row clears the bar";

    // A latency result for a row in view keeps the position.
    const int before = list.scrollOffset();
    // Node 299 is shown in row 300, since Auto Select shifts every node down by one.
    auto s = many.nodes.state();
    s.nodes[299] = foundation::withLatency(s.nodes[299], NodeStatus::ok, 12);
    many.nodes.setState(s);
    // The new state reaches the list while it stands at the very end, where a rebuild that reset
    // the scroll position would show at once.
    EXPECT_EQ(list.scrollOffset(), before);
    EXPECT_EQ(list.model().rows()[300].latencyText, QString("12 ms"));

    // Assistive technology and automation find every row by its identifier.
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&list);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::List);
    // All rows are reported as children, including those scrolled out of view.
    ASSERT_EQ(a11y->childCount(), 301);
    EXPECT_EQ(a11y->child(0)->text(QAccessible::Name), QString("OVRA_NODE_AUTO"));
    EXPECT_TRUE(a11y->child(0)->state().selected) << "automatic selection on";
    // A row's identifier is the fixed prefix followed by the node's name, so it does not change
    // with the displayed language.
    EXPECT_EQ(a11y->child(300)->text(QAccessible::Name), "OVRA_NODE_" + many.nodes.state().nodes[299].name);
    EXPECT_EQ(a11y->child(300)->text(QAccessible::Value), QString("12 ms"));
    EXPECT_EQ(a11y->indexOfChild(a11y->child(300)), 300);

    // From the keyboard: End marks the last row and brings it into view, Enter picks it (while
    // disconnected the pick only changes the selection), Home goes back to the top.
    list.setFocus();
    QTest::keyClick(&list, Qt::Key_End);
    EXPECT_EQ(list.keyboardRow(), 300);
    EXPECT_EQ(list.scrollOffset(), list.maxScrollOffset());
    // From row 300 up to row 299, which is node 298; that is the name expected after Enter.
    QTest::keyClick(&list, Qt::Key_Up);
    QTest::keyClick(&list, Qt::Key_Return);
    // The pick goes through the controller, so work due on its clock has to run before the state
    // is read.
    many.clock.advance(0);
    EXPECT_EQ(many.nodes.state().selectedTag, many.nodes.state().nodes[298].name);
    EXPECT_FALSE(many.nodes.state().autoMode);
    // The interface fetched before the pick must report the present state, not the one it was
    // created with.
    EXPECT_TRUE(a11y->child(299)->state().selected);
    EXPECT_TRUE(a11y->child(299)->state().focused);
    EXPECT_FALSE(a11y->child(0)->state().selected);
    QTest::keyClick(&list, Qt::Key_Home);
    EXPECT_EQ(list.scrollOffset(), 0);
    // Home put the keyboard's mark on row 0, so Space picks Auto Select.
    QTest::keyClick(&list, Qt::Key_Space);
    many.clock.advance(0);
    EXPECT_TRUE(many.nodes.state().autoMode) << "Auto Select from the keyboard";

    // An emptied list takes no space.
    many.nodes.loadNodes({});
    EXPECT_TRUE(list.isHidden());
}

// A backdrop like the shell's, counting its paints; as an underlay the list draws it itself.
class Backdrop : public QWidget {
  public:
    // Promises Qt that each paint covers the whole widget, which holds because the gradient fills
    // the full rectangle.
    Backdrop() { setAttribute(Qt::WA_OpaquePaintEvent); }
    // Raised only in paintEvent(). When the list draws the backdrop through paintUnderlay() it
    // goes to paint() directly and is not counted, so the number tells how often the backdrop
    // widget itself was repainted.
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter p(this);
        paint(p);
    }
    // Shared by the widget and the underlay, so both ways give the same pixels and a difference in
    // the pictures must come from the list.
    void paint(QPainter& p) const {
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(7, 19, 26));
        g.setColorAt(0.5, QColor(60, 40, 90));
        g.setColorAt(1, QColor(6, 4, 10));
        p.fillRect(rect(), g);
    }
};
// The same picture, but offered to the list through the underlay interface. The plain Backdrop
// lacks that interface and so gives the see-through list for comparison.
class UnderlayBackdrop : public Backdrop, public kit::Underlay {
  public:
    // Area is a rectangle of the backdrop, drawn with its top left corner at the painter's origin.
    // For a list at (0, 60) the gradient is shifted up by 60 px, so the list shows the part that
    // lies behind it. Save and restore give the painter back with its old transform.
    void paintUnderlay(QPainter& p, const QRect& area) const override {
        p.save();
        p.translate(-area.topLeft());
        paint(p);
        p.restore();
    }
    // Constant, since the picture depends on the size alone and the tests set that before they
    // create the list.
    quint64 underlayGeneration() const override { return 1; }
};

// Over the shell's backdrop the list paints its part of the backdrop and its rows from its own
// copies: it looks as the see-through list does, and a scroll step repaints the list alone.
TEST_F(NodeListTest, OverAnUnderlayTheListLooksTheSameAndScrollsAlone) {
    // Forty nodes are enough to scroll and keep the pixel comparison short.
    testkit::Controllers many([] {
        QStringList tags;
        for (int i = 0; i < 40; ++i)
            tags << QString::fromUtf8("香港 %1 高速").arg(i, 3, 10, QChar('0'));
        return tags;
    }());
    many.nodes.loadNodes(foundation::parseServerNodes(*foundation::nodeMapsFromJson(many.subscription.text)));
    auto s = many.nodes.state();
    // Each row gets a latency of its own, from 30 to 303 ms, so a row painted in the wrong place
    // would show in the comparison.
    for (int i = 0; i < 40; ++i)
        s.nodes[i] = foundation::withLatency(s.nodes[i], NodeStatus::ok, 30 + 7 * i);
    many.nodes.setState(s);

    // Builds a list on the given backdrop, scrolls it and returns the picture of both. The list is
    // a local child of the backdrop and goes first, so the backdrop does not delete it again.
    const auto shoot = [&](Backdrop& backdrop, int offset) {
        backdrop.resize(420, 560);
        NodeListPanel list(many.nodes, kEn, 0, 81, &backdrop);
        // Placed 60 px down, so that an underlay drawn without its offset would give a visibly
        // shifted gradient.
        list.setGeometry(0, 60, 420, 500);
        backdrop.show();
        // Nothing is painted reliably before the window is exposed. EXPECT and not ASSERT, because
        // a fatal assertion cannot be used in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
        list.verticalScrollBar()->setValue(offset);
        QTest::qWait(20);
        // Both pictures are brought to one format without alpha, so that their channels can be
        // compared directly.
        QImage img = backdrop.grab().toImage().convertToFormat(QImage::Format_RGB32);
        backdrop.hide();
        return img;
    };
    for (const int offset : {0, 130, 1234}) {
        Backdrop plain;
        UnderlayBackdrop under;
        const QImage a = shoot(plain, offset), b = shoot(under, offset);
        // The loop below reads both pictures with the same coordinates, so their sizes have to
        // agree first.
        ASSERT_EQ(a.size(), b.size());
        int worst = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                // Keeps the largest difference of any single channel over all pixels. A pixel of
                // (60, 40, 90) against (61, 40, 87) gives 3, which is still accepted; one step
                // more at a single pixel fails the test.
                worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                  std::abs(qBlue(p) - qBlue(q))});
            }
        EXPECT_LE(worst, 3) << "offset " << offset;
    }

    // Declared before the list, so the list is destroyed first, as in the lambda above.
    UnderlayBackdrop under;
    under.resize(420, 560);
    NodeListPanel list(many.nodes, kEn, 0, 81, &under);
    list.setGeometry(0, 60, 420, 500);
    under.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&under));
    // An opaque viewport is what allows Qt to leave out the widgets behind it when the list
    // repaints.
    EXPECT_TRUE(list.viewport()->testAttribute(Qt::WA_OpaquePaintEvent));
    // Lets the first paints finish, as they would otherwise be counted as caused by scrolling.
    QTest::qWait(20);
    const int before = under.paints;
    // The wait after each step has its paint carried out; without it the five steps could merge
    // into a single repaint.
    for (int step = 1; step <= 5; ++step) {
        list.verticalScrollBar()->setValue(40 * step);
        QTest::qWait(20);
    }
    EXPECT_EQ(under.paints, before) << "scrolling painted the backdrop again";
}

// Starts with a bare selector and a counting callback, then takes the engine and routing selectors
// over their real controllers.
TEST(ModeChips, DisabledChipIgnoresTapsAndEngineChipsCallTheController) {
    int taps = 0;
    ModeSelector selector([&](int) { ++taps; });
    selector.resize(372, 46);
    selector.setChips({{{"Smart", true, true}, {"Global", false, true}}});
    selector.show();
    QTest::qWait(0);
    QTest::mouseClick(selector.chip(1), Qt::LeftButton);
    // A tap that was passed on would have raised the counter to 1 through the callback.
    EXPECT_EQ(taps, 0);
    EXPECT_FALSE(selector.chip(1)->selected());

    testkit::Controllers c;
    // Serves the hosts only and is not advanced in this test; the controllers run on c.clock.
    foundation::ManualClock clock;
    for (const AppLanguage lang : {kEn, kZh}) {
        // Made anew in each pass and destroyed at its end together with the column and both
        // selectors, while the controllers stay.
        TestHost host(clock);
        auto* column = new QWidget(&host);
        auto* v = new QVBoxLayout(column);
        v->setContentsMargins(24, 120, 24, 0);
        auto* engine = new EngineSelector(c.engine, lang, column);
        v->addWidget(engine);
        auto* routing = new RoutingSelector(c.routing, lang, column);
        v->addWidget(routing);
        v->addStretch(1);
        column->setGeometry(host.rect());
        host.show();
        QTest::qWait(0);
        const auto start = c.engine.mode();
        // Chip 0 is the system proxy and chip 1 is TUN. The starting mode is read from the
        // controller, so the check does not depend on a default.
        EXPECT_EQ(engine->chip(0)->selected(), start == foundation::EngineMode::systemProxy);
        QTest::mouseClick(engine->chip(1), Qt::LeftButton);
        c.clock.advance(0);
        EXPECT_EQ(c.engine.mode(), foundation::EngineMode::tun);
        EXPECT_TRUE(engine->chip(1)->selected());
        // The engine mode is written to the preferences as well.
        EXPECT_EQ(c.prefs.getString("engine_mode_v1"), QString("tun"));
        QTest::mouseClick(routing->chip(1), Qt::LeftButton);
        c.clock.advance(0);
        // The chips change colour gradually, so a picture taken at once would catch them halfway.
        settleChips({engine, routing});
        shell::testing::saveScreenshot(host, "connect/chips-tun-global-" + langName(lang));
        // Going back to the first chips also leaves both modes as the next pass should find them.
        QTest::mouseClick(engine->chip(0), Qt::LeftButton);
        QTest::mouseClick(routing->chip(0), Qt::LeftButton);
        c.clock.advance(0);
        EXPECT_EQ(c.engine.mode(), foundation::EngineMode::systemProxy);
        EXPECT_TRUE(engine->chip(0)->selected());
        settleChips({engine, routing});
        shell::testing::saveScreenshot(host, "connect/chips-proxy-smart-" + langName(lang));
    }
}

// Starts no process. It counts the elevated launches and reports success for both kinds by
// returning a default status, so the relaunch can be carried through inside the test.
class RecordingLauncher final : public platform::ProcessLauncher {
  public:
    int elevated = 0;
    tessel::Status launch_detached(const std::filesystem::path&, const std::vector<std::string>&,
                                   const std::filesystem::path&) override {
        return {};
    }
    tessel::Status launch_elevated(const std::filesystem::path&, const std::vector<std::string>&,
                                   const std::filesystem::path&) override {
        ++elevated;
        return {};
    }
};

// Takes the three ways out of the dialog in turn: the system proxy button, the confirm button, and
// the loss of the window.
TEST(AdminDialog, OpensOnceAndHandsItsAnswersToTheElevationController) {
    foundation::ManualClock clock;
    foundation::LogService log{clock, [](const QString&) {}, {}};
    foundation::PreferenceStore prefs;
    testkit::NoCommands commands;
    RecordingLauncher launcher;
    // The hooks write what they were asked to do into this list, so the order of the steps can be
    // checked as well as the steps.
    QStringList events;
    connection::ElevationController::Hooks hooks;
    TestHost host(clock);
    host.show();
    // Set to false near the end to make the presenter's window lookup return null.
    bool window = true;
    std::unique_ptr<AdminDialogPresenter> presenter;
    // The presenter needs the controller and the controller needs this hook, so the hook reaches
    // the presenter by reference and has to allow for its being null until the first pass creates
    // it.
    hooks.hasNavigatorContext = [&] { return presenter && presenter->hasWindow(); };
    hooks.switchToSystemProxy = [&] { events << "engine proxy"; };
    hooks.connect = [&] { events << "connect"; };
    // Returns a task that is already finished, so the relaunch does not wait for a core.
    hooks.stopCore = [&] {
        events << "stop core";
        return foundation::Task<void>::ready();
    };
    hooks.exitApp = [&](int code) { events << QString("exit %1").arg(code); };
    connection::ElevationController elevation(prefs, commands, launcher, clock, log,
                                              {"/opt/brenlow/brenlow", {}, "/opt/brenlow"}, hooks);

    for (const AppLanguage lang : {kEn, kZh}) {
        // The controller is the same in both passes; only the presenter is replaced, as it carries
        // the language.
        presenter = std::make_unique<AdminDialogPresenter>(
            elevation, lang, [&]() -> QWidget* { return window ? &host : nullptr; });
        elevation.requestElevation();
        // The second request comes while the dialog is open and must not add another one; the
        // search by object name below counts them.
        elevation.requestElevation();
        ASSERT_NE(presenter->dialog(), nullptr);
        EXPECT_EQ(host.findChildren<QWidget*>(QStringLiteral("admin-required")).size(), 1) << "shown once";
        AdminRequiredDialog* dialog = presenter->dialog();
        EXPECT_EQ(dialog->title(), lang.pick("需要管理员权限", "Administrator Required"));
        EXPECT_EQ(dialog->useSystemProxyButton()->label(), lang.pick("使用系统代理", "Use System Proxy"));
        EXPECT_TRUE(dialog->confirmButton()->active());
        EXPECT_TRUE(dialog->confirmButton()->isPrimary());
        // A click beside the panel leaves it open.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));
        EXPECT_NE(presenter->dialog(), nullptr);
        QTest::qWait(140);
        shell::testing::saveScreenshot(host, "connect/admin-required-" + langName(lang));

        // The dialog is gone after this click, so the local pointer must not be used again.
        QTest::mouseClick(dialog->useSystemProxyButton(), Qt::LeftButton);
        // The order matters: the engine has to be on the system proxy before the connect begins,
        // or it would start in the mode that needs the rights.
        EXPECT_EQ(events, (QStringList{"engine proxy", "connect"}));
        EXPECT_EQ(presenter->dialog(), nullptr);
        EXPECT_FALSE(elevation.adminDialogOpen());
        // The presenter forgets the dialog at once, but the widget itself is removed only when the
        // event loop runs.
        QTest::qWait(0);
        EXPECT_TRUE(host.findChildren<QWidget*>(QStringLiteral("admin-required")).isEmpty());
        events.clear();
    }

    // Confirm stores both flags and relaunches.
    elevation.requestElevation();
    ASSERT_NE(presenter->dialog(), nullptr);
    QTest::mouseClick(presenter->dialog()->confirmButton(), Qt::LeftButton);
    // The relaunch finishes on the manual clock, which is why the flags, the launch and the exit
    // are checked only after this step.
    clock.advance(200);
    EXPECT_EQ(prefs.getBool(connection::kAutoElevateKey), true);
    EXPECT_EQ(prefs.getBool(connection::kElevatePendingKey), true);
    EXPECT_EQ(launcher.elevated, 1);
    // The core is stopped before the application exits.
    EXPECT_EQ(events, (QStringList{"stop core", "exit 0"}));
    EXPECT_FALSE(elevation.adminDialogOpen());

    // A dialog that goes away with its window counts as closed; without a window none opens.
    elevation.requestElevation();
    ASSERT_NE(presenter->dialog(), nullptr);
    // Deletes the widget directly, without any answer given. The controller must still learn of
    // it, or it would take the dialog for open and refuse later requests.
    delete presenter->dialog();
    EXPECT_FALSE(elevation.adminDialogOpen());
    window = false;
    elevation.requestElevation();
    EXPECT_EQ(presenter->dialog(), nullptr);
    // A request that could not be shown must not leave the controller believing that a dialog is
    // open.
    EXPECT_FALSE(elevation.adminDialogOpen());
}

}  // namespace
}  // namespace brenlow::shell::screens::connect
