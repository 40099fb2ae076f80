/*
 * Builds a working object graph for tests by declaring its parts in dependency order: members are
 * constructed from top to bottom and destroyed in reverse. The connection controller reaches the
 * node list through an adapter, and the node list looks back at the controllers through a view
 * whose pointers are filled in afterwards. Both node operations and the statistics poll have a
 * scripted control API of their own, so their answers do not mix. Accounts is a separate graph
 * that borrows a backend state from its caller.
 */
#pragma once
// The CONNECT tab's real controllers (connection, node list, routing, engine, statistics poll,
// account notifier) over fakes of their ports: tessel's start and stop are scripted and may be
// held, the control API answers from a script, the account signs in against the mock backend.
// Time is a manual clock.
#include <QTemporaryDir>
#include <deque>
#include <memory>
#include <optional>

#include "account/account_notifier.hpp"
#include "account/api_endpoint_set.hpp"
#include "account/device_id.hpp"
#include "account/panel_request.hpp"
#include "connection/connection_controller.hpp"
#include "connection/ports/mode_links.hpp"
#include "connection/tessel/control_api_base.hpp"
#include "connection/tessel/core_api_client.hpp"
#include "connection/tessel/core_log_tail.hpp"
#include "connection/tessel/core_switch_calls.hpp"
#include "connection/modes/engine_mode_controller.hpp"
#include "connection/nodes/node_list_controller.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "connection/stats/stats_poller.hpp"
#include "connection/nodes/url_test_client.hpp"
#include "connection/nodes/url_test_runner.hpp"
#include "node_ops_fixture.hpp"
#include "scripted_control_api.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::shell::screens::connect {
// A forward declaration is enough, since settle takes the tab by reference.
class ConnectTab;
}

namespace brenlow::shell::screens::connect::testkit {

using foundation::Task;

// Starts and stops answer at once unless held; a start may be scripted to fail.
class ScriptedCore final : public connection::CoreControl, public connection::EngineSwitchPort {
  public:
    // Read when a start arrives. Clearing it affects later starts only; those already waiting need
    // releaseStart.
    bool holdStart = false;
    bool holdStop = false;
    // Stays in force until the test clears it, so repeated starts keep failing with the same text.
    std::optional<QString> startFailure;
    // Counts requests, including failed and held ones, so a test can tell a retry from a single
    // attempt.
    int starts = 0;
    int stops = 0;
    QString workDir;

    // Lets the waiting starts succeed, oldest first; with none waiting it does nothing.
    void releaseStart();
    void releaseStop();

    Task<connection::ConnResult<void>> startCore(connection::CoreStartRequest request) override;
    Task<connection::ConnResult<void>> stopCore() override;
    void setOnExit(std::function<void()> onExit) override { onExit_ = std::move(onExit); }
    QString appDataDir() override { return workDir; }

    // These answers are constant and do not follow the starts and stops: coreRunning is true even
    // before the first start. Tests should judge progress by the counters and the controller's
    // state.
    bool coreRunning() const override { return true; }
    bool hasApiBase() const override { return true; }
    bool serviceMode() const override { return true; }
    std::optional<foundation::EngineMode> runningEngineMode() const override {
        return foundation::EngineMode::systemProxy;
    }
    // Dropped, so runningEngineMode keeps answering system proxy after a mode change.
    void setRunningEngineMode(std::optional<foundation::EngineMode>) override {}
    bool isElevated() const override { return false; }
    bool tunDriverPresent() const override { return true; }
    Task<connection::ConnResult<void>> postServiceSwitch(boost::json::object) override;
    // Answers at once, so no real port has to be open.
    Task<bool> waitLocalPort(int, int) override { return Task<bool>::ready(true); }
    Task<connection::ConnResult<void>> enableSystemProxySerialized() override;
    Task<connection::ConnResult<void>> disableSystemProxySerialized() override;

  private:
    using Resolve = foundation::Callback<connection::ConnResult<void>>::Resolve;
    Task<connection::ConnResult<void>> held(std::deque<Resolve>& queue);
    // Two queues, so releasing starts leaves held stops waiting and the other way round.
    std::deque<Resolve> waitingStarts_, waitingStops_;
    std::function<void()> onExit_;
};

// Stands in for the statistics poll on the connection controller's side. Connecting therefore does
// not start the real poller, and the list shows in which order polling was asked to start and
// stop.
class RecordingStats final : public connection::StatsControl {
  public:
    QStringList calls;
    void startStatsPolling() override { calls << QStringLiteral("start"); }
    void stopStatsPolling(bool reset) override {
        // The two spellings let a test tell a stop that clears the figures from one that keeps
        // them.
        calls << (reset ? QStringLiteral("stop(reset)") : QStringLiteral("stop"));
    }
    // The callback is dropped, so no reconnect can come from the statistics side.
    void setOnReconnect(std::function<void()>) override {}
    void suppressStatsFailureWatch() override {}
    void settleStatsFailureWatch() override {}
};

// Forwards the port's calls to the real node list controller and keeps no state of its own. It
// holds a reference, so the controller must outlive it; in Controllers it is declared right after
// the node list for that reason.
class NodeListAdapter final : public connection::NodeListPort {
  public:
    explicit NodeListAdapter(connection::NodeListController& nodes) : n_(nodes) {}
    const foundation::NodeListState& state() const override { return n_.state(); }
    void setState(foundation::NodeListState next) override { n_.setState(std::move(next)); }
    void loadNodes(std::vector<foundation::ServerNode> nodes) override { n_.loadNodes(std::move(nodes)); }
    void resetSelection() override { n_.resetSelection(); }
    void adoptStartedTag(const QString& tag) override { n_.adoptStartedTag(tag); }
    void bumpCheckEpoch() override { n_.bumpCheckEpoch(); }
    void connectBegin() override { n_.connectBegin(); }
    void cancelPendingChecks() override { n_.cancelPendingChecks(); }
    void holdNodeOps(qint64 ms, const QString& reason) override { n_.holdNodeOps(ms, reason); }
    void onConnectionReady() override { n_.onConnectionReady(); }
    Task<void> runNodeCheck(connection::CheckOptions o) override { return n_.runNodeCheck(o); }
    void setSelectedRegion(const QString& region, bool clearError) override {
        n_.setSelectedRegion(region, clearError);
    }
    void clearRegionError() override { n_.clearRegionError(); }
    void disposeRegionSelector(const QString& reason) override { n_.disposeRegionSelector(reason); }
    std::optional<connection::ManualSwitch> lastManualSwitch() const override;
    Task<void> penaltyFailover(QString tag, QString reason) override { return n_.penaltyFailover(tag, reason); }

  private:
    connection::NodeListController& n_;
};

// What the node operations see of the connection controller and the mode controllers.
class ControllerView final : public connection::ConnectionView {
  public:
    // Null until the Controllers constructor sets them; the getters fall back to defaults until
    // then.
    const connection::ConnectionController* controller = nullptr;
    const connection::EngineModeController* engine = nullptr;
    const connection::RoutingModeController* routing = nullptr;
    QString work;

    foundation::ConnectionStatus status() const override;
    foundation::EngineMode engineMode() const override;
    foundation::RoutingMode routingMode() const override;
    std::optional<QString> lastConfigText() const override;
    // The members from here on do not ask a controller: the folder is a plain field, and the rest
    // are fixed values for an app in the foreground with no traffic and no known tunnel age.
    QString workFolder() const override { return work; }
    boost::json::object connectSummary() const override;
    QString connectPathLabel() const override { return QStringLiteral("unknown"); }
    std::optional<qint64> connectTunnelAgeMs() const override { return std::nullopt; }
    double trafficMbps() const override { return 0; }
    std::optional<bool> appResumed() const override { return true; }
};

// Answers as a signed-in user who has accepted the privacy notice. It has no tie to Accounts, so
// signing in there does not change what the connection controller sees.
class SignedInAccount final : public connection::AccountPort {
  public:
    bool isPrivacyNoticeAcked() override { return true; }
    std::optional<QString> readSessionToken() override { return QStringLiteral("tok"); }
    Task<bool> rejectTrialSession() override { return Task<bool>::ready(false); }
    void refreshAccount() override {}
};

class ListSubscription final : public connection::SubscriptionPort {
  public:
    // The node list as text, read at each fetch; changing it between two connects gives the second
    // one other nodes.
    QString text;
    Task<account::FetchResult> fetchNodeConfig(QString) override {
        return Task<account::FetchResult>::ready(text);
    }
    // With no cached config or cache time, the nodes can come only from the fetch above.
    std::optional<QString> readConfigCache() override { return std::nullopt; }
    std::optional<qint64> readConfigCacheTime() override { return std::nullopt; }
    void writeSecureToken(const QString&) override {}
    Task<account::ParsedSubscription> parseSubscriptionConfig(QString text) override;
    void extractRuleSetsInBackground(QString, QString) override {}
    Task<void> rankSubscriptionBases(bool) override { return Task<void>::ready(); }
};

// Drops the callback given to start, so no network change reaches the connection controller during
// a test.
class QuietNetwork final : public connection::NetworkWatcherPort {
  public:
    void start(std::function<void()>) override {}
    void stop() override {}
    void markFired() override {}
};

// Runs no process. The call itself succeeds and gives an output with 1 in its first field and the
// other two empty, so callers take their path for a finished command, not for one that could not
// be launched.
class NoCommands final : public platform::CommandRunner {
  public:
    tessel::Result<platform::CommandOutput> run(const std::string&, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        return platform::CommandOutput{1, {}, {}};
    }
};

// Every controller the CONNECT tab binds to.
struct Controllers {
    // Declared first because the clock and the preferences below are references into it; it has to
    // be built before them and destroyed after everything that uses them.
    brenlow::testing::BackendState backend;
    foundation::ManualClock& clock = backend.clock;
    // Its write function discards the text, so tests leave no log behind.
    foundation::LogService log{clock, [](const QString&) {}, {}};
    foundation::PreferenceStore& prefs = backend.prefs;
    connection::SettingsStore settings{prefs};
    // The folder is deleted with this member. Being declared early, it goes after the controllers
    // that use its path.
    QTemporaryDir work;

    // Node operations over a scripted control API.
    connection::fixture::FakeControlApi api{clock};
    // Declared before the node list, which receives it, and filled in by the constructor body once
    // the controllers exist.
    ControllerView view;
    connection::SelectionCaches caches{prefs, clock};
    // The rule set access does no file work: the first function does nothing, two others agree to
    // everything, and the folder list holds just the folder asked about.
    connection::CoreConfigBuilder builder{
        connection::RuleSetAccess{[](const QString&) {}, [](const QString&, const QString&) { return true; },
                                  [](const QString& w) { return QStringList{w}; },
                                  [](const QString&) { return true; }},
        connection::CoreConfigSettings{}};
    connection::CoreSwitchCalls switchCalls{api, clock, log};
    connection::CoreLogTail logTail{api, log};
    // The readiness check answers true at once, so URL tests do not wait for a core.
    connection::UrlTestClient urlClient{api, log, logTail, [] { return Task<bool>::ready(true); },
                                        connection::UrlTestClient::Limits{}};
    connection::UrlTestRunner runner{urlClient, clock, log};
    // Works on the same manual clock as the rest, so a test moves its delays forward with
    // clock.advance.
    connection::NodeListController nodes{
        {clock, log, view, caches, builder, switchCalls, runner, urlClient}};
    NodeListAdapter nodePort{nodes};

    // The statistics poll, whose figures the tests publish.
    connection::ControlApiBase statsBase;
    // Separate from the api member above, so a handler scripted for node operations does not
    // affect the poll.
    connection::corekit::ScriptedControlApi statsControl{statsBase};
    connection::CoreApiClient statsApi{statsControl, clock, log};
    // The real poller, which the tab can bind to. The connection controller is given statsPort
    // instead and does not drive this one.
    connection::StatsPoller stats{statsApi, clock, log, {}, {}};

    ScriptedCore core;
    RecordingStats statsPort;
    SignedInAccount accountPort;
    ListSubscription subscription;
    QuietNetwork network;
    NoCommands commands;
    // Each probe answers -1 at once, so ranking has no real latency to work with and touches no
    // network.
    connection::PreRanker ranker{log, [](QString, int) { return Task<qint64>::ready(-1); }};
    // The lambda looks up routingReply at each request. It must not run while this struct is being
    // built, because the routingFails flag it reads is declared further down and has no value yet.
    connection::RoutingProfileClient routingApi{log,
                                                [this](QString, QByteArray, int) { return routingReply(); }};
    int elevationPrompts = 0;
    // Comes before the connection controller, which takes its two links, while the mode
    // controllers behind them are built later. Moving it below that controller would pass on
    // members not yet constructed.
    connection::ModeLinks modeLinks;
    // The scripted core is passed twice because it implements two ports, core control and engine
    // switching. An elevation request only raises the counter, so a test can check whether the
    // user would have been asked.
    connection::ConnectionController conn{
        {clock, log, prefs, core, core, statsPort, nodePort, accountPort, subscription, network, caches,
         ranker, builder, modeLinks.engine, modeLinks.routing, commands, [this] { ++elevationPrompts; }},
        {foundation::AppLanguage{false}, QStringLiteral("1.1.1.15")}};
    // Needs a finished connection controller, and the routing controller below needs both, so
    // these three cannot change places.
    connection::EngineModeController engine{settings, log, conn};
    connection::RoutingModeController routing{
        {settings, log, conn, engine, routingApi, builder, [this] { return work.path(); }}};

    // The routing profile route: answers ok unless told to fail.
    bool routingFails = false;
    // Answers with status 200 in either case; a failure is told by an error field in the body.
    Task<connection::ApiResult> routingReply();

    // The tags become the nodes of the subscription; the two defaults differ in region, which
    // gives region choices something to work on.
    explicit Controllers(const QStringList& tags = {QStringLiteral("HK 01"), QStringLiteral("JP 02")});
    // connect and wait for its outcome (held starts stay connecting).
    void connectNow();
    // Like connectNow it lets no time pass on the clock, so a held stop stays pending until
    // releaseStop.
    void disconnectNow();
    // Answers the URL tests with these latencies (ms; 0 or less: failed), after `delayMs`.
    void urlTestResults(const std::map<QString, qint64>& ms, qint64 delayMs = 0);
    // Writes latencies straight into the node list without running a URL test; the map is keyed by
    // node name, and 0 or less marks a timeout.
    void setLatencies(const std::map<QString, qint64>& ms);
};

// The account notifier against the mock backend, with two accounts: "ok@mail.example" (active
// until 2030) and "old@mail.example" (expired in 2020).
struct Accounts {
    explicit Accounts(brenlow::testing::BackendState& backend);
    // Late replies must find the services still there.
    ~Accounts() { brenlow::testing::settleApiRequests(); }
    // The services are built from one another and from this instance's mock, so a copied member
    // would still depend on the original.
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;
    // Borrowed, not owned: the caller's state must outlive this struct.
    brenlow::testing::BackendState& backend;
    // Declared before the services, so the mock and the environment that points to it are
    // destroyed after them.
    brenlow::testing::MockBackend mock;
    brenlow::testing::ScopedBackendEnv env;
    account::ApiEndpointSet endpoints;
    account::PanelService panel;
    account::SessionStore sessions;
    // Has to precede the device service, which is constructed with it.
    NoCommands reg;
    account::DeviceIdService devices;
    account::AccountService service;
    // Built last because it uses the service, the sessions and the devices above, and therefore
    // destroyed first.
    account::AccountNotifier notifier;

    // Signs in (true when it worked).
    bool signIn(const QString& email);
};

// Waits (at most 5 s) until the tab's transitions are over: the status text's cross-fade, the
// switch's slide and the chips' blend, whose frames come slowly on a loaded machine.
void settle(ConnectTab& tab);

}  // namespace brenlow::shell::screens::connect::testkit
