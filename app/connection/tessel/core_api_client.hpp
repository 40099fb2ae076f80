#pragma once
// The statistics side of tessel's control API: statistics reads with the count of failed reads
// that makes the connection controller reconnect, and the readiness wait. The reads go through
// the app's one ControlApi (its base and token rules); a node or engine switch holds the count.

#include <QString>

#include <boost/json/object.hpp>

#include <functional>
#include <optional>

#include "connection/tessel/control_api.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class CoreApiClient {
  public:
    CoreApiClient(ControlApi& api, foundation::Clock& clock, foundation::LogService& log);

    std::optional<QString> baseUrl() const { return api_.base(); }

    // GET /stats: the object, or none (failures counted through recordStatsFailure).
    foundation::Task<std::optional<boost::json::object>> getStats(int timeoutMs = 3000);
    foundation::Task<std::optional<boost::json::object>> getStatsLight() { return getStats(2000); }
    static bool isCoreReady(const std::optional<boost::json::object>& stats);
    // Up to 20 s of reads 500 ms apart until tessel says it is ready.
    foundation::Task<bool> waitCoreReady();

    void recordStatsFailure(const QString& reason);
    // An engine switch runs: failed reads are not counted until 15 s after it.
    void suppressStatsFailureWatch();
    void settleStatsFailureWatch();
    // A node switch's POST /switch runs (CoreSwitchCalls reports it).
    void beginSwitch();
    void endSwitch() { switchInProgress_ = false; }

    // Installs the reconnect callback and starts a fresh count.
    void reset(std::function<void()> onReconnect);
    // Removes the callback and clears the failure state.
    void clear() { reset({}); }

    int failureCount() const { return failureCount_; }
    bool live() const { return live_; }
    bool switchInProgress() const { return switchInProgress_; }
    std::optional<qint64> switchStartedAt() const { return switchStartedAt_; }

  private:
    void checkStatsBusy(const boost::json::object& stats);

    ControlApi& api_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    int failureCount_ = 0;
    bool reconnectFired_ = false;
    bool live_ = false;
    bool switchInProgress_ = false;
    std::optional<qint64> switchStartedAt_;
    std::function<void()> onReconnect_;
};

}  // namespace brenlow::connection
