/*
 * Drives the connection controller through whole connects, disconnects, fallback starts,
 * reconnects and TUN actions, with fakes that record what it asks of the core, the account, the
 * subscription and the rest. Scripted replies end a call at once or leave it pending, so a test
 * can act in the middle of a connect. Timeouts, delays and cooldowns follow a manual clock and
 * pass when a test advances it. With the default replies a connect is complete when the call
 * returns; just the TUN egress diagnosis runs off the event loop and has to be waited for in real
 * time.
 */
#include "connection/connection_controller.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <deque>

#include "connection/modes/engine_mode_controller.hpp"
#include "connection/ports/mode_links.hpp"
#include "connection/nodes/node_list_controller.hpp"
#include "connection/nodes/penalty_failover.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using account::FetchResult;
using account::ParsedSubscription;
using account::SubscriptionFailure;
using foundation::Callback;
using foundation::ConnectionStatus;
using foundation::EngineMode;
using foundation::LogService;
using foundation::ManualClock;
using foundation::NodeListState;
using foundation::NodeStatus;
using foundation::PreferenceStore;
using foundation::Task;

// The order counts: without any other hint the start goes to the first node, HK 01, and the
// fallbacks follow the list. The server names are what FakeCore records and what the probe times
// are keyed by.
const QString kThreeNodes =
    R"([{"name":"HK 01","type":"anytls","server":"hk1.example","port":443,"password":"p"},)"
    R"({"name":"HK 02","type":"anytls","server":"hk2.example","port":443,"password":"p"},)"
    R"({"name":"JP 01","type":"anytls","server":"jp1.example","port":443,"password":"p"}])";

// A reply the test gives now (a value) or later (none: the call waits for `release`).
template <class T>
struct Scripted {
    // Taken from the front, one for each call. An entry without a value makes its call wait, which
    // differs from an empty queue: that one gives `fallback`.
    std::deque<std::optional<T>> replies;
    // Resolvers of the pending calls, oldest first.
    std::deque<typename Callback<T>::Resolve> waiting;
    // For a ConnResult<void> the default value is success, so an unscripted start or stop
    // succeeds.
    T fallback{};

    Task<T> next() {
        std::optional<T> r;
        if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
        } else {
            r = fallback;
        }
        if (r) return Task<T>::ready(*r);
        Callback<T> wait(
            [this](typename Callback<T>::Resolve resolve) { waiting.push_back(std::move(resolve)); });
        // The callback is passed as a parameter because parameters are moved into the coroutine's
        // frame. A capture would live in the lambda object, which is gone after this statement
        // while the coroutine still waits.
        return [](Callback<T> c) -> Task<T> { co_return co_await c; }(std::move(wait));
    }
    // Answers the oldest waiting call.
    void release(T value) {
        // The resolver leaves the queue before it is called, because the resumed code may call
        // `next` again and add to the same queue. There must be a waiting call: front() of an
        // empty deque is undefined.
        auto r = std::move(waiting.front());
        waiting.pop_front();
        r(std::move(value));
    }
};

// One object serves as both the core and the engine switch port, and is handed to the controller
// twice. Its answers describe a running, elevated service with the TUN driver present, so a hot
// switch of the engine succeeds and no elevation is asked for unless a scripted start fails with
// it.
struct FakeCore : CoreControl, EngineSwitchPort {
    Scripted<ConnResult<void>> starts, stops;
    QStringList started;  // server of each started configuration
    int stopCalls = 0;
    std::function<void()> onExit;
    QString workDir;

    Task<ConnResult<void>> startCore(CoreStartRequest request) override {
        // Noted before the reply is chosen, so failed and pending starts are counted too. The
        // configuration must be a JSON object with a "server" string, or the parse or the lookup
        // throws.
        started << QString::fromStdString(std::string(
            boost::json::parse(request.config.toStdString()).as_object().at("server").as_string()));
        return starts.next();
    }
    Task<ConnResult<void>> stopCore() override {
        ++stopCalls;
        return stops.next();
    }
    void setOnExit(std::function<void()> f) override { onExit = std::move(f); }
    QString appDataDir() override { return workDir; }

    bool coreRunning() const override { return true; }
    bool hasApiBase() const override { return true; }
    bool serviceMode() const override { return true; }
    // Stays at systemProxy whatever was set; the mode the tests compare comes from the
    // EngineModeController.
    std::optional<foundation::EngineMode> runningEngineMode() const override {
        return foundation::EngineMode::systemProxy;
    }
    void setRunningEngineMode(std::optional<foundation::EngineMode>) override {}
    bool isElevated() const override { return true; }
    bool tunDriverPresent() const override { return true; }
    Task<ConnResult<void>> postServiceSwitch(boost::json::object) override {
        return Task<ConnResult<void>>::ready({});
    }
    Task<bool> waitLocalPort(int, int) override { return Task<bool>::ready(true); }
    Task<ConnResult<void>> enableSystemProxySerialized() override {
        return Task<ConnResult<void>>::ready({});
    }
    Task<ConnResult<void>> disableSystemProxySerialized() override {
        return Task<ConnResult<void>>::ready({});
    }
};

struct FakeStats : StatsControl {
    QStringList calls;
    std::function<void()> onReconnect;
    void startStatsPolling() override { calls << "start"; }
    void stopStatsPolling(bool reset) override { calls << (reset ? "stop(reset)" : "stop"); }
    void setOnReconnect(std::function<void()> f) override { onReconnect = std::move(f); }
    void suppressStatsFailureWatch() override { calls << "suppress"; }
    void settleStatsFailureWatch() override { calls << "settle"; }
};

// Holds the list state that the controller reads and writes, so a test can prepare a selection
// through `setState` before a connect. Checks and failovers are recorded, not carried out.
struct FakeNodes : NodeListPort {
    LogService& log;
    NodeListState held;
    QStringList calls;
    std::vector<CheckOptions> checks;
    std::optional<ManualSwitch> manual;
    explicit FakeNodes(LogService& l) : log(l) {}

    const NodeListState& state() const override { return held; }
    void setState(NodeListState next) override { held = std::move(next); }
    int loads = 0;
    void loadNodes(std::vector<ServerNode> nodes) override {
        ++loads;
        held.nodes = std::move(nodes);
    }
    void resetSelection() override {
        calls << "resetSelection";
        // Drops the nodes along with the selection, so the list is empty afterwards.
        held = {};
    }
    void adoptStartedTag(const QString& tag) override {
        held.selectedTag = tag;
        held.isSwitching = false;
        held.pendingTag.clear();
    }
    void bumpCheckEpoch() override { calls << "bumpCheckEpoch"; }
    void connectBegin() override { calls << "connectBegin"; }
    void cancelPendingChecks() override { calls << "cancelPendingChecks"; }
    void holdNodeOps(qint64 ms, const QString& reason) override {
        calls << QString("hold %1 %2").arg(reason).arg(ms);
    }
    void onConnectionReady() override { calls << "ready"; }
    Task<void> runNodeCheck(CheckOptions o) override {
        checks.push_back(o);
        return Task<void>::ready();
    }
    void setSelectedRegion(const QString& r, bool) override { calls << "setSelectedRegion(" + r + ")"; }
    void clearRegionError() override {}
    void disposeRegionSelector(const QString&) override {}
    std::optional<ManualSwitch> lastManualSwitch() const override { return manual; }
    Task<void> penaltyFailover(QString tag, QString reason) override {
        calls << "penaltyFailover " + tag + " " + reason;
        return Task<void>::ready();
    }
};

struct FakeAccount : AccountPort {
    bool acked = true;
    // The blanks are there to show that the token is trimmed before it is used and saved.
    std::optional<QString> token = QString(" tok ");
    bool trial = false;
    int refreshes = 0;
    bool isPrivacyNoticeAcked() override { return acked; }
    std::optional<QString> readSessionToken() override { return token; }
    Task<bool> rejectTrialSession() override { return Task<bool>::ready(trial); }
    void refreshAccount() override { ++refreshes; }
};

struct FakeSubscription : SubscriptionPort {
    Scripted<FetchResult> fetches;
    // Filled when a fetch begins, not when it ends; its size is the number of fetches started,
    // pending ones included.
    QStringList fetchTokens;
    std::optional<QString> cache;
    std::optional<qint64> cacheAge;
    QString savedToken;
    int ranks = 0;
    FakeSubscription() { fetches.fallback = kThreeNodes; }

    Task<FetchResult> fetchNodeConfig(QString token) override {
        fetchTokens << token;
        return fetches.next();
    }
    std::optional<QString> readConfigCache() override { return cache; }
    std::optional<qint64> readConfigCacheTime() override { return cacheAge; }
    void writeSecureToken(const QString& t) override { savedToken = t; }
    Task<ParsedSubscription> parseSubscriptionConfig(QString text) override {
        ParsedSubscription p;
        // Text that isn't a list of node objects gives a result without nodes instead of an error,
        // which is the way to the "No available nodes" state.
        if (auto maps = foundation::nodeMapsFromJson(text)) {
            p.nodes = foundation::parseServerNodes(*maps);
            p.nodeMaps = std::move(*maps);
        }
        return Task<ParsedSubscription>::ready(std::move(p));
    }
    void extractRuleSetsInBackground(QString, QString) override {}
    Task<void> rankSubscriptionBases(bool) override {
        ++ranks;
        return Task<void>::ready();
    }
};

struct FakeNetwork : NetworkWatcherPort {
    QStringList calls;
    std::function<void()> onChange;
    void start(std::function<void()> f) override {
        calls << "start";
        onChange = std::move(f);
    }
    void stop() override { calls << "stop"; }
    void markFired() override { calls << "markFired"; }
};

struct FakeCommands : platform::CommandRunner {
    // Called off the event loop, so it touches no member. The route output has one line with a
    // default route, the other has two lines with an ovra interface; the diagnosis test expects
    // exactly these counts and flags.
    tessel::Result<platform::CommandOutput> run(const std::string& program, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        platform::CommandOutput out;
        const std::string text = program == "route" ? "  0.0.0.0   0.0.0.0   10.0.0.1  10.0.0.2  25\n"
                                                    : "Idx Met MTU State Name\n 12 5 1500 connected ovra0\n";
        out.out.assign(text.begin(), text.end());
        return out;
    }
};

// Members are built in the order they are declared: the controller takes references to those above
// it, and the two mode controllers take the controller. Moving one up could hand out a reference
// to something not yet constructed.
struct Controller : ::testing::Test {
    ManualClock clock;
    LogService log{clock, [](const QString&) {}, {}};
    PreferenceStore prefs;
    SettingsStore settings{prefs};
    QTemporaryDir work;
    FakeCore core;
    FakeStats stats;
    FakeNodes nodes{log};
    FakeAccount account;
    FakeSubscription subscription;
    FakeNetwork network;
    FakeCommands commands;
    SelectionCaches caches{prefs, clock};
    // Pre-rank connect times per server; a server not listed refuses, one set to 0 never answers.
    std::map<QString, qint64> probeMs;
    // Keeps the resolvers of the probes set to 0; nothing calls them, so these probes stay open
    // and the ranker's own time limit has to end the wait.
    std::vector<Callback<qint64>::Resolve> hangingProbes;
    PreRanker ranker{
        log, [this](QString host, int) -> Task<qint64> {
            const auto it = probeMs.find(host);
            // -1 stands for a refused connect. The map starts empty, so by default the pre-rank
            // reaches no node and the first one of the list is started.
            if (it == probeMs.end()) return Task<qint64>::ready(-1);
            if (it->second > 0) return Task<qint64>::ready(it->second);
            Callback<qint64> wait([this](Callback<qint64>::Resolve r) { hangingProbes.push_back(r); });
            return [](Callback<qint64> c) -> Task<qint64> { co_return co_await c; }(std::move(wait));
        }};
    CoreConfigBuilder builder{
        RuleSetAccess{[](const QString&) {}, [](const QString&, const QString&) { return true; },
                      [](const QString& w) { return QStringList{w}; }, [](const QString&) { return true; }},
        CoreConfigSettings{}};
    RoutingProfileClient routingApi{log, [](QString, QByteArray, int) {
                                        return Task<ApiResult>::ready(ApiReply{200, {}});
                                    }};
    int elevationPrompts = 0;
    // The mode controllers are built after it; it reads them through the links.
    ModeLinks modeLinks;
    // The version given here equals the one the constructor stores under "sub_cache_version", so a
    // test starts as if the app had not been updated unless it overwrites that preference.
    ConnectionController ctl{
        {clock, log, prefs, core, core, stats, nodes, account, subscription, network, caches, ranker, builder,
         modeLinks.engine, modeLinks.routing, commands, [this] { ++elevationPrompts; }},
        {foundation::AppLanguage{false}, "1.1.1.15"}};
    EngineModeController engine{settings, log, ctl};
    RoutingModeController routing{
        {settings, log, ctl, engine, routingApi, builder, [this] { return work.path(); }}};

    Controller() {
        // Has to happen before the first connect, since the controller reads the engine and
        // routing modes through these links.
        modeLinks.point(engine, routing);
        core.workDir = work.path();
        prefs.setString("sub_cache_version", "1.1.1.15");
    }

    // Searches everything still in the log, so text from an earlier step of the same test matches
    // too. Where a message can occur more than once, compare `count` before and after instead.
    bool logged(const QString& tag, const QString& text) const {
        for (const auto& e : log.snapshot())
            if (e.tag == tag && e.message.contains(text)) return true;
        return false;
    }
    int count(const QString& tag, const QString& text) const {
        int n = 0;
        for (const auto& e : log.snapshot())
            if (e.tag == tag && e.message.contains(text)) n += e.repeatCount;
        return n;
    }
    ConnectionStatus status() const { return ctl.state().status; }
    // The task handle is dropped on return although the connect may still be pending. The tests
    // rely on the connect going on without it until a release or the clock moves it forward.
    void connectNow(bool force = false) {
        Task<void> t = ctl.connect(force);
        (void)t;
    }
    void connected() {
        connectNow();
        // A failure returns from this helper, not from the test that called it.
        ASSERT_EQ(status(), ConnectionStatus::connected);
    }
};

TEST_F(Controller, GatesRefuseWithoutNoticeOrLoginAndDebounceRepeats) {
    account.acked = false;
    connectNow();
    EXPECT_EQ(status(), ConnectionStatus::error);
    EXPECT_EQ(ctl.state().message,
              QString("Please agree to the privacy and service notice before continuing"));
    // A connect refused by the notice gate still takes an epoch; the debounced one below takes
    // none, which is how the two refusals are told apart.
    EXPECT_EQ(ctl.connectEpoch(), 1);

    account.acked = true;
    clock.advance(1000);
    connectNow();  // 1 s after the last one: refused
    EXPECT_EQ(ctl.connectEpoch(), 1);
    connectNow(true);  // forced: never debounced
    EXPECT_EQ(ctl.connectEpoch(), 2);
    EXPECT_EQ(status(), ConnectionStatus::connected);
    // Force skips the debounce but not the test for an existing connection.
    connectNow(true);  // already connected
    EXPECT_EQ(ctl.connectEpoch(), 2);

    Task<void> down = ctl.disconnect();
    // Blanks alone count as no login, since the token is trimmed first.
    account.token = QString("   ");
    // Two seconds are enough to pass the debounce, one was not; the other tests use the same step
    // between connects.
    clock.advance(2000);
    connectNow();
    EXPECT_EQ(ctl.state().error, QString("Please log in first"));
    EXPECT_TRUE(logged("Sub", "Not logged in, blocking subscription request"));

    account.token = QString("tok");
    account.trial = true;
    clock.advance(2000);
    connectNow();
    EXPECT_EQ(ctl.state().message, QString("Please log in first"));
    EXPECT_EQ(subscription.fetchTokens.size(), 1);  // only the forced connect fetched
}

TEST_F(Controller, SuccessfulConnectWiresThePollWatcherAndPostConnectTasks) {
    connected();
    EXPECT_EQ(ctl.state().message, QString("Connected"));
    EXPECT_FALSE(ctl.state().error);
    // The account gave " tok ", so both the fetch and the saved token show the trimmed form.
    EXPECT_EQ(subscription.fetchTokens, QStringList{"tok"});
    EXPECT_EQ(subscription.savedToken, QString("tok"));
    EXPECT_EQ(core.started, QStringList{"hk1.example"});
    EXPECT_EQ(nodes.state().selectedTag, QString("HK 01"));
    EXPECT_EQ(caches.readLastSelectedNode(), QString("HK 01"));
    // The old polling is stopped and its figures reset before the new one starts.
    EXPECT_EQ(stats.calls, (QStringList{"stop(reset)", "start"}));
    EXPECT_EQ(nodes.calls, (QStringList{"connectBegin", "ready"}));
    EXPECT_EQ(network.calls, (QStringList{"markFired", "start"}));
    EXPECT_EQ(subscription.ranks, 1);
    EXPECT_EQ(account.refreshes, 1);
    EXPECT_TRUE(logged("ConnectTrace",
                       R"("startTag":"HK 01","finalTag":"HK 01","cacheHit":false,"pathKind":"cold")"));
    EXPECT_TRUE(logged("ConnDiag", "startCore ok attempt=1/3 tag=HK 01"));

    EXPECT_TRUE(nodes.checks.empty());
    // The delay is tested at its edge: nothing at 7999 ms, the check at 8000 ms.
    clock.advance(7999);
    EXPECT_TRUE(nodes.checks.empty()) << "the post-connect check waits 8 s";
    clock.advance(1);
    ASSERT_EQ(nodes.checks.size(), 1u);
    EXPECT_FALSE(nodes.checks[0].bypassAutoSwitchCooldown);
    EXPECT_TRUE(nodes.checks[0].preserveExistingLatencyOnPartial);
    EXPECT_TRUE(nodes.checks[0].markMissingAsChecking);
    EXPECT_TRUE(logged("FastPath", R"("phase":"post_connect_urltest","reason":"global_auto_cache_cold")"));

    // A change of the network while connected re-ranks the bases by force and checks the nodes.
    network.onChange();
    // The first rank came from the connect, the second from the change. The check joins the
    // post-connect one at once, without another 8 s delay.
    EXPECT_EQ(subscription.ranks, 2);
    EXPECT_EQ(nodes.checks.size(), 2u);
}

TEST_F(Controller, PostConnectCheckIsDroppedAfterAnEngineChange) {
    connected();
    // The switch falls within the 8 s in which the post-connect check is still waiting, so its
    // delay runs out under another engine mode than the one it was planned in.
    engine.setEngineMode(EngineMode::tun);  // hot switch on the fake core succeeds
    ASSERT_EQ(engine.mode(), EngineMode::tun);
    EXPECT_TRUE(stats.calls.contains("suppress"));
    EXPECT_TRUE(stats.calls.contains("settle"));
    EXPECT_EQ(nodes.calls.count("hold engine_mode_switch 2000"), 2);
    clock.advance(8000);
    EXPECT_TRUE(nodes.checks.empty());
}

TEST_F(Controller, ARecentManualSwitchNamesTheStartNode) {
    // At 19 s the manual choice still decides the start, ahead of the first node of the list. The
    // second connect below sees a choice that is 23 s old, 21 s plus the 2 s the clock is
    // advanced, and starts HK 01 again.
    nodes.manual = ManualSwitch{"JP 01", clock.monotonicMs() - 19'000};
    connected();
    EXPECT_EQ(core.started, QStringList{"jp1.example"});
    EXPECT_EQ(ctl.metrics()->startDecisionPriority, QString("recent_manual_switch"));

    Task<void> down = ctl.disconnect();
    // The first connect left JP 01 both as the remembered and as the selected node. Either could
    // name the start node by itself and hide that the manual choice has expired.
    caches.clearLastSelectedNode();
    NodeListState s = nodes.state();
    s.selectedTag.clear();
    nodes.setState(s);
    nodes.manual = ManualSwitch{"JP 01", clock.monotonicMs() - 21'000};
    clock.advance(2000);
    connected();
    EXPECT_EQ(core.started.back(), QString("hk1.example"));
}

TEST_F(Controller, AColdCacheIsHelpedByAQuickPreRankWithinItsLimit) {
    // HK 01 is not listed and so refuses. Of the two that answer, JP 01 wins with 15 ms against 40
    // ms, which gives the 2 reachable nodes and the best time of 15 expected below.
    probeMs = {{"hk2.example", 40}, {"jp1.example", 15}};
    connected();
    EXPECT_EQ(core.started, QStringList{"jp1.example"});
    EXPECT_EQ(ctl.metrics()->startDecisionPriority, QString("pre_rank"));
    EXPECT_EQ(ctl.metrics()->preRankReachable, 2);
    EXPECT_EQ(ctl.metrics()->preRankBestMs, 15);
    EXPECT_TRUE(logged("FastPath", "cold_pre_rank reason=cache_cold n=3 ok=2 top=JP 01 15ms"));

    // Probes that never answer hold the connect for the pre-rank's limit only.
    Task<void> down = ctl.disconnect();
    // Without a remembered or selected node the cache is cold again; otherwise JP 01 would be
    // taken at once and the pre-rank would not run.
    caches.clearLastSelectedNode();
    NodeListState s = nodes.state();
    s.selectedTag.clear();
    nodes.setState(s);
    probeMs = {{"hk1.example", 0}, {"hk2.example", 0}, {"jp1.example", 0}};
    clock.advance(2000);
    connectNow();
    EXPECT_EQ(status(), ConnectionStatus::connecting);
    // 700 ms for the connects and 700 ms for the nodes' answers, 250 ms to spare.
    clock.advance(1649);
    EXPECT_EQ(status(), ConnectionStatus::connecting);
    clock.advance(1);
    EXPECT_EQ(status(), ConnectionStatus::connected);
    EXPECT_EQ(ctl.metrics()->preRankReachable, 0);
    // No probe answered, so the start falls back to the first node of the list.
    EXPECT_EQ(core.started.back(), QString("hk1.example"));
}

TEST_F(Controller, CachedSubscriptionIsUsedAtOnceAndRefreshedInTheBackgroundWithAThrottle) {
    subscription.cache = kThreeNodes;
    // 25 minutes are 1,500,000 ms, the age in the log line below. The fake's age does not move
    // with the clock or with a fetch; the test sets it by hand.
    subscription.cacheAge = 25 * 60'000;
    connected();
    EXPECT_TRUE(
        logged("Sub", "Cached subscription age=1500000ms, using stale cache and refreshing in background"));
    EXPECT_TRUE(logged("ConnDiag", "config ready source=cache versionChanged=false"));
    EXPECT_EQ(subscription.fetchTokens.size(), 1);  // the background refresh

    Task<void> down = ctl.disconnect();
    subscription.cacheAge = 60'000;
    clock.advance(10'000);
    connected();
    // The throttle counts from the start of the last fetch. This connect comes 10 s after it and
    // doesn't fetch; the next comes 30 s after it and does, although the cache still gives its age
    // as 60 s.
    EXPECT_EQ(subscription.fetchTokens.size(), 1);  // throttled: 10 s after the last fetch start
    EXPECT_EQ(count("Sub", "using stale cache"), 1);
    Task<void> again = ctl.disconnect();
    clock.advance(20'000);
    connected();
    EXPECT_EQ(subscription.fetchTokens.size(), 2);
}

TEST_F(Controller, AnAppUpdateForgetsTheStartCachesAndFetchesAfresh) {
    prefs.setString("sub_cache_version", "1.1.1.14");
    subscription.cache = kThreeNodes;
    // Latencies and fast path winners are kept per engine and routing mode. The scope has to match
    // the modes the fixture starts with, or the controller would look under another key and find
    // nothing.
    const QString scope = foundation::latencyScope(EngineMode::systemProxy, foundation::RoutingMode::rule);
    // The winner and the remembered node both name JP 01 while the latency cache names HK 02. A
    // start on HK 02 therefore shows at once that the first two were forgotten and the third was
    // kept.
    caches.saveFastPathWinner("JP 01", scope);
    caches.saveLastSelectedNode("JP 01");
    caches.saveLatencyCache({{"HK 02", 60}}, scope);
    connected();
    EXPECT_TRUE(
        logged("Sub", "App version changed ("));  // the versions themselves read like addresses to the log
    EXPECT_TRUE(logged("Sub", "), forcing fresh subscription"));
    // The cached subscription was there but is passed over after a change of version.
    EXPECT_EQ(subscription.fetchTokens.size(), 1);
    EXPECT_EQ(prefs.getString("sub_cache_version"), QString("1.1.1.15"));
    EXPECT_FALSE(caches.readFastPathWinner(scope));
    // The latency cache survives and steers the start.
    EXPECT_EQ(core.started, QStringList{"hk2.example"});
}

TEST_F(Controller, ASignInFillsTheNodeListWithoutConnectingAndASignOutEmptiesIt) {
    const QString scope = foundation::latencyScope(EngineMode::systemProxy, foundation::RoutingMode::rule);
    caches.saveLatencyCache({{"HK 02", 60}}, scope);
    subscription.cache = kThreeNodes;
    ctl.followSignIn(true);
    ASSERT_EQ(nodes.held.nodes.size(), 3u);
    // The cached latency is shown before any connection exists; a node without an entry stays
    // unknown.
    EXPECT_EQ(nodes.held.nodes[1].status, NodeStatus::ok);
    EXPECT_EQ(nodes.held.nodes[1].latencyMs, 60);
    EXPECT_EQ(nodes.held.nodes[0].status, NodeStatus::unknown);
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    EXPECT_TRUE(core.started.isEmpty());
    EXPECT_TRUE(subscription.fetchTokens.isEmpty()) << "the cached subscription serves";
    // A second sign-in notice finds the list filled and must not load it again.
    ctl.followSignIn(true);
    EXPECT_EQ(nodes.loads, 1);
    ctl.followSignIn(false);
    EXPECT_TRUE(nodes.held.nodes.empty());
    EXPECT_EQ(nodes.calls.count("resetSelection"), 1) << "the node choice goes with the session";

    // Nothing cached (a first sign-in): one fetch, with the token of the new session.
    subscription.cache.reset();
    account.token = QString("fresh");
    ctl.followSignIn(true);
    EXPECT_EQ(subscription.fetchTokens, QStringList{"fresh"});
    EXPECT_EQ(nodes.held.nodes.size(), 3u);
    EXPECT_EQ(status(), ConnectionStatus::disconnected);

    // A failed fetch is only logged: the switch is not in an error the user never caused.
    ctl.followSignIn(false);
    // Scripted for the next fetch alone; later ones would get the three nodes again.
    subscription.fetches.replies.push_back(
        FetchResult(std::unexpected(SubscriptionFailure{SubscriptionFailure::Kind::Plain, "refused", {}})));
    ctl.followSignIn(true);
    EXPECT_TRUE(nodes.held.nodes.empty());
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    EXPECT_TRUE(logged("Sub", "node list load failed: refused"));
}

TEST_F(Controller, ANodeListLoadSharesItsFetchWithAConnectThatOvertakesIt) {
    // Leaves the load's fetch pending, so that the connect arrives in the middle of it.
    subscription.fetches.replies.push_back(std::nullopt);
    Task<void> loading = ctl.loadNodeList();
    ASSERT_EQ(subscription.fetchTokens.size(), 1);
    connectNow();
    // One release resumes both the load and the connect. A second fetch would have been answered
    // from `fallback` and would show up as a second token.
    subscription.fetches.release(kThreeNodes);
    EXPECT_TRUE(loading.done());
    EXPECT_EQ(subscription.fetchTokens.size(), 1);
    EXPECT_EQ(status(), ConnectionStatus::connected);
    EXPECT_EQ(nodes.loads, 1) << "the connect loads its own list; the overtaken load drops its result";

    // While connected the list is the connect's: a load does nothing.
    Task<void> again = ctl.loadNodeList();
    EXPECT_TRUE(again.done());
    EXPECT_EQ(nodes.loads, 1);
    EXPECT_EQ(subscription.fetchTokens.size(), 1);
}

TEST_F(Controller, FetchFailuresEndInTheirErrorStates) {
    // The session case expects the message this error builds itself, so the test doesn't repeat
    // its wording.
    account::SubscriptionError session{401, "", "token expired"};
    struct Case {
        const char* name;
        SubscriptionFailure failure;
        QString message;
    };
    // The account's text reaches the user as it came, while the plain failure's technical text is
    // replaced by a general message.
    const Case cases[] = {
        {"account", {SubscriptionFailure::Kind::Account, "Subscription expired", {}}, "Subscription expired"},
        {"session", {SubscriptionFailure::Kind::Session, "", session}, session.sessionErrorMessage()},
        {"network",
         {SubscriptionFailure::Kind::Plain, "SocketException: refused", {}},
         "Failed to fetch config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        subscription.fetches.replies.push_back(FetchResult(std::unexpected(c.failure)));
        // Moves past the debounce; a connect refused by it would leave the previous case's state
        // in place and the test would compare that.
        clock.advance(2000);
        connectNow();
        EXPECT_EQ(status(), ConnectionStatus::error);
        EXPECT_EQ(ctl.state().message, c.message);
        EXPECT_TRUE(core.started.isEmpty());
    }
    EXPECT_TRUE(logged("Sub", "Subscription auth failed status=401"));
}

TEST_F(Controller, ConcurrentFetchesShareOne) {
    subscription.fetches.replies.push_back(std::nullopt);
    connectNow();
    ASSERT_EQ(subscription.fetchTokens.size(), 1);
    Task<void> down = ctl.disconnect();  // status disconnecting: the first connect will stop
    clock.advance(2000);
    connectNow();
    EXPECT_TRUE(logged("Sub", "cache-miss fetchConfig already in flight, awaiting shared future"));
    EXPECT_EQ(subscription.fetchTokens.size(), 1);
    // Both connects wait for this one answer. The first is outdated by the disconnect and ends
    // here, the second goes on, so just one core is started.
    subscription.fetches.release(kThreeNodes);
    EXPECT_EQ(status(), ConnectionStatus::connected);
    EXPECT_EQ(core.started.size(), 1);
}

TEST_F(Controller, FailedStartsFallBackToOtherNodesUntilAKeywordOrTheCandidatesEnd) {
    struct Case {
        const char* name;
        // Replies for the attempts in turn. Once they are used up a further start would succeed by
        // default, so an end in error also proves that no further attempt was made.
        std::vector<std::optional<ConnResult<void>>> starts;
        QStringList started;
        ConnectionStatus end;
        QString message;
    };
    const auto fail = [](const char* text) {
        return std::optional<ConnResult<void>>(std::unexpected(ConnError::other(text)));
    };
    const Case cases[] = {
        {"second node starts",
         {fail("dial failed"), ConnResult<void>{}},
         {"hk1.example", "hk2.example"},
         ConnectionStatus::connected,
         "Connected"},
        {"a keyword stops after one attempt",
         {fail("load WINTUN.DLL failed")},
         {"hk1.example"},
         ConnectionStatus::error,
         "Core start failed"},
        {"VPN permission",
         {fail("VPN_PERMISSION_REQUIRED")},
         {"hk1.example"},
         ConnectionStatus::error,
         "VPN configuration permission required. Please tap \"Allow\" in the popup, or enable it in Settings "
         "→ VPN."},
        {"three attempts",
         {fail("a"), fail("b"), fail("c")},
         {"hk1.example", "hk2.example", "jp1.example"},
         ConnectionStatus::error,
         "Core start failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state carries over from case to case on the same controller, and a connect while
        // connected would be ignored.
        if (status() == ConnectionStatus::connected) Task<void> down = ctl.disconnect();
        // Each case starts as a first connect would: nothing selected or remembered.
        NodeListState fresh = nodes.state();
        fresh.selectedTag.clear();
        nodes.setState(fresh);
        caches.clearLastSelectedNode();
        core.started.clear();
        core.starts.replies.assign(c.starts.begin(), c.starts.end());
        // Taken after the disconnect above, which stops the core itself and must not count as a
        // stop of a failed attempt.
        const int stopsBefore = core.stopCalls;
        clock.advance(2000);
        connectNow();
        EXPECT_EQ(core.started, c.started);
        EXPECT_EQ(status(), c.end);
        EXPECT_EQ(ctl.state().message, c.message);
        // Every failed attempt that may be followed by another stops the core first.
        const bool keyword = c.started.size() == 1 && c.end == ConnectionStatus::error;
        EXPECT_EQ(core.stopCalls - stopsBefore,
                  keyword ? 0 : static_cast<int>(c.starts.size()) - (c.end == ConnectionStatus::connected));
    }
    // These lines look at the last case, where a second and a third node were tried.
    EXPECT_EQ(ctl.metrics()->pathKind, QString("fallback"));
    EXPECT_TRUE(logged("FastPath", R"("phase":"fallback_pick","attempt":2,"triedTags":["HK 01"])"));
    EXPECT_TRUE(logged("Conn", "core startup failed before tunnel ready tag=JP 01 detail=c"));
}

TEST_F(Controller, AStartThatNeverSignalsIsAFailedAttemptAfterThirtySeconds) {
    // Just the first start hangs. The second has no scripted reply and succeeds, so the connect
    // ends connected on the next node.
    core.starts.replies = {std::nullopt};
    connectNow();
    EXPECT_EQ(status(), ConnectionStatus::connecting);
    clock.advance(30'000);
    EXPECT_TRUE(logged("Conn", "startCore failed on tag=HK 01 (attempt 1/3): startCore timed out after 30s"));
    EXPECT_EQ(core.started.size(), 2);
    EXPECT_EQ(status(), ConnectionStatus::connected);
}

TEST_F(Controller, ElevationRequiredEndsDisconnectedWithThePrompt) {
    // Unlike other failed starts this one moves on to no other node and leaves no error: the state
    // goes back to disconnected with an empty message, and the prompt callback is called once.
    core.starts.replies = {
        ConnResult<void>(std::unexpected(ConnError{ConnError::Kind::elevationRequired, "admin"}))};
    connectNow();
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    EXPECT_EQ(ctl.state().message, QString());
    EXPECT_FALSE(ctl.state().error);
    EXPECT_EQ(elevationPrompts, 1);
    EXPECT_EQ(core.started.size(), 1);
}

TEST_F(Controller, AStartThatSucceedsAfterADisconnectIsStoppedAgain) {
    core.starts.replies = {std::nullopt};
    connectNow();
    Task<void> down = ctl.disconnect();
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    EXPECT_EQ(ctl.state().message, QString("Disconnected"));
    // Counted after the disconnect's own stop, so the one extra stop below belongs to the late
    // start.
    const int stops = core.stopCalls;
    // The core comes up when nobody wants it any more. Without another stop it would run on while
    // the state says disconnected, and its node must not be remembered as the last one used.
    core.starts.release({});
    EXPECT_EQ(core.stopCalls, stops + 1);
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    EXPECT_FALSE(caches.readLastSelectedNode());
}

TEST_F(Controller, AStartOvertakenByANewerConnectLeavesItAlone) {
    core.starts.replies = {std::nullopt, std::nullopt};
    connectNow();
    Task<void> down = ctl.disconnect();
    clock.advance(2000);
    connectNow();
    // Needed before the releases, which take the front of this queue. The older start is first, so
    // the first release answers the connect that was given up.
    ASSERT_EQ(core.starts.waiting.size(), 2u);
    const int stops = core.stopCalls;
    core.starts.release({});  // the first connect's start: stale, but not ours to stop
    // Unlike after a plain disconnect, a newer connect is using the core now; a stop by the
    // outdated one would end the newer one's start.
    EXPECT_EQ(core.stopCalls, stops);
    EXPECT_EQ(status(), ConnectionStatus::connecting);
    EXPECT_EQ(ctl.state().message, QString("3 nodes found, starting core..."));
    core.starts.release({});
    EXPECT_EQ(status(), ConnectionStatus::connected);
}

TEST_F(Controller, DisconnectGivesUpOnAStuckStopAfterThreeSecondsAndKeepsTheErrorMeanwhile) {
    connected();
    core.onExit();  // an unexpected exit: error state
    EXPECT_EQ(ctl.state().error, QString("Core process exited unexpectedly. Please reconnect."));
    // Queued after the connect, so the disconnect below is the one that hangs.
    core.stops.replies = {std::nullopt};
    Task<void> down = ctl.disconnect();
    EXPECT_EQ(status(), ConnectionStatus::disconnecting);
    EXPECT_EQ(ctl.state().message, QString("Disconnecting..."));
    EXPECT_EQ(ctl.state().error, QString("Core process exited unexpectedly. Please reconnect."));
    clock.advance(3000);
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    EXPECT_FALSE(ctl.state().error);
    EXPECT_TRUE(logged("Conn", "stopCore timed out during user disconnect"));
    EXPECT_EQ(network.calls.back(), QString("stop"));
    // The callbacks differ here: the one for statistics is removed by a disconnect, while the exit
    // callback stays installed and must therefore ignore an exit in this state. Calling it would
    // throw if it were empty.
    EXPECT_FALSE(stats.onReconnect);
    // An exit now, or while connecting, changes nothing.
    core.onExit();
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
}

TEST_F(Controller, StuckStatisticsReconnectOnceAndOnlyForTheCurrentConnect) {
    connected();
    // Copied before the disconnect, which removes it. The copy plays a late call that still
    // belongs to the first connect; it has to notice by itself that a newer one has taken over.
    auto oldCallback = stats.onReconnect;
    Task<void> down = ctl.disconnect();
    clock.advance(2000);
    connected();
    oldCallback();  // installed by the previous connect
    EXPECT_FALSE(ctl.forceReconnectInProgress());

    stats.onReconnect();
    EXPECT_TRUE(logged("Core", "Core stuck (3× getStats failed) — force reconnecting"));
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    EXPECT_TRUE(ctl.forceReconnectInProgress());
    // Read after the forced disconnect, so the one step expected below is the reconnect alone.
    const qint64 epoch = ctl.connectEpoch();
    // The reconnect comes half a second after the last connect and still goes through, so the
    // debounce that holds back a user's connect doesn't apply to it.
    clock.advance(500);
    EXPECT_EQ(status(), ConnectionStatus::connected);
    EXPECT_EQ(ctl.connectEpoch(), epoch + 1);
    EXPECT_FALSE(ctl.forceReconnectInProgress());
}

TEST_F(Controller, ASubscriptionWithoutNodesSaysSoWithoutStartingOrATicket) {
    // Two characters on either side of 246 make 250. The error keeps the first 200 and says how
    // many were cut off, 250 - 200 = 50.
    const QString raw = "[\"" + QString(246, 'x') + "\"]";  // JSON, but no node object in it
    ASSERT_EQ(raw.size(), 250);
    subscription.fetches.fallback = FetchResult(raw);
    connectNow();
    EXPECT_EQ(status(), ConnectionStatus::error);
    EXPECT_EQ(ctl.state().message, QString("No available nodes"));
    EXPECT_EQ(ctl.state().error,
              "Subscription parsed into 0 nodes. raw[250B]: " + raw.left(200) + "…(+50 chars)");
    EXPECT_TRUE(core.started.isEmpty());
    EXPECT_FALSE(logged("CoreLifecycle", "start_core_failed"));
}

TEST_F(Controller, DisposalSilencesEverything) {
    connected();
    ctl.dispose();
    EXPECT_FALSE(core.onExit);
    EXPECT_FALSE(stats.onReconnect);
    const qint64 epoch = ctl.connectEpoch();
    Task<void> down = ctl.disconnect();
    // After disposal a disconnect is no longer carried out, so neither the epoch nor the status
    // moves. The forced connect below, past the debounce, changes nothing either.
    EXPECT_EQ(ctl.connectEpoch(), epoch);
    EXPECT_EQ(status(), ConnectionStatus::connected);
    clock.advance(2000);
    connectNow(true);
    EXPECT_EQ(ctl.connectEpoch(), epoch);
}

TEST_F(Controller, TunActionsRefuseOutsideTunAndKeepTheirCooldown) {
    connected();
    // The fixture starts in proxy mode, where both actions refuse and leave the connection up.
    ctl.requestTunRecovery("dialErr=3 lastErr=unknown");
    ctl.requestTunEgressStop("dialErr=3 lastErr=unknown");
    EXPECT_TRUE(logged("Core", "Windows TUN data-plane recovery skipped: engine_mode=proxy"));
    EXPECT_TRUE(logged("Core", "Windows TUN local egress failure skipped: engine_mode=proxy"));
    EXPECT_EQ(status(), ConnectionStatus::connected);

    engine.setEngineMode(EngineMode::tun);
    ctl.requestTunEgressStop("dialErr=9 lastErr=route");
    // The first stop is still busy with its diagnosis, so this one is turned away as a repeat and
    // not by the cooldown.
    ctl.requestTunEgressStop("twice");
    EXPECT_TRUE(logged("Core", "Windows TUN local egress failure skipped: already_handling"));
    // The diagnosis commands run off the event loop.
    ASSERT_TRUE(testing::waitUntil([&] { return status() == ConnectionStatus::error; }, 5000));
    EXPECT_TRUE(logged("Core",
                       "Windows TUN local egress diag route=[exit=0 lines=1 default4=true] "
                       "interfaces=[exit=0 lines=2 ovraIf=true]"));
    EXPECT_EQ(ctl.state().message, QString("Network connection issue"));

    clock.advance(60'000);
    // The status is tested before the cooldown: at 60 s both would refuse, and the log names the
    // status.
    ctl.requestTunEgressStop("again");  // refused for its status
    EXPECT_TRUE(logged("Core", "Windows TUN local egress failure skipped: status=error"));
    connectNow();
    ctl.requestTunEgressStop("again");
    EXPECT_TRUE(logged("Core", "suppressed by cooldown: elapsedMs=60000 reason=again"));
    // 60 s and 61 s make 121 s since the first stop began. The refused requests in between did not
    // restart the count, or this one would still be suppressed.
    clock.advance(61'000);
    ctl.requestTunEgressStop("late");
    ASSERT_TRUE(testing::waitUntil([&] { return status() == ConnectionStatus::error; }, 5000));
}

// Both actions count their 120 s from the start of the previous run, not from its end.
TEST_F(Controller, TunActionsWaitTheirFullCooldown) {
    struct Action {
        const char* name;
        // A pointer to the member function, so both actions go through the same steps below.
        void (ConnectionController::*request)(const QString&);
        const char* admitted;  // logged once the action runs
    } actions[] = {
        {"data-plane recovery", &ConnectionController::requestTunRecovery,
         "Windows TUN recovery step=reconnect_done status=connected"},
        {"local egress failure", &ConnectionController::requestTunEgressStop,
         "Windows TUN local egress step=disconnect_done"},
    };
    engine.setEngineMode(EngineMode::tun);
    for (const auto& a : actions) {
        SCOPED_TRACE(a.name);
        // A recovery ends connected, while an egress stop ends in an error state and needs a new
        // connect before the next request can be admitted.
        if (status() != ConnectionStatus::connected) {
            clock.advance(2000);
            connected();
        }
        const int runs = count("Core", a.admitted);
        const qint64 started = clock.monotonicMs();
        (ctl.*a.request)("first");
        // The rebuild reconnects after its settle wait; the stop's diagnosis runs off the event loop.
        clock.advance(500);
        ASSERT_TRUE(testing::waitUntil([&] { return count("Core", a.admitted) == runs + 1; }, 5000));
        if (status() != ConnectionStatus::connected) {
            clock.advance(2000);
            connected();
        }
        // Advances to exactly 119 s after the request, whatever the run and a reconnect have used:
        // 118,500 ms after a recovery that took 500, or 116,500 ms if a reconnect added another
        // 2000.
        clock.advance(started + 119'000 - clock.monotonicMs());
        (ctl.*a.request)("at 119 s");
        EXPECT_TRUE(logged(
            "Core", QStringLiteral("Windows TUN %1 suppressed by cooldown: elapsedMs=119000 reason=at 119 s")
                        .arg(QLatin1String(a.name))));
        clock.advance(2000);
        (ctl.*a.request)("at 121 s");
        clock.advance(500);
        // Two runs in all, so the request at 119 s did not run late either.
        ASSERT_TRUE(testing::waitUntil([&] { return count("Core", a.admitted) == runs + 2; }, 5000));
    }
}

// The stop's own disconnect raises the epoch by one; a disconnect or a disposal that came in
// meanwhile owns the state and is not overwritten with the stop's error.
TEST_F(Controller, AnEgressStopAfterItsDisconnectLeavesWhatCameMeanwhile) {
    engine.setEngineMode(EngineMode::tun);
    // Disposal comes second because the controller can't be connected again after it.
    for (const bool dispose : {false, true}) {
        SCOPED_TRACE(dispose ? "disposed" : "disconnected by the user");
        if (status() != ConnectionStatus::connected) {
            // Longer than the 120 s cooldown, so the stop of the second round is not suppressed by
            // that of the first.
            clock.advance(130'000);
            connected();
        }
        core.stops.replies.push_back(std::nullopt);  // the stop's disconnect waits for tessel
        ctl.requestTunEgressStop("dialErr=9 lastErr=route");
        // Marks the moment when the diagnosis is over and the stop's disconnect hangs in the core.
        // The clock stands still from here, so the 3 s limit of a disconnect doesn't end the wait.
        ASSERT_TRUE(testing::waitUntil([&] { return status() == ConnectionStatus::disconnecting; }, 5000));
        const int done = count("Core", "Windows TUN local egress step=disconnect_done");
        if (dispose) {
            ctl.dispose();
        } else {
            Task<void> user = ctl.disconnect();  // tessel stops at once for this one
            ASSERT_TRUE(testing::waitUntil([&] { return status() == ConnectionStatus::disconnected; }, 5000));
        }
        // Lets the stop's own disconnect return, now that its epoch is no longer the current one.
        // The wait for its log line makes sure that the state is examined after it had its chance
        // to write an error.
        core.stops.release({});
        ASSERT_TRUE(testing::waitUntil(
            [&] { return count("Core", "Windows TUN local egress step=disconnect_done") == done + 1; },
            5000));
        EXPECT_NE(status(), ConnectionStatus::error);
        EXPECT_FALSE(ctl.state().error.has_value());
    }
}

TEST_F(Controller, AnEgressStopLeavesANewerSessionAlone) {
    engine.setEngineMode(EngineMode::tun);
    connected();
    ctl.requestTunEgressStop("dialErr=9 lastErr=route");
    // The user reconnects while the diagnosis runs.
    Task<void> down = ctl.disconnect();
    clock.advance(2000);
    connected();
    // The stop compares the session after its diagnosis and gives up before it disconnects
    // anything, so the new connection stays.
    ASSERT_TRUE(testing::waitUntil([&] { return logged("Core", "step=skip_newer_session"); }, 5000));
    EXPECT_EQ(status(), ConnectionStatus::connected);
}

TEST_F(Controller, TunRebuildReconnectsUnlessSomeoneActedDuringTheWait) {
    engine.setEngineMode(EngineMode::tun);
    connected();
    ctl.requestTunRecovery("dialErr=5 lastErr=x");
    // The rebuild disconnects within the request itself; unlike the egress stop it has no
    // diagnosis to wait for.
    EXPECT_EQ(status(), ConnectionStatus::disconnected);
    // Refused because of the status the rebuild has just caused, so a second request can't start a
    // second rebuild during the settle wait.
    ctl.requestTunRecovery("again");
    EXPECT_TRUE(logged("Core", "Windows TUN data-plane recovery skipped: status=disconnected"));
    clock.advance(500);
    EXPECT_EQ(status(), ConnectionStatus::connected);
    EXPECT_TRUE(logged("Core", "Windows TUN recovery step=reconnect_done status=connected"));

    // Puts the next request beyond the cooldown, which began with the first request.
    clock.advance(120'001);
    ctl.requestTunRecovery("user acts");
    connectNow();  // the user reconnects during the settle wait
    EXPECT_EQ(status(), ConnectionStatus::connected);
    // The settle wait ends with a connection already there. The rebuild gives up instead of
    // reconnecting, and has to clear its flag on this way out too.
    clock.advance(500);
    EXPECT_TRUE(logged("Core", "Windows TUN recovery abort after wait: status=connected"));
    EXPECT_FALSE(ctl.forceReconnectInProgress());
}

TEST_F(Controller, EngineSwitchNeedsAConnectionAndTheRunningData) {
    Task<ConnResult<void>> idle = ctl.switchRunningEngine(EngineMode::tun, EngineMode::systemProxy);
    ASSERT_TRUE(idle.done());
    EXPECT_EQ(idle.result().error().text, QString("tunnel is not connected"));
    connected();
    NodeListState s = nodes.state();
    // Connected but without a selected node, the switch has nothing to start the other engine with
    // and ends in an error.
    s.selectedTag.clear();
    nodes.setState(s);
    Task<ConnResult<void>> noTag = ctl.switchRunningEngine(EngineMode::tun, EngineMode::systemProxy);
    EXPECT_EQ(noTag.result().error().text, QString("selected node is not available"));
}

TEST_F(Controller, PenaltyMarksTheNodeForgetsItAndHandsOver) {
    requestPenaltyFailover(nodes, caches, log, "data plane stall: rx/tx not growing");
    EXPECT_TRUE(nodes.calls.isEmpty());  // no selected node

    connected();
    const QString scope = foundation::latencyScope(EngineMode::systemProxy, foundation::RoutingMode::rule);
    caches.saveLatencyCache({{"HK 01", 40}, {"JP 01", 90}}, scope);
    caches.saveFastPathWinner("HK 01", scope);
    // All traces that could bring the next start back to HK 01 have to go: its latency, the fast
    // path winner and the remembered node. The entry of JP 01 is kept, since the penalty concerns
    // one node.
    requestPenaltyFailover(nodes, caches, log, "data plane stall: rx/tx not growing");
    EXPECT_EQ(nodes.state().nodes[0].status, NodeStatus::timeout);
    EXPECT_EQ(nodes.state().nodes[0].latencyMs, -1);
    EXPECT_EQ(caches.readLatencyCache(scope), (LatencyMap{{"JP 01", 90}}));
    EXPECT_FALSE(caches.readFastPathWinner(scope));
    EXPECT_FALSE(caches.readLastSelectedNode());
    EXPECT_TRUE(
        logged("NodeAuto", R"({"phase":"node_penalized","reason":"data plane stall: rx/tx not growing")"));
    EXPECT_EQ(nodes.calls.back(), QString("penaltyFailover HK 01 data plane stall: rx/tx not growing"));
}

TEST(RefreshFailure, FirstMatchingKindWins) {
    // The order of the tests in the classifier matters where a text fits two kinds: the first one
    // here contains both "Handshake" and "timeout" and has to count as a TLS failure.
    const std::pair<const char*, const char*> cases[] = {
        {"HandshakeException: timeout during handshake", "tls_handshake"},
        {"TimeoutException after 12s", "timeout"},
        {"HTTP 401", "auth_401"},
        {"HTTP 403 forbidden", "auth_403"},
        {"SocketException: Connection refused", "network"},
        {"weird", "unknown"},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(classifyRefreshFailure(text), QString(kind)) << text;
}

}  // namespace
}  // namespace brenlow::connection
