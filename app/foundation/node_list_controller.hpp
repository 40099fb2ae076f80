#pragma once
// The holder of NodeListState: the node list with its selection, the epochs that tell running
// checks they are stale, and the state operations the connect flow uses. The switching and check
// halves (queue, cool-downs, automatic switches) build on these in the connection controllers.
// Watchers are told of every replacement of the state.

#include <functional>
#include <optional>
#include <vector>

#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::foundation {

class NodeListController {
  public:
    using Watcher = std::function<void(const NodeListState&)>;
    struct Hooks {
        // Stops the region auto-selection (its owner provides it).
        std::function<void(const QString& reason)> disposeRegionSelector;
        // Persists the locked region; the empty text clears it.
        std::function<void(const QString& region)> saveSelectedRegion;
    };

    NodeListController(LogService& log, Hooks hooks) : log_(log), hooks_(std::move(hooks)) {}

    const NodeListState& state() const { return state_; }
    void setState(NodeListState next);
    int watch(Watcher watcher);
    void unwatch(int id);

    int checkEpoch() const { return checkEpoch_; }
    int intentEpoch() const { return intentEpoch_; }
    std::optional<qint64> lastAutoSwitchAt() const { return lastAutoSwitchAt_; }
    void setLastAutoSwitchAt(std::optional<qint64> at) { lastAutoSwitchAt_ = at; }
    bool switchInFlight() const { return switchInFlight_; }
    void setSwitchInFlight(bool inFlight) { switchInFlight_ = inFlight; }

    void refreshNodeStatuses(bool clearSwitching);
    void bumpCheckEpoch();
    void invalidateChecks(bool forgetAutoSwitch = false);
    void adoptStartedTag(const QString& tag);
    void loadNodes(std::vector<ServerNode> nodes);
    // Tells the log service which node carries the traffic now.
    void reportCurrentNode(const QString& tag);

  private:
    LogService& log_;
    Hooks hooks_;
    NodeListState state_;
    int checkEpoch_ = 0;
    int intentEpoch_ = 0;
    std::optional<qint64> lastAutoSwitchAt_;
    bool switchInFlight_ = false;
    int nextWatcher_ = 0;
    std::vector<std::pair<int, Watcher>> watchers_;
};

}  // namespace brenlow::foundation
