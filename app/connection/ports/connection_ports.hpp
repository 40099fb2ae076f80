#pragma once
// The collaborators the connection controller drives, as the small interfaces it needs of them:
// the core process manager, the statistics poll, the node list operations, the account, the
// subscription and the network watcher. The real classes implement them; the composition root
// joins only what takes two classes.

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "account/subscription_cache.hpp"
#include "account/subscription_client.hpp"
#include "connection/ports/conn_error.hpp"
#include "connection/ports/core_start_request.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class CoreControl {
  public:
    virtual ~CoreControl() = default;
    // Resolves once tessel runs with this configuration; elevationRequired when TUN needs rights
    // the app lacks.
    virtual foundation::Task<ConnResult<void>> startCore(CoreStartRequest request) = 0;
    virtual foundation::Task<ConnResult<void>> stopCore() = 0;
    // Called when tessel exits without being asked; an empty function removes it.
    virtual void setOnExit(std::function<void()> onExit) = 0;
    // The work folder (created when missing).
    virtual QString appDataDir() = 0;
};

class StatsControl {
  public:
    virtual ~StatsControl() = default;
    virtual void startStatsPolling() = 0;
    // Raises the statistics generation and stops the 2 s poll; publishes zero traffic when asked.
    virtual void stopStatsPolling(bool resetTraffic) = 0;
    // The stuck callback (an empty function removes it); either way the failure count and flags
    // of the control API client are cleared.
    virtual void setOnReconnect(std::function<void()> onReconnect) = 0;
    virtual void suppressStatsFailureWatch() = 0;
    virtual void settleStatsFailureWatch() = 0;
};

struct CheckOptions {
    bool bypassAutoSwitchCooldown = false;
    bool preserveExistingLatencyOnPartial = false;
    bool markMissingAsChecking = true;
    QString penalizedTagForFailover;
    bool bypassManualSwitchGuard = false;

    // The options of the automatic triggers (post-connect check, network change, failover).
    static CheckOptions verify() { return {true, true, false, {}, false}; }
};

struct ManualSwitch {
    QString tag;
    qint64 atMonotonicMs = 0;
};

class NodeListPort {
  public:
    virtual ~NodeListPort() = default;
    virtual const foundation::NodeListState& state() const = 0;
    virtual void setState(foundation::NodeListState next) = 0;
    virtual void loadNodes(std::vector<foundation::ServerNode> nodes) = 0;
    // At sign-out: the node list emptied and every choice in it forgotten, so the next account
    // starts on the automatic choice.
    virtual void resetSelection() = 0;
    virtual void adoptStartedTag(const QString& tag) = 0;
    virtual void bumpCheckEpoch() = 0;
    // Holds node operations for 2 s ("connect_begin") and invalidates checks, forgetting the
    // automatic switch time.
    virtual void connectBegin() = 0;
    // As connectBegin with "disconnect", also stops the region selector and clears a region error.
    virtual void cancelPendingChecks() = 0;
    virtual void holdNodeOps(qint64 durationMs, const QString& reason) = 0;
    virtual void onConnectionReady() = 0;
    virtual foundation::Task<void> runNodeCheck(CheckOptions options) = 0;
    virtual void setSelectedRegion(const QString& region, bool clearError = false) = 0;
    virtual void clearRegionError() = 0;
    virtual void disposeRegionSelector(const QString& reason) = 0;
    virtual std::optional<ManualSwitch> lastManualSwitch() const = 0;
    // Moves away from a penalised node when connected and automatic; never fails.
    virtual foundation::Task<void> penaltyFailover(QString penalizedTag, QString reason) = 0;
};

class AccountPort {
  public:
    virtual ~AccountPort() = default;
    virtual bool isPrivacyNoticeAcked() = 0;
    virtual std::optional<QString> readSessionToken() = 0;
    // True (after clearing the session) for a trial session, which this platform refuses.
    virtual foundation::Task<bool> rejectTrialSession() = 0;
    // Started without waiting after a successful connect.
    virtual void refreshAccount() = 0;
};

class SubscriptionPort {
  public:
    virtual ~SubscriptionPort() = default;
    virtual foundation::Task<account::FetchResult> fetchNodeConfig(QString token) = 0;
    virtual std::optional<QString> readConfigCache() = 0;
    // Milliseconds since the cache was stored, or none.
    virtual std::optional<qint64> readConfigCacheTime() = 0;
    virtual void writeSecureToken(const QString& token) = 0;
    virtual foundation::Task<account::ParsedSubscription> parseSubscriptionConfig(QString text) = 0;
    virtual void extractRuleSetsInBackground(QString text, QString workDir) = 0;
    // Ranks the panel bases again for the kind "sub"; the ranking persists for the next fetch.
    virtual foundation::Task<void> rankSubscriptionBases(bool force) = 0;
};

class NetworkWatcherPort {
  public:
    virtual ~NetworkWatcherPort() = default;
    virtual void start(std::function<void()> onChange) = 0;
    virtual void stop() = 0;
    // Restarts the quiet period.
    virtual void markFired() = 0;
};

}  // namespace brenlow::connection
