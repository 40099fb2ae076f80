/*
 * Drives the mode controllers, the routing client and the hot engine switch against scripted fakes
 * of the connection, the control API and the core. Apart from one test that holds a reply back,
 * the fakes return finished tasks, so a coroutine runs to its end inside the call and its result
 * can be checked at once without an event loop. The fakes record what they are asked in `calls` or
 * `paths`, which is how the order of side effects is checked. Tests of the Modes fixture share its
 * store and fakes; the others build their own.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <deque>

#include "connection/modes/engine_mode_controller.hpp"
#include "connection/modes/engine_switch.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using foundation::Callback;
using foundation::ConnectionStatus;
using foundation::EngineMode;
using foundation::LogService;
using foundation::ManualClock;
using foundation::PreferenceStore;
using foundation::RoutingMode;
using foundation::Task;

// Serves as the connection's last configuration; its node name matches the tag "HK 01" of
// ScriptedConnection, so the builder can find the selected node.
const char* kModeNodes =
    R"([{"name":"HK 01","type":"anytls","server":"a.example","port":443,"password":"pw"}])";

// Searches the whole log for a part of a message, so a line left by an earlier case of the same
// test counts too. Tests that need new lines alone start from a remembered size.
bool modeLogged(const LogService& log, const QString& tag, const QString& text) {
    for (const auto& e : log.snapshot())
        if (e.tag == tag && e.message.contains(text)) return true;
    return false;
}

// Disconnect and connect really move `status`, so a controller that reads it after a restart sees
// the scripted outcome.
struct ScriptedConnection : ConnectionActions {
    ConnectionStatus status = ConnectionStatus::disconnected;
    std::optional<QString> config = QString(kModeNodes);
    QString tag = "HK 01";
    QStringList calls;
    // Default-constructed it is a success, so a case sets it just to make the switch fail.
    ConnResult<void> switchResult;
    // Unset, a connect ends in connected; set to error, it plays a restart that does not come up.
    std::optional<ConnectionStatus> statusAfterConnect;

    ConnectionStatus connectionStatus() const override { return status; }
    QString connectionErrorText() const override { return "start failed"; }
    std::optional<QString> lastConfigText() const override { return config; }
    QString selectedNodeTag() const override { return tag; }
    Task<void> disconnect() override {
        calls << "disconnect";
        status = ConnectionStatus::disconnected;
        return Task<void>::ready();
    }
    Task<void> connect(bool force) override {
        calls << (force ? "connect(force)" : "connect");
        status = statusAfterConnect.value_or(ConnectionStatus::connected);
        return Task<void>::ready();
    }
    Task<ConnResult<void>> switchRunningEngine(EngineMode next, EngineMode old) override {
        // The new engine is the first argument, but the record reads old to new, as in "switch
        // proxy->tun".
        calls << "switch " + foundation::engineModeText(old) + "->" + foundation::engineModeText(next);
        return Task<ConnResult<void>>::ready(switchResult);
    }
    void requestElevation() override { calls << "elevation"; }
};

// The control API's answer to POST /set-routing-profile, set per test.
struct ScriptedRoutingApi {
    ApiResult reply = ApiReply{200, R"({"ok":true,"generation":2,"mode":"global","changed":true})"};
    QStringList paths;
    QByteArray lastBody;
    // The function captures `this`, so the object must stay where it is and outlive the client. It
    // reads `reply` at the call, which lets a test change the answer after the client is built.
    RoutingProfileClient::Post fn() {
        return [this](QString path, QByteArray body, int) {
            paths << path;
            lastBody = body;
            return Task<ApiResult>::ready(reply);
        };
    }
};

// The order of the members matters: they are built from top to bottom, and `settings`, `core` and
// the controllers refer to those above them. The controllers come last, so they are destroyed
// first.
struct Modes : ::testing::Test {
    ManualClock clock;
    LogService log{clock, [](const QString&) {}, {}};
    PreferenceStore prefs;
    SettingsStore settings{prefs};
    ScriptedConnection conn;
    ScriptedRoutingApi api;
    RoutingProfileClient core{log, api.fn()};
    // The callbacks answer from memory: they do nothing, say true or return their argument as a
    // list of one.
    CoreConfigBuilder builder{
        RuleSetAccess{[](const QString&) {}, [](const QString&, const QString&) { return true; },
                      [](const QString& w) { return QStringList{w}; }, [](const QString&) { return true; }},
        CoreConfigSettings{}};
    std::unique_ptr<EngineModeController> engine;
    std::unique_ptr<RoutingModeController> routing;

    // Called from the tests and not from a SetUp, because the stored choices are read during
    // construction and a test must fill `prefs` first. The engine controller comes first, as the
    // Deps of the routing controller refer to it.
    void make() {
        engine = std::make_unique<EngineModeController>(settings, log, conn);
        routing = std::make_unique<RoutingModeController>(RoutingModeController::Deps{
            settings, log, conn, *engine, core, builder, [] { return QString("/work"); }});
    }
};

// Unknown words end like absent ones: "smart" gives rule and "wintun" gives systemProxy, the same
// as the row without stored values.
TEST_F(Modes, StoredChoicesLoadTrimmedAndInAnyCase) {
    struct Case {
        const char* routing;
        RoutingMode wantRouting;
        const char* engine;
        EngineMode wantEngine;
    };
    for (const Case c : {Case{"GLOBAL", RoutingMode::global, " TUN ", EngineMode::tun},
                         Case{" rule ", RoutingMode::rule, "proxy", EngineMode::systemProxy},
                         Case{"smart", RoutingMode::rule, "wintun", EngineMode::systemProxy},
                         Case{nullptr, RoutingMode::rule, nullptr, EngineMode::systemProxy}}) {
        // Assigned into the same object, so `settings`, which holds a reference to it, sees the
        // emptied store.
        prefs = PreferenceStore();
        if (c.routing) prefs.setString("routing_mode_v1", c.routing);
        if (c.engine) prefs.setString("engine_mode_v1", c.engine);
        make();
        EXPECT_TRUE(routing->state().loaded);
        EXPECT_EQ(routing->mode(), c.wantRouting) << (c.routing ? c.routing : "none");
        EXPECT_EQ(engine->mode(), c.wantEngine) << (c.engine ? c.engine : "none");
    }
}

// Without a connection applyRoutingOnCore answers true before it builds a configuration, so the
// store is the one thing that changes.
TEST_F(Modes, RoutingWhileDisconnectedIsOnlySavedAndTheSameModeDoesNothing) {
    make();
    Task<void> same = routing->setRoutingMode(RoutingMode::rule);
    EXPECT_TRUE(same.done());
    // Rule is merely the default of an empty store; choosing it again returns early and does not
    // write it.
    EXPECT_FALSE(prefs.contains("routing_mode_v1"));
    EXPECT_FALSE(modeLogged(log, "Routing", "switch:"));

    Task<void> global = routing->setRoutingMode(RoutingMode::global);
    ASSERT_TRUE(global.done());
    EXPECT_EQ(prefs.getString("routing_mode_v1"), QString("global"));
    EXPECT_EQ(routing->mode(), RoutingMode::global);
    EXPECT_TRUE(api.paths.isEmpty());
    EXPECT_TRUE(modeLogged(log, "Routing", "switch: global"));
}

// First gets global accepted, then tries to go to rule against one refusing reply after another.
// The mode has to fall back to global each time, which also gives the next case its starting
// point.
TEST_F(Modes, RoutingWhileConnectedGoesToTheCoreAndRollsBackWhenRefused) {
    conn.status = ConnectionStatus::connected;
    make();
    Task<void> ok = routing->setRoutingMode(RoutingMode::global);
    ASSERT_TRUE(ok.done());
    EXPECT_EQ(api.paths, QStringList{"/set-routing-profile"});
    const auto body = boost::json::parse(api.lastBody.toStdString()).as_object();
    // The mode travels inside the configuration, as the client does not send its mode argument.
    EXPECT_EQ(body.at("config").as_object().at("routing_mode").as_string(), "global");
    EXPECT_EQ(prefs.getString("routing_mode_v1"), QString("global"));

    struct Case {
        const char* name;
        ApiResult reply;
        const char* log;  // nullptr: no line
    };
    // The client logs these replies differently but answers false to all of them without setting
    // the unsupported mark, so the controller shows one and the same error.
    const Case refusals[] = {
        {"error member", ApiReply{200, R"({"error":"routing profile: bad"})"},
         "setRoutingMode failed: routing profile: bad"},
        {"neither ok nor error", ApiReply{200, R"({"generation":3})"}, nullptr},
        {"not an object", ApiReply{200, "[1]"}, "setRoutingMode failed: unexpected response [1]"},
        {"other status", ApiReply{500, "boom"}, "setRoutingMode failed: HTTP 500 boom"},
        {"request failed",
         std::unexpected(ApiFailure{ApiFailure::Kind::timedOut, "TimeoutException: 6s", std::nullopt}),
         "setRoutingMode error: "},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        api.reply = c.reply;
        // The log grows from case to case; entries from this index on belong to the current one.
        const auto before = log.snapshot().size();
        Task<void> t = routing->setRoutingMode(RoutingMode::rule);
        ASSERT_TRUE(t.done());
        EXPECT_EQ(routing->mode(), RoutingMode::global);
        EXPECT_EQ(prefs.getString("routing_mode_v1"), QString("global"));
        EXPECT_EQ(routing->state().error, QString("setRoutingMode hot reload rejected by core"));
        EXPECT_FALSE(routing->busy());
        bool failureLogged = false;
        for (std::size_t i = before; i < log.snapshot().size(); ++i)
            failureLogged = failureLogged || (log.snapshot()[i].tag == QString("Routing") &&
                                              log.snapshot()[i].message ==
                                                  "switch failed, kept global: setRoutingMode hot reload rejected by core");
        EXPECT_TRUE(failureLogged);
        if (c.log) {
            EXPECT_TRUE(modeLogged(log, "Tessel", c.log));
        } else {
            // A reply with neither `ok` nor `error` is refused without a word from the client, so
            // the controller's line is the sole trace.
            for (std::size_t i = before; i < log.snapshot().size(); ++i)
                EXPECT_NE(log.snapshot()[i].tag, QString("Tessel"));
        }
        // A refusal must leave the connection alone; a reconnect is reserved for the 404 reply.
        EXPECT_TRUE(conn.calls.isEmpty());
    }
}

// The 404 sets the client's mark, which turns its false into a disconnect and a forced connect.
// The change then counts as made: no error is shown and the new mode is stored.
TEST_F(Modes, RoutingOnACoreWithoutTheRouteReconnects) {
    conn.status = ConnectionStatus::connected;
    api.reply = ApiReply{404, ""};
    make();
    Task<void> t = routing->setRoutingMode(RoutingMode::global);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(conn.calls, (QStringList{"disconnect", "connect(force)"}));
    EXPECT_EQ(routing->mode(), RoutingMode::global);
    EXPECT_FALSE(routing->state().error);
    EXPECT_EQ(prefs.getString("routing_mode_v1"), QString("global"));
    EXPECT_TRUE(modeLogged(log, "Routing", "falling back to reconnect path"));
}

// Both attempts end in buildRoutingSwitchConfig, before anything is posted, and its reason reaches
// the state and the log unchanged.
TEST_F(Modes, RoutingWithoutConfigOrNodeRollsBackWithItsReason) {
    conn.status = ConnectionStatus::connected;
    make();
    // Blanks instead of no value, so it is the trimming in the check that catches them.
    conn.config = "  ";
    Task<void> a = routing->setRoutingMode(RoutingMode::global);
    EXPECT_EQ(routing->state().error, QString("setRoutingMode failed: missing active config"));
    // Valid again, so the second attempt gets past the configuration check and stops at the blank
    // tag.
    conn.config = QString(kModeNodes);
    conn.tag = " ";
    // Gets past the early return because the first failure cleared `busy_` and put the mode back
    // to rule.
    Task<void> b = routing->setRoutingMode(RoutingMode::global);
    EXPECT_EQ(routing->state().error, QString("setRoutingMode failed: missing selected node"));
    EXPECT_TRUE(modeLogged(log, "Routing", "switch failed, kept rule: setRoutingMode failed: missing active config"));
    EXPECT_TRUE(modeLogged(log, "Routing", "switch failed, kept rule: setRoutingMode failed: missing selected node"));
    EXPECT_EQ(routing->mode(), RoutingMode::rule);
    // The store was empty at the start; the rollback itself writes the old mode.
    EXPECT_EQ(prefs.getString("routing_mode_v1"), QString("rule"));
    EXPECT_TRUE(api.paths.isEmpty());
}

// Keeps the reply open, so the first change is still suspended when the second choice arrives.
TEST_F(Modes, ASecondRoutingChoiceDuringASwitchIsDropped) {
    conn.status = ConnectionStatus::connected;
    std::optional<Callback<ApiResult>::Resolve> pending;
    RoutingProfileClient slow{
        log, [&](QString, QByteArray, int) {
            // Hands the resolver out through `pending`, so the test decides when the reply comes.
            Callback<ApiResult> wait([&](Callback<ApiResult>::Resolve r) { pending = r; });
            // The callback goes in as a parameter, not as a capture: parameters are moved into the
            // coroutine's frame, while captures would be gone with the temporary lambda once the
            // coroutine is suspended.
            return [](Callback<ApiResult> c) -> Task<ApiResult> { co_return co_await c; }(std::move(wait));
        }};
    // make() would connect the routing controller to the fixture's client, which answers at once.
    engine = std::make_unique<EngineModeController>(settings, log, conn);
    RoutingModeController r({settings, log, conn, *engine, slow, builder, [] { return QString("/work"); }});
    Task<void> first = r.setRoutingMode(RoutingMode::global);
    EXPECT_EQ(r.mode(), RoutingMode::global);  // shown at once
    Task<void> second = r.setRoutingMode(RoutingMode::rule);
    // Finished at once with global still shown: the `busy_` test returned before anything was
    // changed.
    EXPECT_TRUE(second.done());
    EXPECT_EQ(r.mode(), RoutingMode::global);
    ASSERT_TRUE(pending);
    (*pending)(ApiReply{200, R"({"ok":true})"});
    // The resolver resumed the suspended chain within its own call, so the first change is
    // complete here.
    EXPECT_TRUE(first.done());
    EXPECT_FALSE(r.busy());
}

// Choosing the engine already in use logs nothing; tun is then stored, and the connection is not
// called.
TEST_F(Modes, EngineChoiceWhileDisconnectedIsStoredForTheNextConnect) {
    make();
    Task<void> same = engine->setEngineMode(EngineMode::systemProxy);
    EXPECT_FALSE(modeLogged(log, "EngineMode", "switch"));
    Task<void> tun = engine->setEngineMode(EngineMode::tun);
    EXPECT_EQ(engine->mode(), EngineMode::tun);
    EXPECT_EQ(prefs.getString("engine_mode_v1"), QString("tun"));
    EXPECT_TRUE(modeLogged(log, "EngineMode", "switch: tun"));
    EXPECT_TRUE(conn.calls.isEmpty());
}

// Runs the same change from proxy to tun against four outcomes of the running switch. Missing
// rights lead to a request for elevation and keep the old engine, restartRequired restarts on the
// new engine, and another error restarts on the old one.
TEST_F(Modes, EngineSwitchWhileConnectedByOutcome) {
    struct Case {
        const char* name;
        ConnResult<void> result;
        EngineMode after;
        QStringList calls;
        const char* line;
    };
    const Case cases[] = {
        {"hot switch", {}, EngineMode::tun, {"switch proxy->tun"}, "hot switch complete: tun"},
        {"needs administrator rights",
         std::unexpected(ConnError{ConnError::Kind::elevationRequired, "Administrator permission required"}),
         EngineMode::systemProxy,
         {"switch proxy->tun", "elevation"},
         "hot switch failed, kept proxy: Administrator permission required"},
        {"refused: full restart on the kept engine",
         std::unexpected(ConnError::other("bad config: x")),
         EngineMode::systemProxy,
         {"switch proxy->tun", "disconnect", "connect(force)"},
         "hot switch failed, falling back to full restart"},
        {"a child core: full restart on the new engine",
         std::unexpected(ConnError{ConnError::Kind::restartRequired, "child"}),
         EngineMode::tun,
         {"switch proxy->tun", "disconnect", "connect(force)"},
         "hot switch needs a new core start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh store, the tun saved by the first case would be loaded by make(), and
        // choosing it again would do nothing.
        prefs = PreferenceStore();
        conn.status = ConnectionStatus::connected;
        conn.calls.clear();
        conn.switchResult = c.result;
        make();
        Task<void> t = engine->setEngineMode(EngineMode::tun);
        ASSERT_TRUE(t.done());
        EXPECT_EQ(engine->mode(), c.after);
        EXPECT_EQ(conn.calls, c.calls);
        EXPECT_FALSE(engine->switching());
        EXPECT_TRUE(modeLogged(log, "EngineMode", c.line));
        // Whether a kept engine is stored or the key is absent makes no difference here, as absent
        // reads as "proxy".
        EXPECT_EQ(prefs.getString("engine_mode_v1").value_or("proxy"), foundation::engineModeText(c.after));
    }
    prefs = PreferenceStore();
    // Now the restart fails as well: the switch is refused, connect ends in error, and the log
    // line has to carry the connection's own error text.
    conn.statusAfterConnect = ConnectionStatus::error;
    conn.switchResult = std::unexpected(ConnError::other("refused"));
    conn.status = ConnectionStatus::connected;
    make();
    Task<void> t = engine->setEngineMode(EngineMode::tun);
    EXPECT_TRUE(modeLogged(log, "EngineMode", "hot switch fallback restart failed: start failed"));
}

// The core process side of a hot engine switch, scripted.
struct ScriptedSwitchCore : EngineSwitchPort {
    // The defaults describe a service core on the proxy engine whose switch succeeds, so a case
    // states just what differs.
    bool running = true, service = true, elevated = false, driver = true, portOpens = true;
    QString engine = "proxy";
    // One reply is used up per post, first for the new configuration and then for the old one;
    // when none are left, a post succeeds.
    std::deque<ConnResult<void>> switchReplies;
    QStringList calls;

    bool coreRunning() const override { return running; }
    bool hasApiBase() const override { return true; }
    bool serviceMode() const override { return service; }
    // Kept as the text tessel's configuration writes, as the cases give it.
    std::optional<foundation::EngineMode> runningEngineMode() const override {
        if (engine.isEmpty()) return std::nullopt;
        return engine == "tun" ? foundation::EngineMode::tun : foundation::EngineMode::systemProxy;
    }
    void setRunningEngineMode(std::optional<foundation::EngineMode> e) override {
        // None is kept as an empty QString, which runningEngineMode reads back as none.
        engine = e ? foundation::engineModeText(*e) : QString();
    }
    bool isElevated() const override { return elevated; }
    bool tunDriverPresent() const override { return driver; }
    Task<ConnResult<void>> postServiceSwitch(boost::json::object config) override {
        // Records the `name` member, so the list shows whether the new or the old configuration
        // was posted. `at` throws when a case leaves it out.
        calls << "switch " + QString::fromStdString(std::string(config.at("name").as_string()));
        ConnResult<void> r;
        if (!switchReplies.empty()) {
            r = switchReplies.front();
            switchReplies.pop_front();
        }
        return Task<ConnResult<void>>::ready(r);
    }
    Task<bool> waitLocalPort(int port, int limitMs) override {
        // The limit tells the two waits apart: 8000 belongs to the switch and 5000 to the
        // rollback.
        calls << QString("wait %1 %2").arg(port).arg(limitMs);
        return Task<bool>::ready(portOpens);
    }
    Task<ConnResult<void>> enableSystemProxySerialized() override {
        calls << "proxy on";
        return Task<ConnResult<void>>::ready({});
    }
    // The end of the session's proxy (the user's values back) is not what a switch wants.
    Task<ConnResult<void>> disableSystemProxySerialized() override {
        calls << "proxy back to the user's";
        return Task<ConnResult<void>>::ready({});
    }
    // Needs its own override, since the base version forwards to disableSystemProxySerialized and
    // would record the wrong step.
    Task<ConnResult<void>> turnSystemProxyOffSerialized() override {
        calls << "proxy off";
        return Task<ConnResult<void>>::ready({});
    }
};

// What each reply of POST /set-routing-profile means, and the request that was sent.
TEST(RoutingProfileClient, Replies) {
    struct Case {
        ApiResult reply;
        bool ok;
        bool unsupported;
        // Here nullptr skips the check of the log; it does not demand silence.
        const char* logged;
    };
    const Case cases[] = {
        {ApiReply{200, R"({"ok":true,"generation":2,"mode":"rule","changed":true})"}, true, false, nullptr},
        {ApiReply{404, ""}, false, true, "setRoutingMode hot API unsupported by current core"},
        {ApiReply{200, R"({"error":"routing profile: bad rule"})"}, false, false,
         "setRoutingMode failed: routing profile: bad rule"},
        {ApiReply{200, "[1]"}, false, false, "setRoutingMode failed: unexpected response [1]"},
        {ApiReply{500, "boom"}, false, false, "setRoutingMode failed: HTTP 500 boom"},
        {std::unexpected(ApiFailure{ApiFailure::Kind::other, "SocketException: refused", std::nullopt}),
         false, false, "setRoutingMode error: SocketException: refused"},
        {ApiReply{200, R"({"ok":false})"}, false, false, nullptr},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        LogService log{clock, [](const QString&) {}, {}};
        ScriptedRoutingApi api;
        api.reply = c.reply;
        RoutingProfileClient client{log, api.fn()};
        // A 404 of an earlier change is forgotten by the next one.
        if (!c.unsupported) {
            api.reply = ApiReply{404, ""};
            // Goes through the same client as the call under test, because the mark is kept in the
            // client.
            Task<bool> before = client.setRoutingMode("rule", R"({"mode":"proxy"})");
            ASSERT_TRUE(client.routingHotSwitchUnsupported());
            api.reply = c.reply;
            // Drops the first request, so the path check below counts the second one alone.
            api.paths.clear();
        }
        Task<bool> t = client.setRoutingMode("rule", R"({"mode":"proxy","routing":{}})");
        ASSERT_TRUE(t.done());
        EXPECT_EQ(t.result(), c.ok);
        EXPECT_EQ(client.routingHotSwitchUnsupported(), c.unsupported);
        if (c.logged) {
            EXPECT_TRUE(modeLogged(log, "Tessel", c.logged)) << c.logged;
        }
        ASSERT_EQ(api.paths, QStringList{"/set-routing-profile"});
        // The text is nested as JSON under `config`, and the mode word "rule" appears nowhere in
        // it, because setRoutingMode ignores that argument.
        EXPECT_EQ(api.lastBody, R"({"config":{"mode":"proxy","routing":{}}})");
    }
    ManualClock clock;
    LogService log{clock, [](const QString&) {}, {}};
    // With a fresh fake, an empty `paths` shows that the blank text was refused before a post.
    ScriptedRoutingApi api;
    RoutingProfileClient client{log, api.fn()};
    Task<bool> empty = client.setRoutingMode("rule", " ");
    EXPECT_FALSE(empty.result());
    EXPECT_TRUE(modeLogged(log, "Tessel", "setRoutingMode failed: missing routing profile config"));
    EXPECT_TRUE(api.paths.isEmpty());
}

// Compares the complete list of calls, so a proxy step or port wait that is missing, added or out
// of order fails the case. An empty list means that the switch ended before it touched the core or
// the proxy.
TEST(HotSwitchEngine, MovesTheProxyAroundTheSwitchAndRollsBackOnFailure) {
    ManualClock clock;
    LogService log{clock, [](const QString&) {}, {}};
    // The `name` values "new" and "old" identify the two configurations in the recorded posts.
    const EngineSwitchRequest toTun{R"({"name":"new"})", EngineMode::tun, R"({"name":"old"})", EngineMode::systemProxy};
    const EngineSwitchRequest toProxy{R"({"name":"new"})", EngineMode::systemProxy, R"({"name":"old"})", EngineMode::tun};
    struct Case {
        const char* name;
        // Applied to a fresh fake before the switch, to turn its defaults into the starting point
        // of the case.
        std::function<void(ScriptedSwitchCore&)> setup;
        EngineSwitchRequest request;
        // Unset means that the switch is expected to succeed.
        std::optional<ConnError::Kind> fails;
        QStringList calls;
        QString engineAfter;
    };
    const Case cases[] = {
        {"proxy to tun", [](ScriptedSwitchCore&) {}, toTun, {}, {"proxy off", "switch new"}, "tun"},
        {"tun to proxy",
         [](ScriptedSwitchCore& c) { c.engine = "tun"; },
         toProxy,
         {},
         {"switch new", "wait 7890 8000", "proxy on"},
         "proxy"},
        {"refused switch: proxy back on, old configuration again",
         [](ScriptedSwitchCore& c) {
             // The new configuration is refused and the old one accepted. "proxy on" comes twice:
             // once right after the failure, because the proxy had been turned off, and once at
             // the end of the rollback, after the port has answered.
             c.switchReplies = {std::unexpected(ConnError::other("bad config: x")), {}};
         },
         toTun,
         ConnError::Kind::other,
         {"proxy off", "switch new", "proxy on", "switch old", "wait 7890 5000", "proxy on"},
         "proxy"},
        {"proxy port never opens: back to tun with the proxy off",
         [](ScriptedSwitchCore& c) {
             c.engine = "tun";
             // The post itself succeeds, so the failure comes from the wait. Going back to tun
             // waits for no port and turns the proxy off.
             c.portOpens = false;
         },
         toProxy,
         ConnError::Kind::other,
         {"switch new", "wait 7890 8000", "switch old", "proxy off"},
         "tun"},
        {"rollback fails: engine unknown",
         [](ScriptedSwitchCore& c) {
             // Both posts are refused. The rollback stops at its post, so no second wait or proxy
             // step follows, and the recorded engine is cleared.
             c.switchReplies = {std::unexpected(ConnError::other("down")),
                                std::unexpected(ConnError::other("down"))};
         },
         toTun,
         ConnError::Kind::other,
         {"proxy off", "switch new", "proxy on", "switch old"},
         ""},
        {"a child core is left alone",
         [](ScriptedSwitchCore& c) {
             c.service = false;
             // With rights the elevation test passes, and the switch gets as far as the child
             // test; the next case lacks them and stops one check earlier.
             c.elevated = true;
         },
         toTun,
         ConnError::Kind::restartRequired,
         {},
         "proxy"},
        {"a child without rights",
         [](ScriptedSwitchCore& c) { c.service = false; },
         toTun,
         ConnError::Kind::elevationRequired,
         {},
         "proxy"},
        {"no TUN driver",
         [](ScriptedSwitchCore& c) { c.driver = false; },
         toTun,
         ConnError::Kind::other,
         {},
         "proxy"},
        {"already there", [](ScriptedSwitchCore& c) { c.engine = "tun"; }, toTun, {}, {}, "tun"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, as a switch changes the recorded engine and uses up the scripted
        // replies.
        ScriptedSwitchCore core;
        c.setup(core);
        Task<ConnResult<void>> t = hotSwitchEngine(core, log, c.request);
        ASSERT_TRUE(t.done());
        EXPECT_EQ(t.result().has_value(), !c.fails.has_value());
        // The second condition avoids reading an error from a result that has none; the check
        // above has already reported such a mismatch.
        if (c.fails && !t.result()) {
            EXPECT_EQ(t.result().error().kind, *c.fails);
        }
        EXPECT_EQ(core.calls, c.calls);
        EXPECT_EQ(core.engine, c.engineAfter);
    }
    // One log serves all cases, so these lines stem from different ones: the refused switch, the
    // port that stays closed and the failed rollback.
    EXPECT_TRUE(modeLogged(log, "Core", "Windows engine hot-switch rolled back to proxy"));
    EXPECT_TRUE(modeLogged(
        log, "Core", "Windows engine hot-switch side-effect failed: HTTP proxy port 7890 is not ready"));
    EXPECT_TRUE(modeLogged(log, "Core", "Windows engine hot-switch rollback failed: down"));
}

}  // namespace
}  // namespace brenlow::connection
