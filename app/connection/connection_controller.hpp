#pragma once
// The app's connection: owns the ConnectionState the screens show and runs connect, disconnect,
// the hot engine switch and the data-plane recovery actions. A connect checks its gates, takes
// the subscription (cached, or one fetch shared by every waiter), chooses the start node, starts
// tessel on up to three nodes in turn and wires what runs while connected.
//
// The connect epoch, raised by every connect and disconnect, is what lets late work notice it
// has been overtaken: every asynchronous step remembers the epoch it began under and drops its
// result when the epoch has moved. Everything runs on the one event loop; flags and epochs stand
// in for locks.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "connection/nodes/connect_metrics.hpp"
#include "connection/ports/connection_actions.hpp"
#include "connection/ports/connection_ports.hpp"
#include "connection/config/core_config_builder.hpp"
#include "connection/modes/engine_switch.hpp"
#include "connection/ports/mode_readers.hpp"
#include "connection/nodes/pre_ranker.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "connection/nodes/start_choice.hpp"
#include "foundation/app_version.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"

namespace brenlow::connection {

inline constexpr qint64 kConnectDebounceMs = 2000;
inline constexpr qint64 kStartAttemptLimitMs = 30000;
inline constexpr qint64 kBackgroundRefreshThrottleMs = 30000;
inline constexpr qint64 kTunActionCooldownMs = 120000;

// A failed background refresh, by the first matching kind of its text.
QString classifyRefreshFailure(const QString& error);
// Warns when some node cannot follow rule routing.
void checkNodeSupport(foundation::LogService& log, const std::vector<ServerNode>& nodes);

class ConnectionController : public QObject, public ConnectionActions {
    Q_OBJECT

  public:
    struct Deps {
        foundation::Clock& clock;
        foundation::LogService& log;
        foundation::PreferenceStore& prefs;
        CoreControl& core;
        EngineSwitchPort& engineSwitch;
        StatsControl& stats;
        NodeListPort& nodes;
        AccountPort& account;
        SubscriptionPort& subscription;
        NetworkWatcherPort& network;
        SelectionCaches& caches;
        PreRanker& preRanker;
        const CoreConfigBuilder& builder;
        // Read only, and only after construction: they may be built after this controller.
        const EngineModeReader& engine;
        const RoutingModeReader& routing;
        platform::CommandRunner& commands;
        // Opens the administrator prompt (it keeps its own open flag).
        std::function<void()> requestElevation;
    };
    struct Settings {
        foundation::AppLanguage language = foundation::AppLanguage::system();
        QString appVersion = QString::fromLatin1(foundation::kAppVersion);
    };

    ConnectionController(Deps deps, Settings settings, QObject* parent = nullptr);

    const foundation::ConnectionState& state() const { return state_; }
    qint64 connectEpoch() const { return connectEpoch_; }
    bool disposed() const { return disposed_; }
    bool forceReconnectInProgress() const { return forceReconnectInProgress_; }
    const ConnectMetrics* metrics() const { return metrics_.get(); }

    // Never fails: the outcome is the state.
    foundation::Task<void> connect(bool force = false) override;
    foundation::Task<void> disconnect() override;
    void dispose();

    // Fills the node list from the subscription without connecting, so that a signed-in user
    // sees the nodes (with their cached latencies) before the first connect: the subscription
    // cached by this app version, else one fetch shared with any connect. Only while no
    // connection runs or is being made; a connect or disconnect meanwhile drops the result (a
    // connect loads the list itself). Never fails: a failure is logged, the list stays as it was.
    foundation::Task<void> loadNodeList();
    // Empties the node list and forgets the node choice: both belong to the session that ended.
    void clearNodeList();
    // Follows the account's sign-in (start-up with a stored session, sign-in, registration): a
    // new sign-in loads the node list, a sign-out empties it; repeats of the same answer do nothing.
    void followSignIn(bool signedIn);

    qint64 beginConnectEpoch(const QString& reason);
    boost::json::object connectSummary() const;

    // Background recovery: each returns at once, single-flight with a 120 s cool-down.
    void requestTunRecovery(const QString& reason);
    void requestTunEgressStop(const QString& reason);

    // ConnectionActions
    foundation::ConnectionStatus connectionStatus() const override { return state_.status; }
    QString connectionErrorText() const override { return state_.error.value_or(QString()); }
    std::optional<QString> lastConfigText() const override { return lastConfigText_; }
    QString selectedNodeTag() const override;
    foundation::Task<ConnResult<void>> switchRunningEngine(foundation::EngineMode next,
                                                           foundation::EngineMode old) override;
    void requestElevation() override;

  signals:
    void stateChanged();

  private:
    struct PostConnect {
        qint64 epoch = 0;
        foundation::EngineMode engine = foundation::EngineMode::systemProxy;
        QString startTag;
        bool cacheCold = false;
        std::vector<ServerNode> poolNodes;
        LatencyMap cache;
    };

    void setState(foundation::ConnectionState next);
    QString pick(const char* zh, const char* en) const;
    bool current(qint64 epoch) const { return !disposed_ && epoch == connectEpoch_; }
    QString engineText() const;
    QString routingText() const;

    foundation::Task<void> runConnect(qint64 epoch, std::shared_ptr<ConnectMetrics> metrics);
    foundation::Task<account::FetchResult> fetchConfigShared(QString token);
    foundation::Task<account::FetchResult> sharedFetch(QString token, quint64 id);
    foundation::Task<void> refreshConfigInBackground(std::optional<qint64> age, qint64 epoch, QString token);
    void showFetchFailure(const account::SubscriptionFailure& failure);
    void showNoNodes();
    foundation::Task<ConnResult<QString>> buildNodeConfig(account::ParsedSubscription parsed,
                                                          foundation::EngineMode engine, QString tag,
                                                          foundation::RoutingMode route, QString workDir);
    foundation::Task<void> stopCoreQuietly();
    foundation::Task<void> resetRegionAfterConnect();
    foundation::Task<void> postConnectUrlTest(PostConnect ctx);
    foundation::Task<void> refreshSubscriptionBases(bool force);
    void onNetworkChanged();
    void onCoreExited();
    void onCoreStuck(qint64 epoch);
    foundation::Task<void> forceReconnect();
    struct TunActionTexts;
    // The gates both recovery actions share: TUN, connected, not running, past the cool-down.
    bool admitTunAction(const TunActionTexts& texts, bool& busy, std::optional<qint64>& lastAt,
                        const QString& reason);
    foundation::Task<void> rebuildTun();
    foundation::Task<void> stopTunSession(qint64 epoch);
    foundation::Task<QString> runCommandSummary(std::string program, std::vector<std::string> args,
                                                bool withDefaultRoute, bool withAdapter);

    Deps d_;
    Settings settings_;
    foundation::ConnectionState state_;
    qint64 connectEpoch_ = 0;
    qint64 lastConnectEpoch_ = 0;  // the epoch of the newest connect
    bool disposed_ = false;
    bool signedIn_ = false;
    std::optional<QString> lastConfigText_;
    std::shared_ptr<ConnectMetrics> metrics_;
    std::optional<qint64> lastFetchStartMs_;  // monotonic: the throttle must not move with the wall clock
    std::optional<foundation::Task<account::FetchResult>> fetchInFlight_;
    quint64 fetchId_ = 0;
    std::optional<qint64> lastConnectAtMs_;
    bool forceReconnectInProgress_ = false;
    std::optional<qint64> lastTunRecoveryAtMs_;
    bool tunEgressStopInProgress_ = false;
    std::optional<qint64> lastTunEgressStopAtMs_;
    foundation::TimerHandle postConnectWait_;
};

}  // namespace brenlow::connection
