#pragma once
// The holder of NodeListState and everything that changes the node in use while tessel runs:
// the guarded switch entry with its queue, settle rule, holds, failure cool-downs and watchdog
// (node_switching.cpp); the latency checks with the automatic switch rules and the penalty
// failover (node_checks.cpp); the user's pick and automatic-selection intents
// (node_intents.cpp); and the region auto-selection (region_probe.cpp). Everything runs on the
// app's one event loop; overlap is settled by the busy flags, the epochs and the queue.
// Watchers are told of every replacement of the state.

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "connection/config/core_config_builder.hpp"
#include "connection/tessel/core_switch_calls.hpp"
#include "connection/ports/connection_ports.hpp"
#include "connection/ports/node_ops_ports.hpp"
#include "connection/nodes/node_selection.hpp"
#include "connection/nodes/region_selector.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "connection/nodes/url_test_client.hpp"
#include "connection/nodes/url_test_runner.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

using foundation::LogService;
using foundation::NodeListState;
using foundation::ServerNode;

// One queued switch. It stays valid only while the region and automatic mode it was made under
// are unchanged.
struct SwitchRequest {
    QString targetTag;  // a node tag or kAutoSelectTag
    bool autoTriggered = false;
    QString selectedRegion;
    bool autoMode = true;
    QString penalizedTag;
    bool bypassManualSwitchGuard = false;
};

struct NodeOpsLimits {
    qint64 watchdogMs = 15000;
    qint64 manualSettleMs = 350;
    qint64 failureCooldownMs = 30000;
    qint64 coreNotReadyRetryMs = 1200;
    int coreNotReadyMaxRetries = 10;
    qint64 autoSwitchCooldownMs = 90000;
    qint64 manualGuardMs = 20000;
    qint64 switchIdleStepMs = 100;
    qint64 switchIdleMaxMs = 6000;
    qint64 regionProbeLimitMs = 3000;
    RegionSelector::Settings region;
};

class NodeListController : public NodeListPort {
  public:
    using Watcher = std::function<void(const NodeListState&)>;

    struct Deps {
        foundation::Clock& clock;
        LogService& log;
        const ConnectionView& connection;
        SelectionCaches& selection;
        const CoreConfigBuilder& configBuilder;
        CoreSwitchCalls& switchCalls;
        UrlTestRunner& urlTests;
        UrlTestClient& urlClient;
    };

    explicit NodeListController(Deps deps, NodeOpsLimits limits = {});
    ~NodeListController();
    NodeListController(const NodeListController&) = delete;
    NodeListController& operator=(const NodeListController&) = delete;

    const NodeListState& state() const override { return state_; }
    void setState(NodeListState next) override;
    int watch(Watcher watcher);
    void unwatch(int id);

    int checkEpoch() const { return checkEpoch_; }
    int intentEpoch() const { return intentEpoch_; }
    int switchEpoch() const { return switchEpoch_; }
    std::optional<qint64> lastAutoSwitchAt() const { return lastAutoSwitchAt_; }
    void setLastAutoSwitchAt(std::optional<qint64> at) { lastAutoSwitchAt_ = at; }
    std::optional<qint64> lastManualSwitchAt() const { return lastManualSwitchAt_; }
    const QString& lastManualTag() const { return lastManualTag_; }
    // The last manual switch, none without one (or without its tag).
    std::optional<ManualSwitch> lastManualSwitch() const override {
        if (!lastManualSwitchAt_ || lastManualTag_.isEmpty()) return std::nullopt;
        return ManualSwitch{lastManualTag_, *lastManualSwitchAt_};
    }
    bool switchInFlight() const { return switchInFlight_; }
    void setSwitchInFlight(bool inFlight) { switchInFlight_ = inFlight; }
    const std::vector<SwitchRequest>& switchQueue() const { return switchQueue_; }
    const QHash<QString, qint64>& latencyTimeoutMarks() const { return latencyTimeoutMarks_; }
    const QHash<QString, qint64>& latencySuccessMarks() const { return latencySuccessMarks_; }
    RegionSelector* regionSelector() const { return regionSelector_.get(); }

    // State operations of the connect flow.
    void refreshNodeStatuses(bool clearSwitching);
    void bumpCheckEpoch() override;
    void invalidateChecks(bool forgetAutoSwitch = false);
    void adoptStartedTag(const QString& tag) override;
    void loadNodes(std::vector<ServerNode> nodes) override;
    // Sign-out: no nodes, no selected, pending or manually picked node, no region, no queued
    // switch, and neither the stored last-selected node nor the fast-path winner.
    void resetSelection() override;
    void reportCurrentNode(const QString& tag);
    // Start of a connect: hold node operations 2 s and drop running checks.
    void connectBegin() override;
    // At disconnect: hold 2 s, drop checks, stop the region selector; the queue is kept.
    void cancelPendingChecks() override;
    void onConnectionReady() override;

    // Switching.
    foundation::Task<bool> requestSwitch(QString targetTag, bool autoTriggered = false,
                                         bool queueWhenBusy = false);
    foundation::Task<bool> switchNode(QString targetTag, bool autoTriggered);
    void enqueueSwitch(const QString& targetTag, bool autoTriggered, const QString& penalizedTag = {},
                       bool bypassManualSwitchGuard = false);
    void drainSwitchQueue();
    void scheduleDeferredDrain(const QString& reason);
    bool drainAfterCheck();
    void holdNodeOps(qint64 durationMs, const QString& reason) override;
    std::optional<QString> nodeOpsBlockedReason();
    // What is left of a target's cool-down after a failed switch; none when it may be tried.
    std::optional<qint64> targetCooldownRemaining(const QString& target);
    void queuePickDuringCheck(const QString& targetTag);
    void setSelectedRegion(const QString& region, bool clearError = false) override;

    // Checks.
    foundation::Task<void> runNodeCheck(CheckOptions options = {}) override;
    foundation::Task<void> penaltyFailover(QString penalizedTag, QString reason) override;
    foundation::Task<void> requestPenaltyFailover(QString reason);
    void recordNodeLatency(const QString& tag, qint64 ms);
    std::optional<ServerNode> findEntryByKey(const QString& tag) const;
    void saveVerifiedWinner(const QString& winnerTag, qint64 bestMs, const QString& bestTag, qint64 winnerMs,
                            const QString& reason, bool switched, std::optional<qint64> currentMs,
                            std::optional<qint64> gainMs);

    // Intents of the node list.
    foundation::Task<void> pickNode(QString tag);
    // The empty region is the global automatic choice.
    foundation::Task<void> selectRegion(QString region = {});
    foundation::Task<void> switchRegion(QString region);

    // Region auto-selection.
    void startRegionSelector(const QString& region);
    void disposeRegionSelector(const QString& reason) override;
    void setRegionError(const QString& region);
    void clearRegionError() override;
    void ensureGlobalRegion();
    std::optional<QString> singleNodeOfRegion(const QString& region) const;
    static std::vector<ServerNode> applyProbeResults(const std::vector<ServerNode>& nodes,
                                                     const LatencyMap& results);
    foundation::Task<void> runRegionProbe(std::shared_ptr<RegionSelector> selector);

  private:
    void event(boost::json::object fields);
    bool rejectIfRecentFailure(const QString& target, bool autoTriggered, const QString& phase);
    void setTargetCooldown(const QString& target, const QString& reason);
    void scheduleCoreNotReadyRetry(const QString& target, bool autoTriggered);
    // Node operations are held: the switch waits in the queue for the deferred drain.
    void queueBehindHold(const QString& target, bool autoTriggered, const QString& reason);
    void queueManualSettle(const QString& target, qint64 ageMs);
    void onManualSettleTimer();
    void onWatchdog(QString target, int epoch);
    bool requestStillValid(const SwitchRequest& request) const;
    void clearPendingIfTarget(const QString& target);
    void setNodes(std::vector<ServerNode> nodes);
    void markNodeTimedOut(const QString& tag);
    void selectionQuality(boost::json::object fields, const QString& bestTag, bool winnerSaved);
    // An automatic switch of a check: its event, the switch, the winner kept when it moved and the
    // selection-quality line (`quality` gains "switched").
    foundation::Task<void> autoSwitchTo(boost::json::object switchEvent, QString reason, QString bestTag,
                                        qint64 bestMs, std::optional<qint64> currentMs,
                                        std::optional<qint64> gainMs, boost::json::object quality);
    QString scope() const;
    qint64 now() const { return clock_.monotonicMs(); }
    foundation::Task<void> coreNotReadyRetry(QString target, bool autoTriggered, QString region,
                                             bool autoMode);
    void endRegionRound(RegionSelector& selector);

    foundation::Clock& clock_;
    LogService& log_;
    const ConnectionView& conn_;
    SelectionCaches& selection_;
    const CoreConfigBuilder& builder_;
    CoreSwitchCalls& switchCalls_;
    UrlTestRunner& urlTests_;
    UrlTestClient& urlClient_;
    NodeOpsLimits limits_;

    NodeListState state_;
    int checkEpoch_ = 0;
    int intentEpoch_ = 0;
    std::optional<qint64> lastAutoSwitchAt_;
    std::optional<qint64> lastManualSwitchAt_;
    QString lastManualTag_;
    bool switchInFlight_ = false;
    int switchEpoch_ = 0;
    foundation::TimerHandle switchWatchdog_;
    std::vector<SwitchRequest> switchQueue_;
    std::optional<SwitchRequest> manualSettleRequest_;
    foundation::TimerHandle manualSettleTimer_;
    foundation::TimerHandle deferredDrainTimer_;
    std::vector<foundation::TimerHandle> retryTimers_;
    std::optional<qint64> nodeOpsHoldUntil_;
    QHash<QString, int> coreNotReadyRetries_;
    QHash<QString, qint64> switchFailureMarks_;
    QHash<QString, qint64> latencyTimeoutMarks_;
    QHash<QString, qint64> latencySuccessMarks_;
    std::shared_ptr<RegionSelector> regionSelector_;
    int nextWatcher_ = 0;
    std::vector<std::pair<int, Watcher>> watchers_;
    // Coroutines check it after every wait: the controller may be gone by then.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace brenlow::connection
