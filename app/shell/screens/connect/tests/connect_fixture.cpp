/*
 * Supplies the bodies of the scripted ports and the helpers that drive them from a test. Held
 * starts and stops leave a resolver in a queue, and the release calls answer them later, which
 * lets a test look at the state in between. The Controllers constructor closes the links between
 * objects that need one another and installs default control API answers, which the other helpers
 * extend or replace. Accounts builds its services against a local mock backend, and its sign-in,
 * like settle, waits in real time instead of on the manual clock.
 */
#include "connect_fixture.hpp"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "foundation/json_text.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/screens/connect/mode_selectors.hpp"
#include "shell/screens/connect/status_block.hpp"
#include "shell/screens/connect/vpn_switch.hpp"

namespace brenlow::shell::screens::connect::testkit {

using connection::ConnError;
using connection::ConnResult;
using foundation::Callback;
namespace json = boost::json;

// Wraps a callback in a task that finishes when its queued resolver is called. The lambda captures
// nothing and takes the callback as a parameter, because a coroutine's parameters live in its
// frame while a temporary closure would be gone by the time it resumes.
Task<ConnResult<void>> ScriptedCore::held(std::deque<Resolve>& queue) {
    Callback<ConnResult<void>> wait([&queue](Resolve r) { queue.push_back(std::move(r)); });
    return
        [](Callback<ConnResult<void>> c) -> Task<ConnResult<void>> { co_return co_await c; }(std::move(wait));
}

void ScriptedCore::releaseStart() {
    while (!waitingStarts_.empty()) {
        // The resolver is taken off the queue before it is called, since the resumed code may
        // start the core again and push onto the same queue. The loop looks at the queue afresh
        // each time, so such a new entry is released as well.
        auto r = std::move(waitingStarts_.front());
        waitingStarts_.pop_front();
        r(ConnResult<void>{});
    }
}

// Answers the waiting stops with success. holdStop stays as it was, so with the flag still set the
// next stop waits again.
void ScriptedCore::releaseStop() {
    while (!waitingStops_.empty()) {
        auto r = std::move(waitingStops_.front());
        waitingStops_.pop_front();
        r(ConnResult<void>{});
    }
}

// A scripted failure wins over a hold, so a start with both set fails at once. Failed and held
// starts are counted too.
Task<ConnResult<void>> ScriptedCore::startCore(connection::CoreStartRequest) {
    ++starts;
    if (startFailure) return Task<ConnResult<void>>::ready(std::unexpected(ConnError::other(*startFailure)));
    if (holdStart) return held(waitingStarts_);
    return Task<ConnResult<void>>::ready({});
}

Task<ConnResult<void>> ScriptedCore::stopCore() {
    ++stops;
    if (holdStop) return held(waitingStops_);
    return Task<ConnResult<void>>::ready({});
}

Task<ConnResult<void>> ScriptedCore::postServiceSwitch(boost::json::object) {
    return Task<ConnResult<void>>::ready({});
}

Task<ConnResult<void>> ScriptedCore::enableSystemProxySerialized() {
    return Task<ConnResult<void>>::ready({});
}

Task<ConnResult<void>> ScriptedCore::disableSystemProxySerialized() {
    return Task<ConnResult<void>>::ready({});
}

std::optional<connection::ManualSwitch> NodeListAdapter::lastManualSwitch() const {
    // The time decides: without one there was no manual switch and the tag is not read.
    const auto at = n_.lastManualSwitchAt();
    if (!at) return std::nullopt;
    return connection::ManualSwitch{n_.lastManualTag(), *at};
}

// The view exists before the controllers it looks at, so until its pointers are set these getters
// answer with defaults: disconnected, system proxy, rule, no config and an empty summary.
foundation::ConnectionStatus ControllerView::status() const {
    return controller ? controller->state().status : foundation::ConnectionStatus::disconnected;
}
foundation::EngineMode ControllerView::engineMode() const {
    return engine ? engine->mode() : foundation::EngineMode::systemProxy;
}
foundation::RoutingMode ControllerView::routingMode() const {
    return routing ? routing->mode() : foundation::RoutingMode::rule;
}
std::optional<QString> ControllerView::lastConfigText() const {
    return controller ? controller->lastConfigText() : std::nullopt;
}
boost::json::object ControllerView::connectSummary() const {
    return controller ? controller->connectSummary() : boost::json::object{};
}

// Text that yields no node maps gives an empty subscription, not an error.
Task<account::ParsedSubscription> ListSubscription::parseSubscriptionConfig(QString text) {
    account::ParsedSubscription p;
    if (auto maps = foundation::nodeMapsFromJson(text)) {
        // The nodes are read from the maps before the next line moves the maps away.
        p.nodes = foundation::parseServerNodes(*maps);
        p.nodeMaps = std::move(*maps);
    }
    return Task<account::ParsedSubscription>::ready(std::move(p));
}

// Both answers carry status 200; a refusal shows in the body alone. The flag is read at each
// request, so a test may flip it between two calls. The success body names the same mode whatever
// was asked for.
Task<connection::ApiResult> Controllers::routingReply() {
    connection::ApiReply r{200, routingFails ? QByteArray(R"({"error":"routing profile: refused"})")
                                             : QByteArray(R"({"ok":true,"generation":2,"mode":"global","changed":true})")};
    return Task<connection::ApiResult>::ready(r);
}

Controllers::Controllers(const QStringList& tags) {
    // The connection controller was built with these links before the mode controllers existed, as
    // those take the connection controller themselves. This call completes the circle.
    modeLinks.point(engine, routing);
    view.controller = &conn;
    view.engine = &engine;
    view.routing = &routing;
    view.work = work.path();
    core.workDir = work.path();
    prefs.setString(QStringLiteral("sub_cache_version"), QStringLiteral("1.1.1.15"));
    subscription.text = connection::fixture::nodeListText(tags);
    // Default answers for the routes below; a test may assign another handler under the same key.
    api.handler["/switch"] = [](const connection::fixture::FakeControlApi::Call&) {
        return connection::fixture::reply(200, R"({"ok":true})");
    };
    api.handler["/logs"] = [](const connection::fixture::FakeControlApi::Call&) {
        return connection::fixture::reply(200, "[]");
    };
    api.handler["/stats"] = [](const connection::fixture::FakeControlApi::Call&) {
        return connection::fixture::reply(200, R"({"rx":0,"tx":0,"conns":0})");
    };
}

void Controllers::connectNow() {
    // The task stays in a local until the clock call is over. Its result is not read, so a test
    // checks the controller's state instead.
    auto up = conn.connect(true);
    (void)up;
    clock.advance(0);
}

void Controllers::disconnectNow() {
    auto down = conn.disconnect();
    (void)down;
    clock.advance(0);
}

void Controllers::urlTestResults(const std::map<QString, qint64>& ms, qint64 delayMs) {
    // The map and the delay are captured by value because the handler outlives this call.
    api.handler["/urltest/stream"] = [ms, delayMs](const connection::fixture::FakeControlApi::Call& call) {
        connection::fixture::Scripted s = connection::fixture::reply(200, {}, delayMs);
        // A body that is not JSON or has no nodes array throws here.
        auto body = json::parse(call.body.toStdString());
        for (const auto& n : body.at("nodes").as_array()) {
            const QString key = foundation::jsontext::textOf(n.at("tag"));
            // A key with bars holds the tag from its fifth field on: "a|b|c|d|HK 01" gives "HK
            // 01", and further bars stay part of the tag. The reply repeats the full key, not the
            // shortened tag. Nodes missing from the map get no line.
            const QString tag = key.contains('|') ? key.section('|', 4) : key;
            if (auto it = ms.find(tag); it != ms.end())
                s.lines << QByteArray::fromStdString(
                    json::serialize(json::object{{"tag", key.toStdString()}, {"ms", it->second}}));
        }
        return s;
    };
}

// Edits a copy of the state and sets it back as a whole. With 45 for one node and 0 for another,
// the first becomes ok at 45 and the second a timeout at -1; nodes not named keep what they had.
void Controllers::setLatencies(const std::map<QString, qint64>& ms) {
    auto s = nodes.state();
    for (auto& n : s.nodes)
        if (auto it = ms.find(n.name); it != ms.end())
            n = it->second > 0 ? foundation::withLatency(n, foundation::NodeStatus::ok, it->second)
                               : foundation::withLatency(n, foundation::NodeStatus::timeout, -1);
    nodes.setState(s);
}

namespace {
// The password here has to equal the one signIn sends.
QJsonObject accountEntry(const char* token, const char* email, qint64 expiredAt) {
    return QJsonObject{
        {"token", token},
        {"email", email},
        {"password", "pass 1234"},
        {"user", QJsonObject{{"u", 10}, {"d", 5}, {"transfer_enable", 100}, {"expired_at", expiredAt}}}};
}
}  // namespace

// The mock comes first because the environment needs its certificate and address, and the
// environment comes before the endpoints and the sender that are created under it.
Accounts::Accounts(brenlow::testing::BackendState& b)
    : backend(b),
      mock(b.dir.filePath("mock").toStdString()),
      env({{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}),
      endpoints(b.prefs, b.clock),
      panel(b.prefs, endpoints, foundation::LogService::instance(), {}, mock.httpsBase(0)),
      sessions(b.prefs, *b.secrets,
               account::AccountDomains{QStringLiteral("trial.example"), QStringLiteral("u.example"),
                                       QStringLiteral("g.example")}),
      devices(b.prefs, foundation::LogService::instance(), reg),
      service(panel, sessions, devices, b.clock, foundation::LogService::instance(), account::getSender()),
      notifier(service, sessions, devices, b.clock, foundation::LogService::instance(), {},
               [] { return std::optional<QString>(); }) {
    mock.script(QJsonObject{
        {"accounts", QJsonObject{{"Bearer A", accountEntry("T1", "ok@mail.example", 1900000000)},
                                 {"Bearer B", accountEntry("T2", "old@mail.example", 1600000000)}}}});
}

// False when a wait runs out, the login fails or the notifier is not signed in at the end. The
// refresh's own result is not checked.
bool Accounts::signIn(const QString& email) {
    auto login = notifier.login(email, QStringLiteral("pass 1234"));
    if (!brenlow::testing::waitUntil([&] { return login.done(); })) return false;
    if (!login.result().has_value()) return false;
    // The sign-in's own refresh is throttled after an earlier one; this one reads the new user.
    auto refresh = notifier.refreshAccount(true);
    if (!brenlow::testing::waitUntil([&] { return refresh.done(); })) return false;
    return notifier.state().signedIn;
}

void settle(ConnectTab& tab) {
    QElapsedTimer t;
    t.start();
    const auto moving = [&tab] {
        StatusBlock* block = tab.statusBlock();
        ModeSelector* routing = tab.routingSelector();
        return block->textFading() || block->vpnSwitch()->sliding() || routing->chip(0)->blending() ||
               routing->chip(1)->blending();
    };
    // Waiting before the first check gives a transition just requested 40 ms to begin. At the time
    // limit the function returns without reporting, so the caller's own checks show a tab that is
    // still moving.
    do {
        QTest::qWait(40);
    } while (moving() && t.elapsed() < 5000);
}

}  // namespace brenlow::shell::screens::connect::testkit
