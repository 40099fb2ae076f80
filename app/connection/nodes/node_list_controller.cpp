/*
 * Keeps the node list state and passes each replacement on to the watchers. Changes follow one
 * pattern: copy state_, edit the copy, hand it to setState, so watchers see a finished state and
 * not one half edited. Work that is already running is not stopped directly but outdated by
 * raising the check and intent epochs, after which nodes left in checking are settled. The
 * connect, disconnect and sign-out steps combine these operations with holds on node operations
 * and the end of the region selector.
 */
#include "connection/nodes/node_list_controller.hpp"

#include <QHash>

namespace brenlow::connection {

using namespace foundation;

// Deps carries references, so the services behind them must outlive the controller. The limits are
// copied.
NodeListController::NodeListController(Deps deps, NodeOpsLimits limits)
    : clock_(deps.clock),
      log_(deps.log),
      conn_(deps.connection),
      selection_(deps.selection),
      builder_(deps.configBuilder),
      switchCalls_(deps.switchCalls),
      urlTests_(deps.urlTests),
      urlClient_(deps.urlClient),
      limits_(limits) {}

// Timers are cancelled so that none fires into a destroyed controller. The selector is shared with
// its probe coroutine and may live on, which is why it is disposed explicitly and not just
// released.
NodeListController::~NodeListController() {
    switchWatchdog_.cancel();
    manualSettleTimer_.cancel();
    deferredDrainTimer_.cancel();
    for (auto& t : retryTimers_)
        t.cancel();
    if (regionSelector_) regionSelector_->dispose();
}

void NodeListController::event(boost::json::object fields) {
    log_.logEvent(QStringLiteral("NodeAuto"), fields);
}

QString NodeListController::scope() const {
    return latencyScope(conn_.engineMode(), conn_.routingMode());
}

// An equal list is dropped without telling the watchers.
void NodeListController::setNodes(std::vector<ServerNode> nodes) {
    if (sameNodeList(state_.nodes, nodes)) return;
    NodeListState next = state_;
    next.nodes = std::move(nodes);
    setState(std::move(next));
}

// Each node with this name is marked, and an unknown tag changes nothing. The latency of -1 counts
// as no measurement wherever values below 1 are ruled out.
void NodeListController::markNodeTimedOut(const QString& tag) {
    auto nodes = state_.nodes;
    for (auto& n : nodes)
        if (n.name == tag) n = withLatency(n, NodeStatus::timeout, -1);
    setNodes(std::move(nodes));
}

void NodeListController::connectBegin() {
    holdNodeOps(2000, QStringLiteral("connect_begin"));
    invalidateChecks(true);
}

void NodeListController::cancelPendingChecks() {
    holdNodeOps(2000, QStringLiteral("disconnect"));
    invalidateChecks(true);
    disposeRegionSelector(QStringLiteral("cancelPendingChecks (disconnect)"));
    if (!state_.regionError.isEmpty()) {
        NodeListState next = state_;
        next.regionError.clear();
        setState(std::move(next));
    }
}

// The queue is kept across a disconnect, so a switch left in it gets its chance through the drain
// scheduled here.
void NodeListController::onConnectionReady() {
    holdNodeOps(900, QStringLiteral("connection_ready"));
    scheduleDeferredDrain(QStringLiteral("connection_ready"));
}

// The new state is in place before the first watcher runs. If a watcher calls setState itself, the
// remaining watchers of the outer round receive the newest state, so they must not rely on seeing
// each step. One that is removed during the round is still called in it.
void NodeListController::setState(NodeListState next) {
    state_ = std::move(next);
    // A watcher may unwatch (or watch) while being told; iterate over a copy.
    const auto watchers = watchers_;
    for (const auto& [id, w] : watchers)
        w(state_);
}

// Ids start at 1 and count up without reuse. The new watcher is not called with the current state;
// it hears of the next replacement.
int NodeListController::watch(Watcher watcher) {
    watchers_.emplace_back(++nextWatcher_, std::move(watcher));
    return nextWatcher_;
}

void NodeListController::unwatch(int id) {
    std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

// Settled nodes and the cleared busy flag go out in one replacement, and nothing is sent when
// neither changes.
void NodeListController::refreshNodeStatuses(bool clearSwitching) {
    auto settled = settleCheckingNodes(state_.nodes);
    const bool changed = !sameNodeList(state_.nodes, settled);
    const bool clear = clearSwitching && state_.isSwitching;
    if (!changed && !clear) return;
    NodeListState next = state_;
    if (changed) next.nodes = std::move(settled);
    if (clear) next.isSwitching = false;
    setState(std::move(next));
}

// Narrower than invalidateChecks: the intent epoch and the busy flag stay as they are.
void NodeListController::bumpCheckEpoch() {
    ++checkEpoch_;
    refreshNodeStatuses(false);
}

// The epochs rise before the refresh, because the refresh may call watchers and they should
// already see the old checks as outdated.
void NodeListController::invalidateChecks(bool forgetAutoSwitch) {
    ++checkEpoch_;
    ++intentEpoch_;
    if (forgetAutoSwitch) lastAutoSwitchAt_.reset();
    // Abandoned checks still settle their nodes; only a running switch keeps its busy flag.
    refreshNodeStatuses(!switchInFlight_);
}

void NodeListController::adoptStartedTag(const QString& tag) {
    NodeListState next = state_;
    next.selectedTag = tag;
    next.pendingTag.clear();
    setState(std::move(next));
    reportCurrentNode(tag);
}

// Hosts are collected without blanks or repeats: a list of a, blank, b with the single host b
// gives a, b. An unknown tag reports nothing and so leaves the earlier diagnostic node in place.
void NodeListController::reportCurrentNode(const QString& tag) {
    for (const auto& n : state_.nodes) {
        if (n.name != tag) continue;
        QStringList hosts;
        for (const QString& h : n.adminLogHosts + QStringList{n.adminLogHost})
            if (!h.isEmpty() && !hosts.contains(h)) hosts << h;
        log_.setDiagnosticNode(n.adminLogHost.isEmpty() ? n.server : n.adminLogHost, n.name, hosts);
        return;
    }
}

// Pending work goes first and the state last, so watchers are told once the queue, the timers and
// the stored choices are already cleared.
void NodeListController::resetSelection() {
    invalidateChecks(true);
    disposeRegionSelector(QStringLiteral("signed out"));
    switchQueue_.clear();
    manualSettleRequest_.reset();
    manualSettleTimer_.cancel();
    deferredDrainTimer_.cancel();
    lastManualSwitchAt_.reset();
    lastManualTag_.clear();
    selection_.clearLastSelectedNode();
    selection_.clearFastPathWinner();
    selection_.saveSelectedRegion(QString());
    NodeListState next = state_;
    next.nodes.clear();
    next.selectedTag.clear();
    next.pendingTag.clear();
    next.selectedRegion.clear();
    next.regionError.clear();
    next.autoMode = true;
    setState(std::move(next));
}

// Fresh entries usually arrive unmeasured, so known good latencies are carried over by name. An
// entry with status unknown and 0 ms takes over ok and 42 ms from the old one if the server is the
// same; with a different server it stays unknown.
void NodeListController::loadNodes(std::vector<ServerNode> nodes) {
    if (!nodes.empty() && !state_.nodes.empty()) {
        // The pointers lead into state_.nodes, so the state must not be replaced while this map is
        // in use.
        QHash<QString, const ServerNode*> current;
        for (const auto& n : state_.nodes)
            current.insert(n.name, &n);
        bool carried = false;
        std::vector<ServerNode> mapped;
        mapped.reserve(nodes.size());
        for (const auto& n : nodes) {
            const ServerNode* old =
                (n.status == NodeStatus::unknown && n.latencyMs < 1) ? current.value(n.name) : nullptr;
            if (old && old->status == NodeStatus::ok && old->server == n.server && old->latencyMs > 0) {
                mapped.push_back(withLatency(n, NodeStatus::ok, old->latencyMs));
                carried = true;
            } else {
                mapped.push_back(n);
            }
        }
        if (carried) nodes = std::move(mapped);
    }
    NodeListState next = state_;
    next.nodes = std::move(nodes);
    // A region does not survive a newly loaded list: the mode returns to automatic. Without a
    // region or region error, a manual mode is kept.
    if (!state_.selectedRegion.isEmpty() || !state_.regionError.isEmpty()) {
        disposeRegionSelector(QStringLiteral("flat node list loaded"));
        selection_.saveSelectedRegion(QString());
        next.selectedRegion.clear();
        next.autoMode = true;
        next.pendingTag.clear();
        next.regionError.clear();
    }
    setState(std::move(next));
}

}  // namespace brenlow::connection
