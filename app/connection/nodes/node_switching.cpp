// The switching half of the node list controller: the guarded entry, the queue and its deferred
// drain, the holds around connects, the failure cool-down, the retry of a core whose control API
// is not listening yet and the watchdog of a switch that never answers.
#include "connection/nodes/node_list_controller.hpp"

#include <algorithm>
#include <utility>

namespace brenlow::connection {

using namespace foundation;
namespace json = boost::json;

namespace {
const QString kSwitchNodeTag = QStringLiteral("Node");

}  // namespace

// Returns true when the switch succeeded or was merely put off: behind a hold, behind the settle
// timer or in the queue. False means it was refused, could not start or failed. The target is
// taken by value because the coroutine can suspend and outlive the caller's string.
Task<bool> NodeListController::requestSwitch(QString target, bool autoTriggered, bool queueWhenBusy) {
    if (target.isEmpty()) co_return false;
    if (target == state_.selectedTag) {
        event({{"phase", "switch_rejected"},
               {"reason", "already_selected"},
               {"targetTag", jsonText(target)},
               {"autoTriggered", autoTriggered}});
        co_return false;
    }
    // A target still in its cool-down is refused before the hold check, so a node that just failed
    // is not parked in the queue either.
    if (rejectIfRecentFailure(target, autoTriggered, QStringLiteral("switch_rejected"))) co_return false;
    if (const auto r = nodeOpsBlockedReason()) {
        queueBehindHold(target, autoTriggered, *r);
        co_return true;
    }
    if (!state_.isSwitching) {
        // Two manual picks in quick succession are spaced out: a pick less than manualSettleMs
        // after the last successful manual switch waits for the timer. Automatic requests and
        // callers that pass queueWhenBusy skip this wait.
        if (!autoTriggered && !queueWhenBusy && lastManualSwitchAt_) {
            const qint64 age = now() - *lastManualSwitchAt_;
            if (age < limits_.manualSettleMs) {
                queueManualSettle(target, age);
                co_return true;
            }
        }
        auto run = switchNode(target, autoTriggered);
        const bool ok = co_await run;
        co_return ok;
    }
    // While a switch runs, an automatic request is dropped unless its caller asked to queue; a
    // manual one falls through and is queued whatever the flag says.
    if (autoTriggered && !queueWhenBusy) {
        event({{"phase", "switch_rejected"},
               {"reason", "busy"},
               {"targetTag", jsonText(target)},
               {"autoTriggered", autoTriggered}});
        co_return false;
    }
    if (autoTriggered) {
        enqueueSwitch(target, true);
        event({{"phase", "switch_queued"},
               {"targetTag", jsonText(target)},
               {"autoTriggered", true},
               {"queueDepth", switchQueue_.size()}});
        co_return true;
    }
    enqueueSwitch(target, false);
    event({{"phase", "switch_queued"},
           {"reason", "manual_switch_in_flight"},
           {"targetTag", jsonText(target)},
           {"autoTriggered", false},
           {"queueDepth", switchQueue_.size()}});
    co_return true;
}

// The request must be in the queue before the drain is scheduled, since scheduleDeferredDrain
// returns at once on an empty queue.
void NodeListController::queueBehindHold(const QString& target, bool autoTriggered, const QString& reason) {
    enqueueSwitch(target, autoTriggered);
    event({{"phase", "switch_queued"},
           {"reason", jsonText(reason)},
           {"targetTag", jsonText(target)},
           {"autoTriggered", autoTriggered},
           {"queueDepth", switchQueue_.size()}});
    scheduleDeferredDrain(reason);
}

void NodeListController::queueManualSettle(const QString& target, qint64 ageMs) {
    // One slot holds the waiting pick, so a newer pick replaces the older one. Region and auto
    // mode are captured now and compared when the timer fires.
    manualSettleRequest_ = SwitchRequest{target, false, state_.selectedRegion, state_.autoMode, {}, false};
    manualSettleTimer_.cancel();
    // The rest of the window is waited out: with a manualSettleMs of 1000 and a last switch 300 ms
    // ago, the timer runs for 700 ms.
    const qint64 delay = std::max<qint64>(0, limits_.manualSettleMs - ageMs);
    manualSettleTimer_ = clock_.startTimer(delay, [this] { onManualSettleTimer(); });
    event({{"phase", "switch_manual_settle_queued"},
           {"reason", "recent_manual_switch"},
           {"targetTag", jsonText(target)},
           {"ageMs", ageMs},
           {"delayMs", delay}});
}

void NodeListController::onManualSettleTimer() {
    if (!manualSettleRequest_) return;
    // The slot is emptied before the request is handled, so every way out below leaves no leftover
    // pick behind.
    const SwitchRequest request = *std::exchange(manualSettleRequest_, std::nullopt);
    const QString& target = request.targetTag;
    // If the region or the auto mode changed during the wait, the pick belongs to a choice that no
    // longer stands. Its pending marker goes too, or the list would keep showing it as awaited.
    if (!requestStillValid(request)) {
        clearPendingIfTarget(target);
        event({{"phase", "switch_manual_settle_discarded"},
               {"reason", "context_changed"},
               {"targetTag", jsonText(target)},
               {"queuedSelectedRegion", jsonText(request.selectedRegion)},
               {"currentSelectedRegion", jsonText(state_.selectedRegion)},
               {"queuedAutoMode", request.autoMode},
               {"currentAutoMode", state_.autoMode}});
        return;
    }
    if (target == state_.selectedTag) return;
    if (const auto r = nodeOpsBlockedReason()) {
        enqueueSwitch(target, false);
        event({{"phase", "switch_queued"},
               {"reason", jsonText(*r)},
               {"targetTag", jsonText(target)},
               {"queueDepth", switchQueue_.size()}});
        scheduleDeferredDrain(*r);
        return;
    }
    // Both flags have to be clear before a switch starts from here; otherwise the pick goes to the
    // queue, which the running switch drains when it ends.
    if (!switchInFlight_ && !state_.isSwitching) {
        if (!rejectIfRecentFailure(target, false, QStringLiteral("switch_manual_settle_discarded")))
            switchNode(target, false);
        return;
    }
    enqueueSwitch(target, false);
    event({{"phase", "switch_queued"},
           {"reason", "manual_settle_still_busy"},
           {"targetTag", jsonText(target)},
           {"queueDepth", switchQueue_.size()}});
}

// Runs one switch from checks to result. The timers and the queue drain call it directly, so it
// repeats the checks of requestSwitch. Each return before the epoch is raised leaves the in-flight
// flag and the watchdog untouched, so there is nothing to undo.
Task<bool> NodeListController::switchNode(QString target, bool autoTriggered) {
    // Taken before the first suspension, so that after the await the coroutine can tell whether
    // the controller still exists without touching a member.
    const std::weak_ptr<int> life = life_;
    if (target == state_.selectedTag) co_return false;
    if (rejectIfRecentFailure(target, autoTriggered, QStringLiteral("switch_rejected"))) co_return false;
    if (const auto r = nodeOpsBlockedReason()) {
        queueBehindHold(target, autoTriggered, *r);
        co_return true;
    }
    const auto configText = conn_.lastConfigText();
    if (!configText) {
        log_.logError(kSwitchNodeTag, QStringLiteral("no subscription data, cannot switch"));
        co_return false;
    }
    bumpCheckEpoch();
    // The local copy identifies this attempt. A later switch raises the member, so after the await
    // a difference shows that this attempt was overtaken.
    const int epoch = ++switchEpoch_;
    switchWatchdog_.cancel();
    // Armed before anything is sent, replacing the timer of an earlier attempt, so a call that
    // does not answer cannot keep the list in its switching state.
    switchWatchdog_ =
        clock_.startTimer(limits_.watchdogMs, [this, target, epoch] { onWatchdog(target, epoch); });
    switchInFlight_ = true;
    if (!state_.isSwitching) {
        NodeListState next = state_;
        next.isSwitching = true;
        setState(std::move(next));
    }
    event({{"phase", "switch_begin"},
           {"fromTag", jsonText(state_.selectedTag)},
           {"toTag", jsonText(target)},
           {"autoTriggered", autoTriggered},
           {"epoch", epoch}});

    const ConfigText config = builder_.buildCoreConfigFromJson(*configText, target, conn_.workFolder(),
                                                               conn_.routingMode(), conn_.engineMode());
    bool ok = false;
    // Tells whether the core was asked at all. If building the config failed, the lastSwitch
    // answers of switchCalls_ would not describe this attempt, so the failure branch must not
    // consult them.
    bool sent = false;
    if (!config) {
        log_.logError(kSwitchNodeTag, QStringLiteral("switchNode IPC threw: ") + config.error());
    } else {
        sent = true;
        auto call = switchCalls_.sendSwitchToCore(target, *config);
        ok = co_await call;
        // No member may be touched once the controller is gone, so this comes before the epoch
        // comparison.
        if (life.expired()) co_return false;
    }
    // A newer switch now owns the watchdog, the in-flight flag and isSwitching. Returning without
    // changing them keeps a late answer from ending the newer switch or overwriting its selection.
    if (switchEpoch_ != epoch) {
        log_.logWarn(kSwitchNodeTag,
                     QStringLiteral("stale switch callback discarded: target=%1 epoch=%2 (current=%3, ok=%4)")
                         .arg(target)
                         .arg(epoch)
                         .arg(switchEpoch_)
                         .arg(QLatin1String(ok ? "true" : "false")));
        co_return false;
    }
    switchWatchdog_.cancel();
    if (ok) {
        // Success wipes the target's history: the next core-not-ready count starts from zero and
        // no cool-down stands in the way.
        coreNotReadyRetries_.remove(target);
        switchFailureMarks_.remove(target);
        NodeListState next = state_;
        next.selectedTag = target;
        next.isSwitching = false;
        // Cleared just for a matching tag: the user may have picked another node meanwhile, and
        // that marker has to survive this switch.
        if (next.pendingTag == target) next.pendingTag.clear();
        setState(std::move(next));
        reportCurrentNode(target);
        selection_.saveLastSelectedNode(target);
        if (autoTriggered) {
            lastAutoSwitchAt_ = now();
        } else {
            // Starts the settle window that requestSwitch measures for the next manual pick.
            lastManualSwitchAt_ = now();
            lastManualTag_ = target;
        }
        event({{"phase", "switch_done"},
               {"result", "ok"},
               {"selectedTag", jsonText(target)},
               {"autoTriggered", autoTriggered},
               {"epoch", epoch}});
    } else {
        NodeListState next = state_;
        next.isSwitching = false;
        if (next.pendingTag == target) next.pendingTag.clear();
        setState(std::move(next));
        QString result;
        // A core that is not ready says nothing about the node, so no cool-down is set here. With
        // one, the retry would be turned away by rejectIfRecentFailure at the top of switchNode.
        if (sent && switchCalls_.lastSwitchCoreNotReady()) {
            log_.logWarn(kSwitchNodeTag, QStringLiteral("switch delayed: core is not ready ") + target);
            scheduleCoreNotReadyRetry(target, autoTriggered);
            result = QStringLiteral("deferred_core_not_ready");
        } else if (!sent || !switchCalls_.lastSwitchKeptCurrent()) {
            // A final failure ends the retry series and starts the cool-down. A config that could
            // not be built lands here as well, because sent is still false.
            coreNotReadyRetries_.remove(target);
            setTargetCooldown(target, QStringLiteral("failed"));
            log_.logError(kSwitchNodeTag, QStringLiteral("switch failed: ") + target);
            result = QStringLiteral("failed");
        } else {
            coreNotReadyRetries_.remove(target);
            setTargetCooldown(target, QStringLiteral("pre_swap_probe_timeout_retained"));
            log_.logWarn(
                kSwitchNodeTag,
                QStringLiteral("switch not completed: target probe timed out, kept current node ") + target);
            result = QStringLiteral("pre_swap_probe_timeout_retained");
        }
        event({{"phase", "switch_done"},
               {"result", jsonText(result)},
               {"selectedTag", jsonText(state_.selectedTag)},
               {"targetTag", jsonText(target)},
               {"autoTriggered", autoTriggered},
               {"epoch", epoch}});
    }
    // Must come before the drain: draining can start the next switch, which sets the flag again,
    // and clearing it afterwards would mark that running switch as finished.
    switchInFlight_ = false;
    drainSwitchQueue();
    co_return ok;
}

// Frees the controller after limits_.watchdogMs without an answer, then lets a queued request
// proceed. It sets no cool-down and leaves the selected tag as it was. The seconds in the log are
// whole: 15500 ms prints as 15.
void NodeListController::onWatchdog(QString target, int epoch) {
    if (!switchInFlight_) return;
    log_.logWarn(
        kSwitchNodeTag,
        QStringLiteral("switch watchdog fired for %1 (epoch=%2) — clearing isSwitching after %3s hang")
            .arg(target)
            .arg(epoch)
            .arg(limits_.watchdogMs / 1000));
    switchInFlight_ = false;
    if (state_.isSwitching) {
        NodeListState next = state_;
        next.isSwitching = false;
        setState(std::move(next));
    }
    if (!switchQueue_.empty()) drainSwitchQueue();
}

// True means the request was refused and the caller must stop. The target's pending marker is
// removed as well, and the caller's phase names the event, so the log shows at which stage the
// refusal happened.
bool NodeListController::rejectIfRecentFailure(const QString& target, bool autoTriggered,
                                               const QString& phase) {
    const auto remaining = targetCooldownRemaining(target);
    if (!remaining) return false;
    clearPendingIfTarget(target);
    event({{"phase", jsonText(phase)},
           {"reason", "recent_switch_failure"},
           {"targetTag", jsonText(target)},
           {"autoTriggered", autoTriggered},
           {"cooldownMs", *remaining}});
    return true;
}

// Returns the milliseconds left, or nothing when the target may be tried. With a cool-down of
// 30000, a failure 12000 ms ago leaves 18000, and at exactly 30000 the target is free again. The
// automatic choice is exempt because it is no single node.
std::optional<qint64> NodeListController::targetCooldownRemaining(const QString& target) {
    if (target.isEmpty() || target == kAutoSelectTag) return std::nullopt;
    const auto it = switchFailureMarks_.constFind(target);
    if (it == switchFailureMarks_.constEnd()) return std::nullopt;
    const qint64 age = now() - *it;
    if (age >= limits_.failureCooldownMs) {
        // Expired marks are removed on lookup; no timer is needed for them.
        switchFailureMarks_.remove(target);
        return std::nullopt;
    }
    return std::max<qint64>(0, limits_.failureCooldownMs - age);
}

void NodeListController::setTargetCooldown(const QString& target, const QString& reason) {
    if (target.isEmpty() || target == kAutoSelectTag) return;
    switchFailureMarks_[target] = now();
    event({{"phase", "switch_target_cooldown_set"},
           {"reason", jsonText(reason)},
           {"targetTag", jsonText(target)},
           {"cooldownMs", limits_.failureCooldownMs}});
}

void NodeListController::scheduleCoreNotReadyRetry(const QString& target, bool autoTriggered) {
    // Counts the retries already scheduled for this target. With a maximum of 3, the counts 0, 1
    // and 2 each schedule another one, and a count of 3 gives up with an error.
    const int n = coreNotReadyRetries_.value(target, 0);
    if (n >= limits_.coreNotReadyMaxRetries) {
        log_.logError(kSwitchNodeTag, QStringLiteral("switch failed: core API stayed not ready ") + target);
        event({{"phase", "switch_retry_skip"},
               {"reason", "transient_core_not_ready_retry_exhausted"},
               {"targetTag", jsonText(target)},
               {"attempts", n}});
        return;
    }
    coreNotReadyRetries_[target] = n + 1;
    event({{"phase", "switch_retry_scheduled"},
           {"reason", "transient_core_not_ready"},
           {"targetTag", jsonText(target)},
           {"attempt", n + 1},
           {"maxAttempts", limits_.coreNotReadyMaxRetries}});
    // Several targets can have a retry waiting, so the handles are kept in a list. Finished ones
    // are dropped here to stop it from growing.
    std::erase_if(retryTimers_, [](const TimerHandle& t) { return !t.active(); });
    retryTimers_.push_back(clock_.startTimer(
        limits_.coreNotReadyRetryMs,
        [this, target, autoTriggered, region = state_.selectedRegion, autoMode = state_.autoMode] {
            coreNotReadyRetry(target, autoTriggered, region, autoMode);
        }));
}

// The region and auto mode are those from when the retry was scheduled. The retry gives way
// silently to a running switch or to a changed choice, since either means something newer has
// taken over.
Task<void> NodeListController::coreNotReadyRetry(QString target, bool autoTriggered, QString region,
                                                 bool autoMode) {
    if (switchInFlight_ || state_.isSwitching) co_return;
    if (const auto r = nodeOpsBlockedReason()) {
        queueBehindHold(target, autoTriggered, *r);
        co_return;
    }
    if (state_.selectedRegion != region || state_.autoMode != autoMode) co_return;
    if (target == state_.selectedTag) {
        coreNotReadyRetries_.remove(target);
        co_return;
    }
    auto run = switchNode(target, autoTriggered);
    co_await run;
}

void NodeListController::enqueueSwitch(const QString& target, bool autoTriggered, const QString& penalizedTag,
                                       bool bypassManualSwitchGuard) {
    // A target is queued at most once: asking again moves it to the back with a fresh region and
    // auto mode. With A, B, C queued, a new A gives B, C, A.
    std::erase_if(switchQueue_, [&](const SwitchRequest& r) { return r.targetTag == target; });
    switchQueue_.push_back(SwitchRequest{target, autoTriggered, state_.selectedRegion, state_.autoMode,
                                         penalizedTag, bypassManualSwitchGuard});
    // The oldest entries go first: D added to A, B, C leaves B, C, D. The drain applies just the
    // last entry, so the dropped ones would not have been applied before it anyway.
    while (switchQueue_.size() > 3)
        switchQueue_.erase(switchQueue_.begin());
}

// Returns why node operations must wait, or nothing when they may run. A missing connection
// outranks a hold, and a hold that has run out is cleared on the way.
std::optional<QString> NodeListController::nodeOpsBlockedReason() {
    const ConnectionStatus status = conn_.status();
    if (status != ConnectionStatus::connected)
        return QStringLiteral("connection_") + connectionStatusName(status);
    if (nodeOpsHoldUntil_ && *nodeOpsHoldUntil_ > now()) return QStringLiteral("core_settling");
    nodeOpsHoldUntil_.reset();
    return std::nullopt;
}

void NodeListController::holdNodeOps(qint64 durationMs, const QString& reason) {
    if (durationMs <= 0) return;
    const qint64 until = now() + durationMs;
    // Holds do not add up and a shorter one cannot cut a longer one: at time 1000, a hold of 2000
    // ms ends at 3000 and leaves an existing end of 5000 in place.
    if (!nodeOpsHoldUntil_ || until > *nodeOpsHoldUntil_) nodeOpsHoldUntil_ = until;
    // The remaining time is added to the wall clock to give the event a readable end. It reflects
    // the hold in force, which can outlast the requested holdMs.
    const qint64 untilEpochMs = clock_.wallMs() + (*nodeOpsHoldUntil_ - now());
    event({{"phase", "node_ops_hold"},
           {"reason", jsonText(reason)},
           {"holdMs", durationMs},
           {"untilEpochMs", untilEpochMs},
           {"connectionStatus", jsonText(connectionStatusName(conn_.status()))}});
}

void NodeListController::scheduleDeferredDrain(const QString& reason) {
    if (switchQueue_.empty()) return;
    deferredDrainTimer_.cancel();
    const ConnectionStatus status = conn_.status();
    // Without a connection there is no end time to wait for, so no timer is started and the queue
    // stays as it is until a later call drains or reschedules it.
    if (status != ConnectionStatus::connected) {
        event({{"phase", "switch_deferred_wait_connection"},
               {"reason", jsonText(reason)},
               {"connectionStatus", jsonText(connectionStatusName(status))},
               {"queueDepth", switchQueue_.size()}});
        return;
    }
    qint64 delay = 0;
    if (nodeOpsHoldUntil_) {
        delay = *nodeOpsHoldUntil_ - now();
        if (delay <= 0) {
            delay = 0;
            nodeOpsHoldUntil_.reset();
        }
    }
    event({{"phase", "switch_deferred_drain_scheduled"},
           {"reason", jsonText(reason)},
           {"delayMs", delay},
           {"queueDepth", switchQueue_.size()}});
    // The state is checked again when the timer fires, because the hold may have been extended or
    // the connection lost meanwhile; in that case the wait is planned anew with the current
    // reason.
    deferredDrainTimer_ = clock_.startTimer(delay, [this] {
        const auto r = nodeOpsBlockedReason();
        if (!r)
            drainSwitchQueue();
        else
            scheduleDeferredDrain(*r);
    });
}

void NodeListController::drainSwitchQueue() {
    if (switchQueue_.empty()) return;
    // The newest request wins and the older ones are just reported as skipped. It is copied
    // because the queue is cleared before the request is used.
    const SwitchRequest request = switchQueue_.back();
    if (switchQueue_.size() > 1) {
        json::array skipped;
        for (std::size_t i = 0; i + 1 < switchQueue_.size(); ++i)
            skipped.push_back(jsonText(switchQueue_[i].targetTag));
        event({{"phase", "switch_queue_flush_skipped"},
               {"skippedCount", switchQueue_.size() - 1},
               {"skippedTags", std::move(skipped)},
               {"applying", jsonText(request.targetTag)}});
    }
    switchQueue_.clear();
    const QString& target = request.targetTag;
    if (const auto r = nodeOpsBlockedReason()) {
        // Still blocked, so the request goes back with its original region and auto mode;
        // enqueueSwitch would stamp it with the present ones and hide a change.
        switchQueue_.push_back(request);
        event({{"phase", "switch_queue_deferred"},
               {"reason", jsonText(*r)},
               {"targetTag", jsonText(target)},
               {"autoTriggered", request.autoTriggered},
               {"queueDepth", 1}});
        scheduleDeferredDrain(*r);
        return;
    }
    if (!requestStillValid(request)) {
        clearPendingIfTarget(target);
        event({{"phase", "switch_queue_discarded"},
               {"reason", "context_changed"},
               {"targetTag", jsonText(target)},
               {"queuedSelectedRegion", jsonText(request.selectedRegion)},
               {"currentSelectedRegion", jsonText(state_.selectedRegion)},
               {"queuedAutoMode", request.autoMode},
               {"currentAutoMode", state_.autoMode}});
        return;
    }
    if (rejectIfRecentFailure(target, request.autoTriggered, QStringLiteral("switch_queue_discarded")))
        return;
    // The automatic tag names no node to switch to. It starts a node check instead, passing on the
    // penalized tag and the guard setting stored with the request.
    if (target == kAutoSelectTag) {
        CheckOptions o = CheckOptions::verify();
        o.penalizedTagForFailover = request.penalizedTag;
        o.bypassManualSwitchGuard = request.bypassManualSwitchGuard;
        runNodeCheck(o);
        return;
    }
    if (target == state_.selectedTag) {
        clearPendingIfTarget(target);
        return;
    }
    switchNode(target, request.autoTriggered);
}

// The automatic choice depends on the present state alone: auto mode on and no region. A concrete
// node needs the same region and mode as when it was queued, so a pick made under HK is dropped
// once JP is selected.
bool NodeListController::requestStillValid(const SwitchRequest& request) const {
    if (request.targetTag == kAutoSelectTag) return state_.selectedRegion.isEmpty() && state_.autoMode;
    return request.selectedRegion == state_.selectedRegion && request.autoMode == state_.autoMode;
}

void NodeListController::clearPendingIfTarget(const QString& target) {
    if (state_.pendingTag.isEmpty() || state_.pendingTag != target) return;
    NodeListState next = state_;
    next.pendingTag.clear();
    setState(std::move(next));
}

// True tells the caller that a request was waiting, not that a switch began: the drain may still
// defer or discard it.
bool NodeListController::drainAfterCheck() {
    if (switchQueue_.empty()) return false;
    event({{"phase", "switch_deferred_drain_after_check"},
           {"queueDepth", switchQueue_.size()},
           {"pendingTag", jsonText(state_.pendingTag)}});
    drainSwitchQueue();
    return true;
}

void NodeListController::queuePickDuringCheck(const QString& target) {
    if (target.isEmpty()) return;
    if (!state_.selectedRegion.isEmpty() || !state_.regionError.isEmpty()) {
        disposeRegionSelector(QStringLiteral("node picked while latency check is running"));
        selection_.saveSelectedRegion(QString());
    }
    // The state has to change before enqueueSwitch, which stamps the request with the current
    // region and auto mode. Queued first, the pick would carry the old values and be discarded as
    // out of date by requestStillValid.
    NodeListState next = state_;
    next.pendingTag = target;
    next.autoMode = false;
    next.selectedRegion.clear();
    next.regionError.clear();
    setState(std::move(next));
    enqueueSwitch(target, false);
    event({{"phase", "switch_queued"},
           {"reason", "latency_check_in_flight"},
           {"targetTag", jsonText(target)},
           {"autoTriggered", false},
           {"queueDepth", switchQueue_.size()}});
}

// An empty region means auto mode, and a named one turns it off. Requests queued under the earlier
// choice stay in the queue but fail requestStillValid when drained.
void NodeListController::setSelectedRegion(const QString& region, bool clearError) {
    NodeListState next = state_;
    next.selectedRegion = region;
    next.autoMode = region.isEmpty();
    next.pendingTag.clear();
    if (clearError) next.regionError.clear();
    setState(std::move(next));
}

}  // namespace brenlow::connection
