// Region auto-selection on the node list controller: starting and stopping the one selector,
// the region-error marks, and the probe round that may swap to a clearly better node.
#include "connection/nodes/node_list_controller.hpp"

#include "connection/nodes/node_selection.hpp"

namespace brenlow::connection {

using namespace foundation;

namespace {
const QString kRegionLogTag = QStringLiteral("RegionAuto");

QString listText(const QStringList& l) {
    return QLatin1Char('[') + l.join(QStringLiteral(", ")) + QLatin1Char(']');
}
}  // namespace

// The group is built by exact region name from the current node list. When no node matches, the
// region is cleared both in the saved preference and in the state, so the next start does not
// return to an empty region, and no selector is created.
void NodeListController::startRegionSelector(const QString& region) {
    QStringList groupTags;
    for (const auto& n : state_.nodes)
        if (n.region == region) groupTags << n.name;
    if (groupTags.isEmpty()) {
        log_.logWarn(kRegionLogTag,
                     QStringLiteral("_startRegionSelector: no nodes in region=") + region +
                         QStringLiteral(" → self-heal: clear saved region, fall back to global auto"));
        selection_.saveSelectedRegion(QString());
        NodeListState next = state_;
        next.selectedRegion.clear();
        next.regionError.clear();
        setState(std::move(next));
        return;
    }
    log_.logInfo(kRegionLogTag,
                 QStringLiteral("_startRegionSelector region=%1 groupTags=%2 immediateSwitch=true "
                                "currentSelected=%3")
                     .arg(region, listText(groupTags), state_.selectedTag));
    // Disposal comes before the replacement because a suspended round holds its own shared_ptr and
    // outlives this reset. The disposed flag and the raised generation are what make that round
    // drop its result when it resumes.
    if (regionSelector_) regionSelector_->dispose();
    regionSelector_ = std::make_shared<RegionSelector>(
        clock_, log_, selection_, conn_, region, groupTags,
        [this](RegionSelector& s) {
            // A callback from a selector that is no longer the current one is ignored. The
            // shared_ptr is passed on rather than the reference, so the round keeps its selector
            // alive across its awaits.
            if (regionSelector_.get() == &s) runRegionProbe(regionSelector_);
        },
        limits_.region);
    // The constructor leaves the flag off. With it set, the first winning round may swap without a
    // confirming round, and a first round with no healthy node marks the region as failing at
    // once.
    regionSelector_->allowImmediateSwitch();
}

void NodeListController::disposeRegionSelector(const QString& reason) {
    if (!regionSelector_) return;
    // The member is emptied before dispose runs, and the local pointer keeps the selector alive
    // until the function returns.
    auto selector = std::move(regionSelector_);
    regionSelector_.reset();
    log_.logInfo(kRegionLogTag, QStringLiteral("_disposeRegionSelector reason=") + reason);
    selector->dispose();
}

void NodeListController::setRegionError(const QString& region) {
    // A region already marked keeps its mark without a new state being published, so repeated
    // failing rounds cause no repeated updates.
    if (state_.regionError == region) {
        log_.logInfo(kRegionLogTag,
                     QStringLiteral("_setRegionError region=%1 already set, keep").arg(region));
        return;
    }
    log_.logWarn(kRegionLogTag,
                 QStringLiteral("_setRegionError region=%1 (prev=%2) — all nodes in region failing")
                     .arg(region, state_.regionError.isEmpty() ? QStringLiteral("-") : state_.regionError));
    NodeListState next = state_;
    next.regionError = region;
    setState(std::move(next));
}

void NodeListController::clearRegionError() {
    if (state_.regionError.isEmpty()) return;
    log_.logInfo(kRegionLogTag, QStringLiteral("_clearRegionError (region recovered)"));
    NodeListState next = state_;
    next.regionError.clear();
    setState(std::move(next));
}

void NodeListController::ensureGlobalRegion() {
    if (!state_.selectedRegion.isEmpty() || !state_.autoMode) setSelectedRegion(QString(), false);
}

// The loop overwrites found on each match, so only the count tells whether it is unique: one match
// returns its name, while none or two return nullopt.
std::optional<QString> NodeListController::singleNodeOfRegion(const QString& region) const {
    std::optional<QString> found;
    int count = 0;
    for (const auto& n : state_.nodes) {
        if (n.region != region) continue;
        ++count;
        found = n.name;
    }
    return count == 1 ? found : std::nullopt;
}

// Merges a probe answer into a copy of the node list, keeping its order. Nodes absent from the
// answer stay as they are. A failed probe does not erase a good earlier figure: a node that is ok
// at 120 ms stays at 120 after a -1, while a node without such a figure becomes timeout with -1.
std::vector<ServerNode> NodeListController::applyProbeResults(const std::vector<ServerNode>& nodes,
                                                              const LatencyMap& results) {
    if (results.empty()) return nodes;
    std::vector<ServerNode> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) {
        const auto it = results.find(n.name);
        if (it == results.end())
            out.push_back(n);
        else if (it->second > 0)
            out.push_back(withLatency(n, NodeStatus::ok, it->second));
        else if (n.status == NodeStatus::ok && n.latencyMs >= 1)
            out.push_back(n);
        else
            out.push_back(withLatency(n, NodeStatus::timeout, -1));
    }
    return out;
}

// Tests the whole region in one go and requests a switch to its fastest node, independently of the
// selector's rounds, history and confirmation. The region is taken by value because the coroutine
// still needs it after the await.
Task<void> NodeListController::switchRegion(QString region) {
    // The controller can be destroyed while this coroutine is suspended. The weak pointer shows
    // that on resumption, so it must be checked before any member is touched.
    const std::weak_ptr<int> life = life_;
    std::vector<ServerNode> group;
    for (const auto& n : state_.nodes)
        if (n.region == region) group.push_back(n);
    if (group.empty()) co_return;
    auto test = withTimeout(clock_, urlClient_.runUrlTest(group, false), limits_.regionProbeLimitMs);
    const auto results = co_await test;
    if (life.expired()) co_return;
    // A timeout becomes an empty answer. Every node then reads as -1, no best is found, and the
    // region is marked as failing.
    const UrlResults got = results.value_or(UrlResults{});
    std::optional<ServerNode> best;
    for (const auto& n : group) {
        const qint64 ms = got.value(n.name, -1);
        recordNodeLatency(n.name, ms);
        // The strict comparison leaves a tie with the node listed first: of two nodes at 80 ms,
        // the earlier one wins.
        if (ms >= 1 && (!best || ms < best->latencyMs)) best = withLatency(n, NodeStatus::ok, ms);
    }
    if (!best) {
        setRegionError(region);
        co_return;
    }
    clearRegionError();
    // The winner comes from copies made before the await, so it is looked up again. If it is gone
    // or already selected, nothing is switched.
    const auto entry = findEntryByKey(best->name);
    if (!entry || entry->name == state_.selectedTag) co_return;
    auto req = requestSwitch(entry->name, true, true);
    co_await req;
}

// Closes a round by releasing the in-flight flag and arming the next probe. The delay depends on
// immediateAllowed, consecutiveAllFail and stableRounds, so a round must update those before
// calling this. A path that left without it while the controller lives would block every later
// round.
void NodeListController::endRegionRound(RegionSelector& selector) {
    selector.inFlight = false;
    selector.scheduleNextProbe(QStringLiteral("probe_complete"));
}

// One round: probe a few tags, merge the latencies into the node list, feed the per-node history,
// then judge the valid nodes on that history and perhaps swap. The shared_ptr parameter keeps the
// selector, and so the reference s, valid across both awaits.
Task<void> NodeListController::runRegionProbe(std::shared_ptr<RegionSelector> selector) {
    const std::weak_ptr<int> life = life_;
    if (!selector || selector->disposed()) co_return;
    RegionSelector& s = *selector;
    const QString region = s.region();
    // The periodic timer and the empty-result retry can each start a round, so two may overlap.
    // The skipped one need not reschedule, since the running round does so when it ends.
    if (s.inFlight) {
        log_.logInfo(kRegionLogTag,
                     QStringLiteral("region=%1 probe already in flight, skip this tick").arg(region));
        co_return;
    }
    s.inFlight = true;
    const int round = ++s.rounds;
    // Remembered before the await and compared after it; dispose raises the generation, which
    // marks this round as stale.
    const int generation = s.generation();
    const QString p = QStringLiteral("region=%1 round=%2 ").arg(region).arg(round);

    QStringList valid;
    // The selector's tags were fixed when it was created, so names that have since left the node
    // list are filtered out here.
    for (const auto& t : s.groupTags())
        if (findEntryByKey(t)) valid << t;
    if (valid.isEmpty()) {
        log_.logWarn(kRegionLogTag, p + QStringLiteral("no valid tags in nodes list, skip"));
        endRegionRound(s);
        co_return;
    }
    const QStringList tags = s.pickProbeTags(valid, state_.nodes, state_.selectedTag);
    log_.logDebug(kRegionLogTag, p + QStringLiteral("probe start tags=") + listText(tags));
    std::vector<ServerNode> probe;
    for (const auto& t : tags)
        if (auto n = findEntryByKey(t)) probe.push_back(*n);

    UrlResults results;
    if (!probe.empty()) {
        auto test = withTimeout(clock_, urlClient_.runUrlTest(probe, false), limits_.regionProbeLimitMs);
        const auto got = co_await test;
        if (life.expired()) co_return;
        if (got)
            results = *got;
        else
            log_.logWarn(
                kRegionLogTag,
                p + QStringLiteral("urlTest TIMEOUT after %1s").arg(limits_.regionProbeLimitMs / 1000));
    }
    // The latencies are merged before the stale check, because a measurement still holds for its
    // node even if the selector was disposed meanwhile. After a timeout the answer is empty and
    // the list stays as it was.
    if (!results.isEmpty()) {
        LatencyMap applied;
        for (auto it = results.constBegin(); it != results.constEnd(); ++it) {
            applied[it.key()] = it.value();
            if (it.value() > 0) latencySuccessMarks_[it.key()] = now();
        }
        setNodes(applyProbeResults(state_.nodes, applied));
    }
    if (s.disposed() || s.generation() != generation) {
        log_.logDebug(kRegionLogTag, p + QStringLiteral("stale result, drop (disposed=%1)")
                                             .arg(QLatin1String(s.disposed() ? "true" : "false")));
        endRegionRound(s);
        co_return;
    }
    // An empty answer says nothing about the nodes, so it adds no failed samples and does not
    // raise consecutiveAllFail. The short retry has its own timer, which the regular scheduling in
    // endRegionRound does not cancel.
    if (results.isEmpty()) {
        s.stableRounds = 0;
        log_.logWarn(
            kRegionLogTag,
            p + QStringLiteral(
                    "urlTest returned empty (core transient); skip this round without touching scores"));
        s.scheduleEmptyResultRetry(round);
        endRegionRound(s);
        co_return;
    }
    // A non-empty answer makes a waiting retry pointless and restores the allowance of one retry
    // for the next empty answer.
    s.cancelRetryTimer();
    s.emptyRetries = 0;
    QStringList described;
    for (const auto& t : tags) {
        // A probed tag missing from a non-empty answer is recorded as a failure.
        s.stats(t).addSample(results.value(t, -1));
        described << s.stats(t).describe();
    }
    log_.logDebug(kRegionLogTag, p + QStringLiteral("scores: ") + described.join(QStringLiteral(" | ")));

    QStringList eligible;
    LatencyMap scores;
    // All valid nodes are judged, not just those probed now, so a node can win on earlier samples.
    // One that was never sampled has a success ratio of 1.0 but is not usable, and is left out.
    for (const auto& t : valid) {
        NodeProbeStats& st = s.stats(t);
        if (!st.eligible()) continue;
        eligible << t;
        scores[t] = st.score();
    }
    const QString current = state_.selectedTag;
    if (eligible.isEmpty()) {
        s.stableRounds = 0;
        ++s.consecutiveAllFail;
        log_.logWarn(
            kRegionLogTag,
            p + QStringLiteral("ALL candidates unhealthy (consecutiveAllFail=%1)").arg(s.consecutiveAllFail));
        log_.logInfo(kRegionLogTag,
                     p + QStringLiteral("verify current=%1 validTags=%2").arg(current, listText(valid)));
        // After a fresh lock one failed round is enough for the error mark. Otherwise it takes two
        // in a row, at which point the immediate permission also ends.
        if (s.immediateAllowed) {
            log_.logWarn(kRegionLogTag,
                         p + QStringLiteral("user-locked immediate probe failed — set regionError now"));
            setRegionError(region);
        }
        if (s.consecutiveAllFail >= 2) {
            setRegionError(region);
            s.immediateAllowed = false;
        }
        endRegionRound(s);
        co_return;
    }
    if (s.consecutiveAllFail > 0) {
        log_.logInfo(
            kRegionLogTag,
            p + QStringLiteral("region recovered (was failing %1 rounds)").arg(s.consecutiveAllFail));
        s.consecutiveAllFail = 0;
        clearRegionError();
    }
    const QStringList ranked = rankTagsByLatency(eligible, scores);
    const QString best = ranked.first();
    const qint64 bestScore = scores.at(best);
    std::optional<qint64> currentScore;
    // The current node needs only to be usable, not eligible. With samples 80 and -1 its ratio of
    // 0.5 bars it as a candidate, yet its average still gives a score to compare against.
    if (valid.contains(current) && s.stats(current).usable()) currentScore = s.stats(current).score();
    const QString currentText =
        currentScore ? QString::number(*currentScore) + QStringLiteral("ms") : QStringLiteral("unknown");
    log_.logInfo(kRegionLogTag, p + QStringLiteral("ranking: best=%1(%2ms) current=%3(%4) candidates=%5")
                                        .arg(best)
                                        .arg(bestScore)
                                        .arg(current, currentText, ranked.join(QLatin1Char(','))));
    if (best == current) {
        s.raiseStableRounds();
        log_.logInfo(kRegionLogTag,
                     p + QStringLiteral("current(%1,%2) IS best, no swap").arg(current).arg(bestScore));
        s.immediateAllowed = false;
        s.pendingBestTag.clear();
        s.pendingConfirmations = 0;
        endRegionRound(s);
        co_return;
    }
    // The user-initiated policy applies only while a fresh lock is pending and the selected node
    // lies outside the region; a current node inside it is judged by the region-locked policy.
    const SelectionPolicy policy = s.immediateAllowed && !valid.contains(current)
                                       ? SelectionPolicy::userInitiated
                                       : SelectionPolicy::regionLocked;
    const QString policyName = selectionPolicyName(policy);
    if (!shouldSwitch(bestScore, best, currentScore, current, policy)) {
        s.raiseStableRounds();
        log_.logDebug(kRegionLogTag, p + QStringLiteral("hold: best=%1(%2ms) vs current=%3(%4) policy=%5")
                                             .arg(best)
                                             .arg(bestScore)
                                             .arg(current, currentText, policyName));
        s.pendingBestTag.clear();
        s.pendingConfirmations = 0;
        // If the current node is still outside the region, the permission is kept so that a later
        // round can move into it without confirmation.
        if (valid.contains(current)) s.immediateAllowed = false;
        endRegionRound(s);
        co_return;
    }
    // A background swap away from a node with a known score needs the same winner twice. If B
    // leads, the first round only records it and the second swaps; if C leads instead, the count
    // restarts at 1 for C. A held round or a win by the current node clears the candidate, and a
    // current node without a score needs no confirmation.
    if (currentScore && !s.immediateAllowed) {
        if (s.pendingBestTag != best) {
            s.pendingBestTag = best;
            s.pendingConfirmations = 1;
            log_.logInfo(kRegionLogTag,
                         p + QStringLiteral("hold: best=%1(%2ms) needs second confirmation before "
                                            "background swap")
                                 .arg(best)
                                 .arg(bestScore));
            endRegionRound(s);
            co_return;
        }
        ++s.pendingConfirmations;
    }
    log_.logInfo(kRegionLogTag,
                 p + QStringLiteral("SWAP (policy=%1) %2 → %3").arg(policyName, current, best));
    auto req = requestSwitch(best, true, s.immediateAllowed);
    const bool ok = co_await req;
    if (life.expired()) co_return;
    if (ok) {
        log_.logInfo(kRegionLogTag,
                     QStringLiteral("region=%1 swap OK: %2 → %3 (%4→%5ms)")
                         .arg(region, current, best,
                              currentScore ? QString::number(*currentScore) : QStringLiteral("unknown"))
                         .arg(bestScore));
        s.immediateAllowed = false;
        s.pendingBestTag.clear();
        s.pendingConfirmations = 0;
    } else {
        // The pending candidate and the immediate permission are left untouched, so the same
        // winner passes the confirmation step directly in the next round.
        log_.logWarn(
            kRegionLogTag,
            p + QStringLiteral("swap FAILED for %1 (isSwitching or IPC reject) — will retry next round")
                    .arg(best));
    }
    // Either outcome returns the selector to the base interval until three stable rounds have
    // passed again.
    s.stableRounds = 0;
    endRegionRound(s);
}

}  // namespace brenlow::connection
