// The check half of the node list controller: latency checks through tessel, the automatic
// switch they may lead to, the penalty failover of a node that stopped carrying data, and the
// verified winner the next connect may start from.
#include "connection/nodes/node_list_controller.hpp"
#include "connection/nodes/node_selection.hpp"

#include <algorithm>

namespace brenlow::connection {

using namespace foundation;
namespace json = boost::json;

namespace {

// Both bounds count as valid: 10 and 800 pass, 9 and 801 do not. saveVerifiedWinner uses this to
// refuse a winner, and its callers use it again to fill winnerSaved in the quality event, so the
// two must share one range.
bool winnerLatencyValid(qint64 ms) {
    return ms >= 10 && ms <= 800;
}
}  // namespace

// Probes the nodes, publishes the ranking, then decides whether automatic mode should move to a
// better node. The coroutine can outlive the controller, so it holds a weak life token and tests
// it after each co_await before touching a member. checkEpoch_ does the same for staleness: a
// later check raises it, and this one then drops its results.
Task<void> NodeListController::runNodeCheck(CheckOptions options) {
    const std::weak_ptr<int> life = life_;
    const QString penalized = options.penalizedTagForFailover;
    if (state_.isSwitching) {
        if (!switchInFlight_) co_return;  // a check already runs
        // isSwitching is set by a check as well as by a switch, and switchInFlight_ tells them
        // apart. A switch is waited out in steps up to a limit: a maximum of 1000 with a step of
        // 100 would mean at most ten sleeps.
        for (qint64 waited = 0; switchInFlight_ && waited < limits_.switchIdleMaxMs;
             waited += limits_.switchIdleStepMs) {
            auto step = sleepFor(clock_, limits_.switchIdleStepMs);
            co_await step;
            if (life.expired()) co_return;
        }
        // Tested again because the wait may have run out, or another check may have taken the slot
        // during a sleep.
        if (switchInFlight_ || state_.isSwitching) co_return;
    }
    if (const auto r = nodeOpsBlockedReason()) {
        // Raising the epoch although no check starts makes late results of an earlier one stale,
        // so they can't write into the node list.
        ++checkEpoch_;
        refreshNodeStatuses(true);
        event({{"phase", "check_skip"},
               {"reason", jsonText(*r)},
               {"force", true},
               {"selectedTag", jsonText(state_.selectedTag)},
               {"autoMode", state_.autoMode}});
        co_return;
    }
    const int epoch = ++checkEpoch_;
    // A copy, since state_.nodes can change while the probes run. The probe keys, the test and the
    // final merge all work from this one snapshot.
    const std::vector<ServerNode> nodes = state_.nodes;
    // Maps a probe key, built from position and node, back to the node name. It is shared because
    // the result sink holds on to it for as long as the sink itself lives.
    auto probeKeys = std::make_shared<QHash<QString, QString>>();
    for (std::size_t i = 0; i < nodes.size(); ++i)
        probeKeys->insert(probeKey(static_cast<int>(i), nodes[i]), nodes[i].name);

    json::object start{{"phase", "check_start"},
                       {"force", true},
                       {"bypassAutoSwitchCooldown", options.bypassAutoSwitchCooldown},
                       {"preserveExistingLatencyOnPartial", options.preserveExistingLatencyOnPartial},
                       {"markMissingAsChecking", options.markMissingAsChecking},
                       {"allowAutoSwitch", true},
                       {"bypassManualSwitchGuard", options.bypassManualSwitchGuard}};
    if (!penalized.isEmpty()) start["penalizedTagForFailover"] = jsonText(penalized);
    start["selectedTag"] = jsonText(state_.selectedTag);
    start["selectedRegion"] = jsonText(state_.selectedRegion);
    start["autoMode"] = state_.autoMode;
    start["nodes"] = nodeSummaries(nodes);
    event(std::move(start));

    {
        // Claims the check slot by setting isSwitching before the first probe is awaited, so a
        // second call returns early. With markMissingAsChecking, a node that is ok with a latency
        // above 0 keeps its figure on display, and the others turn to checking.
        std::vector<ServerNode> marked = nodes;
        if (options.markMissingAsChecking)
            for (auto& n : marked)
                if (!(n.status == NodeStatus::ok && n.latencyMs > 0))
                    n = withLatency(n, NodeStatus::checking);
        NodeListState next = state_;
        next.isSwitching = true;
        if (!sameNodeList(next.nodes, marked)) next.nodes = std::move(marked);
        setState(std::move(next));
    }

    // Shows single results while the test still runs. The life token comes first in the test
    // because reading checkEpoch_ needs a living controller. The list is copied afresh from the
    // state on each call so that earlier results are kept. A result of 0 or less becomes a timeout
    // with latency -1, and a key missing from the map is taken as the node name itself.
    UrlResultSink onResult = [this, life, epoch, probeKeys](const QString& key, qint64 ms) {
        if (life.expired() || checkEpoch_ != epoch) return;
        const QString tag = probeKeys->value(key, key);
        if (tag.isEmpty()) return;
        auto list = state_.nodes;
        for (auto& n : list) {
            if (n.name != tag) continue;
            n = ms >= 1 ? withLatency(n, NodeStatus::ok, ms) : withLatency(n, NodeStatus::timeout, -1);
        }
        setNodes(std::move(list));
    };
    // Losing the connection cancels the test too, not just a newer check or the end of the
    // controller.
    UrlTestRunner::IsCancelled isCancelled = [this, life, epoch] {
        return life.expired() || checkEpoch_ != epoch || conn_.status() != ConnectionStatus::connected;
    };
    auto test = urlTests_.checkNodes(nodes, std::move(onResult), options.preserveExistingLatencyOnPartial,
                                     std::move(isCancelled));
    std::vector<ServerNode> results = co_await test;
    if (life.expired()) co_return;
    if (checkEpoch_ != epoch) {
        refreshNodeStatuses(!switchInFlight_);
        co_return;
    }

    // The penalized node counts as timed out even if its probe answered: it may respond to a test
    // and still carry no data. This has to happen before ranking and caching, or the bad node
    // could win or be stored as good.
    if (!penalized.isEmpty())
        for (auto& n : results)
            if (n.name == penalized) n = withLatency(n, NodeStatus::timeout, -1);
    LatencyMap okMs;
    for (const auto& n : results)
        okMs[n.name] = n.status == NodeStatus::ok ? n.latencyMs : -1;
    const std::vector<ServerNode> ranked = rankByLatency(results, {okMs});
    event({{"phase", "check_ranked"},
           {"selectedTag", jsonText(state_.selectedTag)},
           {"selectedRegion", jsonText(state_.selectedRegion)},
           {"autoMode", state_.autoMode},
           {"ranking", nodeSummaries(ranked)}});
    {
        // Clears isSwitching in the same state update that publishes the ranked list, so the slot
        // is free before the queue is drained and before autoSwitchTo asks for a switch.
        std::vector<ServerNode> merged = mergeRanked(nodes, ranked);
        NodeListState next = state_;
        next.isSwitching = false;
        if (!sameNodeList(next.nodes, merged)) next.nodes = std::move(merged);
        setState(std::move(next));
    }
    // Timed-out nodes are left out, and when no node answered nothing is saved, so a check that
    // failed throughout does not replace the cache with an empty one.
    LatencyMap cache;
    for (const auto& n : ranked)
        if (n.status == NodeStatus::ok && n.latencyMs >= 1) cache[n.name] = n.latencyMs;
    if (!cache.empty()) selection_.saveLatencyCache(cache, scope());

    // When this returns true the check ends without an automatic choice. The list and the latency
    // cache are already up to date by then.
    if (drainAfterCheck()) co_return;

    const QString selected = state_.selectedTag;
    // True for a node picked by hand, with no region set, that is still selected and is the one
    // penalized. Such a choice is not replaced automatically. Between them the next two branches
    // return whenever autoMode is off, so all the code after them runs in automatic mode.
    const bool paused =
        !penalized.isEmpty() && !state_.autoMode && state_.selectedRegion.isEmpty() && selected == penalized;
    if (!state_.autoMode && !paused) {
        event({{"phase", "check_skip_auto_switch"},
               {"reason", state_.selectedRegion.isEmpty() ? "node_selected" : "region_locked"},
               {"selectedTag", jsonText(selected)},
               {"selectedRegion", jsonText(state_.selectedRegion)}});
        co_return;
    }
    if (paused) {
        event({{"phase", "check_skip_auto_switch"},
               {"reason", "manual_node_failover_paused"},
               {"selectedTag", jsonText(selected)},
               {"penalizedTag", jsonText(penalized)}});
        co_return;
    }
    // Leaves a recent manual switch alone until manualGuardMs has passed. With a guard of 60000, a
    // switch made 20000 ago would end the check here. penaltyFailover sets the bypass, since a
    // node that carries no data can't wait for that.
    if (lastManualSwitchAt_ && !options.bypassManualSwitchGuard) {
        const qint64 age = now() - *lastManualSwitchAt_;
        if (age < limits_.manualGuardMs) {
            event({{"phase", "check_skip_auto_switch"},
                   {"reason", "recent_manual_switch"},
                   {"selectedTag", jsonText(selected)},
                   {"manualTag", jsonText(lastManualTag_)},
                   {"manualAgeMs", age}});
            co_return;
        }
    }

    const std::vector<ServerNode> pool = globalAutoPool(ranked);
    // Filters the ranking by the pool rather than using the pool directly, so that the order from
    // rankByLatency is kept. The choice of best below depends on that order.
    std::vector<ServerNode> poolRanked;
    for (const auto& n : ranked)
        if (std::any_of(pool.begin(), pool.end(), [&](const ServerNode& p) { return p.name == n.name; }))
            poolRanked.push_back(n);
    // best is the first healthy node in ranked order other than the penalized one. current is the
    // selected node whatever its status, and stays empty when the selection is outside the pool.
    std::optional<ServerNode> best;
    std::optional<ServerNode> current;
    for (const auto& n : poolRanked) {
        if (!best && n.name != penalized && n.status == NodeStatus::ok) best = n;
        if (!current && n.name == selected) current = n;
    }
    const auto poolSize = static_cast<std::int64_t>(poolRanked.size());

    // Without a healthy alternative the selection stays as it is. The quality event is still sent,
    // with an empty best tag and switched false, so that failed rounds show up as well.
    if (!best) {
        const char* reason = penalized.isEmpty() ? "no_healthy_best" : "penalty_no_healthy_alternate";
        json::object e{
            {"phase", "check_skip_auto_switch"}, {"reason", reason}, {"selectedTag", jsonText(selected)}};
        if (!penalized.isEmpty()) e["penalizedTag"] = jsonText(penalized);
        e["globalAutoPoolSize"] = poolSize;
        event(std::move(e));
        json::object q{{"currentTag", jsonText(selected)}};
        if (!penalized.isEmpty()) q["penalizedTag"] = jsonText(penalized);
        q["globalAutoPoolSize"] = poolSize;
        q["switched"] = false;
        selectionQuality(json::object{{"reason", reason}, {"fields", std::move(q)}}, QString(), false);
        co_return;
    }
    const qint64 bestMs = best->latencyMs;
    const QString bestTag = best->name;
    const std::optional<qint64> currentMs =
        current ? std::optional<qint64>(current->latencyMs) : std::optional<qint64>();

    // The selected node is the penalized one, so neither the gain threshold nor the cooldown
    // applies: staying is not an option. No gain is passed on, because a latency gain is not the
    // reason for this switch.
    if (!penalized.isEmpty() && penalized == selected) {
        json::object e{{"phase", "check_auto_switch"},
                       {"reason", "penalty_failover"},
                       {"penalizedTag", jsonText(penalized)},
                       {"currentTag", jsonText(selected)}};
        if (current) e["currentMs"] = *currentMs;
        e["bestTag"] = jsonText(bestTag);
        e["bestMs"] = bestMs;
        json::object q{{"penalizedTag", jsonText(penalized)}, {"currentTag", jsonText(selected)}};
        if (current) q["currentMs"] = *currentMs;
        q["bestTag"] = jsonText(bestTag);
        q["bestMs"] = bestMs;
        auto switching = autoSwitchTo(std::move(e), QStringLiteral("penalty_failover"), bestTag, bestMs,
                                      currentMs, std::nullopt, std::move(q));
        co_await switching;
        co_return;
    }

    // A selection that is missing from the pool or not ok has no latency to compare, so this
    // switches straight to best. Status unknown changes the reported reason and adds
    // currentStatus, but the switch is requested all the same.
    if (!current || current->status != NodeStatus::ok) {
        const bool deferred = current && current->status == NodeStatus::unknown;
        const char* reason = deferred ? "current_probe_deferred" : "current_unhealthy";
        json::object e{
            {"phase", "check_auto_switch"}, {"reason", reason}, {"currentTag", jsonText(selected)}};
        if (deferred) e["currentStatus"] = "unknown";
        e["bestTag"] = jsonText(bestTag);
        e["bestMs"] = bestMs;
        json::object q{{"currentTag", jsonText(selected)}};
        if (deferred) q["currentStatus"] = "unknown";
        q["bestTag"] = jsonText(bestTag);
        q["bestMs"] = bestMs;
        auto switching = autoSwitchTo(std::move(e), QString::fromLatin1(reason), bestTag, bestMs,
                                      std::nullopt, std::nullopt, std::move(q));
        co_await switching;
        co_return;
    }

    // Positive when best is faster: a current 180 and a best of 120 give 60. It is 0 when the
    // selected node is itself the best.
    const qint64 cur = current->latencyMs;
    const qint64 gain = cur - bestMs;
    if (shouldSwitch(bestMs, bestTag, cur, selected, SelectionPolicy::globalAuto)) {
        // The cooldown is looked at after shouldSwitch has said yes, so the reason "cooldown"
        // marks a switch that was wanted and held back. No winner is saved on this path, as the
        // current node has just lost the comparison.
        if (!options.bypassAutoSwitchCooldown && lastAutoSwitchAt_ &&
            now() - *lastAutoSwitchAt_ < limits_.autoSwitchCooldownMs) {
            event({{"phase", "check_keep_current"},
                   {"reason", "cooldown"},
                   {"currentTag", jsonText(selected)},
                   {"currentMs", cur},
                   {"bestTag", jsonText(bestTag)},
                   {"bestMs", bestMs},
                   {"cooldownSec", limits_.autoSwitchCooldownMs / 1000}});
            selectionQuality(json::object{{"reason", "cooldown"},
                                          {"fields", json::object{{"currentTag", jsonText(selected)},
                                                                  {"currentMs", cur},
                                                                  {"bestTag", jsonText(bestTag)},
                                                                  {"bestMs", bestMs},
                                                                  {"gainMs", gain},
                                                                  {"switched", false}}}},
                             bestTag, false);
            co_return;
        }
        json::object e{{"phase", "check_auto_switch"},
                       {"reason", "best_wins"},
                       {"currentTag", jsonText(selected)},
                       {"currentMs", cur},
                       {"bestTag", jsonText(bestTag)},
                       {"bestMs", bestMs},
                       {"gainMs", gain}};
        json::object q{{"currentTag", jsonText(selected)},
                       {"currentMs", cur},
                       {"bestTag", jsonText(bestTag)},
                       {"bestMs", bestMs},
                       {"gainMs", gain}};
        auto switching =
            autoSwitchTo(std::move(e), QStringLiteral("best_wins"), bestTag, bestMs, cur, gain, std::move(q));
        co_await switching;
        co_return;
    }
    const char* reason = bestTag == selected ? "already_best" : "gain_below_threshold";
    event({{"phase", "check_keep_current"},
           {"reason", reason},
           {"currentTag", jsonText(selected)},
           {"currentMs", cur},
           {"bestTag", jsonText(bestTag)},
           {"bestMs", bestMs},
           {"gainMs", gain},
           {"policy", "globalAuto"}});
    // Staying put also confirms a winner: the selected node, not best. With current 95 and best
    // 80, if shouldSwitch declines, the selected tag is saved with 95 and the gain is logged as
    // 15. The winnerSaved flag below therefore tests the current latency, not the best one.
    saveVerifiedWinner(selected, bestMs, bestTag, cur, QString::fromLatin1(reason), false, cur, gain);
    selectionQuality(json::object{{"reason", reason},
                                  {"fields", json::object{{"currentTag", jsonText(selected)},
                                                          {"currentMs", cur},
                                                          {"bestTag", jsonText(bestTag)},
                                                          {"bestMs", bestMs},
                                                          {"gainMs", gain},
                                                          {"switched", false}}}},
                     bestTag, winnerLatencyValid(cur));
}

// Builds one event from the connect summary and the outcome of a check. The order of writing
// matters, since a later key replaces an equal earlier one: the caller's fields override the
// summary, and winnerSaved goes last so that fields can't change it. correctionDelayMs is left out
// when the tunnel age is unknown.
void NodeListController::selectionQuality(json::object spec, const QString& bestTag, bool winnerSaved) {
    json::object e{{"phase", "selection_quality"}, {"reason", spec["reason"]}};
    for (const auto& kv : conn_.connectSummary())
        e[kv.key()] = kv.value();
    e["pickSource"] = jsonText(conn_.connectPathLabel());
    e["postTestBestTag"] = jsonText(bestTag);
    if (const auto age = conn_.connectTunnelAgeMs()) e["correctionDelayMs"] = *age;
    if (auto* f = spec.if_contains("fields"); f && f->is_object())
        for (const auto& kv : f->as_object())
            e[kv.key()] = kv.value();
    e["winnerSaved"] = winnerSaved;
    event(std::move(e));
}

// Stores the node that the next connect may start from, under the current scope. It refuses
// outside automatic mode, where the node was the user's choice and not a measured result, and for
// a latency outside the valid range. Each refusal is logged with its reason. winnerMs is what gets
// tested, while bestMs is just logged.
void NodeListController::saveVerifiedWinner(const QString& winnerTag, qint64 bestMs, const QString& bestTag,
                                            qint64 winnerMs, const QString& reason, bool switched,
                                            std::optional<qint64> currentMs, std::optional<qint64> gainMs) {
    const QString fastPath = QStringLiteral("FastPath");
    if (!state_.autoMode) {
        log_.logEvent(fastPath,
                      {{"phase", "verified_winner_skip"},
                       {"reason", state_.selectedRegion.isEmpty() ? "node_selected" : "region_locked"},
                       {"candidateTag", jsonText(winnerTag)},
                       {"selectedRegion", jsonText(state_.selectedRegion)}});
        return;
    }
    if (!winnerLatencyValid(winnerMs)) {
        log_.logEvent(fastPath, {{"phase", "verified_winner_skip"},
                                 {"reason", "invalid_latency"},
                                 {"candidateTag", jsonText(winnerTag)},
                                 {"latencyMs", winnerMs}});
        return;
    }
    const QString sc = scope();
    selection_.saveFastPathWinner(winnerTag, sc);
    json::object e{{"phase", "verified_winner_saved"},
                   {"reason", jsonText(reason)},
                   {"winnerTag", jsonText(winnerTag)},
                   {"winnerMs", winnerMs},
                   {"scope", jsonText(sc)},
                   {"switched", switched},
                   {"bestTag", jsonText(bestTag)},
                   {"bestMs", bestMs}};
    if (currentMs) e["currentMs"] = *currentMs;
    if (gainMs) e["gainMs"] = *gainMs;
    log_.logEvent(fastPath, e);
}

// Requests the switch, then records how it went. The strings and JSON objects are taken by value
// so that they live in the coroutine frame across the wait, whatever happens to the caller's
// copies.
Task<void> NodeListController::autoSwitchTo(json::object switchEvent, QString reason, QString bestTag,
                                            qint64 bestMs, std::optional<qint64> currentMs,
                                            std::optional<qint64> gainMs, json::object quality) {
    const std::weak_ptr<int> life = life_;
    event(std::move(switchEvent));
    auto req = requestSwitch(bestTag, true);
    const bool switched = co_await req;
    if (life.expired()) co_return;
    // A failed switch saves no winner but still sends the quality event with switched false. A
    // switch that works with a best of 5 ms reports switched true and winnerSaved false, as 5 is
    // below the valid range.
    if (switched) saveVerifiedWinner(bestTag, bestMs, bestTag, bestMs, reason, true, currentMs, gainMs);
    quality["switched"] = switched;
    selectionQuality(json::object{{"reason", jsonText(reason)}, {"fields", std::move(quality)}}, bestTag,
                     switched && winnerLatencyValid(bestMs));
}

// Chooses how to leave a penalized node by selection mode: automatic mode runs a node check, a
// region restarts its selector, and a hand-picked node is left alone. Nothing happens unless the
// connection is up.
Task<void> NodeListController::penaltyFailover(QString penalizedTag, QString reason) {
    if (conn_.status() != ConnectionStatus::connected) {
        event({{"phase", "penalty_failover_skip"},
               {"reason", "not_connected"},
               {"penalizedTag", jsonText(penalizedTag)}});
        co_return;
    }
    if (!state_.autoMode && state_.selectedRegion.isEmpty()) {
        event({{"phase", "penalty_failover_skip"},
               {"reason", "manual_node_failover_paused"},
               {"penaltyReason", jsonText(reason)},
               {"penalizedTag", jsonText(penalizedTag)},
               {"selectedTag", jsonText(state_.selectedTag)},
               {"mode", "manual_node"}});
        co_return;
    }
    CheckOptions failover = CheckOptions::verify();
    failover.penalizedTagForFailover = penalizedTag;
    failover.bypassManualSwitchGuard = true;
    // Queued rather than run now, because runNodeCheck returns at once while another check holds
    // the slot and the failover would be lost. The penalized tag travels with the queued request.
    if (state_.isSwitching) {
        enqueueSwitch(kAutoSelectTag, true, penalizedTag, true);
        event({{"phase", "penalty_failover_queued"},
               {"reason", jsonText(reason)},
               {"penalizedTag", jsonText(penalizedTag)},
               {"selectedRegion", jsonText(state_.selectedRegion)}});
        co_return;
    }
    if (state_.autoMode) {
        event({{"phase", "penalty_failover_start"},
               {"reason", jsonText(reason)},
               {"penalizedTag", jsonText(penalizedTag)},
               {"mode", "global"}});
        // Not awaited, so this coroutine finishes without the outcome of the check, which reports
        // through its own events.
        runNodeCheck(failover);
        co_return;
    }
    const QString region = state_.selectedRegion;
    const auto single = singleNodeOfRegion(region);
    if (!single) {
        event({{"phase", "penalty_failover_start"},
               {"reason", jsonText(reason)},
               {"penalizedTag", jsonText(penalizedTag)},
               {"mode", "region"},
               {"selectedRegion", jsonText(region)}});
        // The old selector is disposed before a new one starts for the same region, so the
        // replacement is looked for inside the region and the user's region choice is kept.
        disposeRegionSelector(QStringLiteral("penalized current node"));
        startRegionSelector(region);
        co_return;
    }
    if (*single == penalizedTag) {
        event({{"phase", "penalty_failover_start"},
               {"reason", jsonText(reason)},
               {"penalizedTag", jsonText(penalizedTag)},
               {"mode", "single_region_to_global"},
               {"selectedRegion", jsonText(region)}});
        // The region's one node is the bad one, so there is nowhere to go inside it. The region is
        // cleared in storage and in the state before the check starts: with the lock in place and
        // automatic mode off, runNodeCheck would stop at "region_locked" and never pick another
        // node.
        disposeRegionSelector(QStringLiteral("penalized single-node region"));
        selection_.saveSelectedRegion(QString());
        setSelectedRegion(QString(), true);
        runNodeCheck(failover);
        co_return;
    }
    event({{"phase", "penalty_failover_skip"},
           {"reason", "single_node_region"},
           {"penalizedTag", jsonText(penalizedTag)},
           {"selectedRegion", jsonText(region)}});
}

// Wipes what is remembered in favour of the selected node, then starts the failover. The wiping
// comes first and applies even if penaltyFailover then declines, so a later connect does not begin
// from a cached latency or winner of this node. The tag is copied up front because the selection
// may change on the way. With no selection nothing is done.
Task<void> NodeListController::requestPenaltyFailover(QString reason) {
    const QString tag = state_.selectedTag;
    if (tag.isEmpty()) co_return;
    markNodeTimedOut(tag);
    selection_.forgetCachedLatency(tag);
    selection_.forgetFastPathWinner(tag);
    selection_.forgetLastSelectedNode(tag);
    event({{"phase", "node_penalized"}, {"reason", jsonText(reason)}, {"tag", jsonText(tag)}});
    auto failover = penaltyFailover(tag, reason);
    co_await failover;
}

// Takes a latency measured outside runNodeCheck; below 1 means a timeout. A success removes the
// node's timeout mark, while a timeout leaves the last success mark in place. The marks are
// updated even when no node in the list has this tag.
void NodeListController::recordNodeLatency(const QString& tag, qint64 ms) {
    auto list = state_.nodes;
    for (auto& n : list) {
        if (n.name != tag) continue;
        n = ms < 1 ? withLatency(n, NodeStatus::timeout, -1) : withLatency(n, NodeStatus::ok, ms);
    }
    if (ms < 1) {
        latencyTimeoutMarks_[tag] = now();
    } else {
        latencyTimeoutMarks_.remove(tag);
        latencySuccessMarks_[tag] = now();
    }
    setNodes(std::move(list));
}

// Compares with the node name, not with the probe keys used in runNodeCheck. It returns a copy of
// the first match, so changing the result does not change the state.
std::optional<ServerNode> NodeListController::findEntryByKey(const QString& tag) const {
    for (const auto& n : state_.nodes)
        if (n.name == tag) return n;
    return std::nullopt;
}

}  // namespace brenlow::connection
