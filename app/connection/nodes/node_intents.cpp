// The node list's two intents: a pick of one node, and the automatic choice (or a locked
// region). Each decides from the connection status and what the controller is busy with whether
// the choice only changes the state, waits behind the running check or switch, or becomes a
// switch request.
#include "connection/nodes/node_list_controller.hpp"
#include "connection/nodes/node_selection.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace json = boost::json;

namespace {
const QString kIntentLogTag = QStringLiteral("RegionAuto");

}  // namespace

// Both outcomes store the choice through setState before any switch is asked for, and only
// requestSwitch or the queue can move traffic. A tag equal to kAutoSelectTag is the automatic
// choice; other tags are treated as a manual pick.
Task<void> NodeListController::pickNode(QString tag) {
    // isSwitching is raised by checks as well as by switches, so the busy flag without
    // switchInFlight_ means that a latency check holds it.
    const bool checkRuns = state_.isSwitching && !switchInFlight_;
    if (tag == kAutoSelectTag) {
        // When the mode is already automatic without a region, the state stays as it is and
        // watchers are not told, but the code below still looks for a better node.
        if (!state_.autoMode || !state_.selectedRegion.isEmpty()) {
            if (!state_.selectedRegion.isEmpty()) {
                disposeRegionSelector(QStringLiteral("auto selected from flat node list"));
                selection_.saveSelectedRegion(QString());
            }
            NodeListState next = state_;
            next.autoMode = true;
            next.pendingTag.clear();
            next.selectedRegion.clear();
            setState(std::move(next));
        }
        if (checkRuns) {
            // The running check is left alive, since no epoch is moved here. Switches queued
            // earlier are dropped, so none of them can follow the check and override this newer
            // choice.
            switchQueue_.clear();
            event({{"phase", "switch_deferred_until_check_done"},
                   {"reason", "latency_check_in_flight"},
                   {"targetTag", jsonText(kAutoSelectTag)},
                   {"autoTriggered", true},
                   {"queueDepth", 0}});
            co_return;
        }
        if (!state_.isSwitching) {
            // There is no minimum gain here, unlike shouldSwitch: with the current node at 80 ms,
            // another at 79 ms is enough to request a switch. If no node in the pool has status
            // ok, nothing is requested.
            const auto best = pickLowestLatency(globalAutoPool(state_.nodes));
            if (best && best->name != state_.selectedTag) {
                auto req = requestSwitch(best->name, true, false);
                co_await req;
            }
            co_return;
        }
        // A switch is in flight, so the queue gets the automatic tag instead of a node name, and
        // no best node is worked out at this point.
        enqueueSwitch(kAutoSelectTag, true, QString(), true);
        event({{"phase", "switch_queued"},
               {"reason", "manual_switch_in_flight"},
               {"targetTag", jsonText(kAutoSelectTag)},
               {"autoTriggered", true},
               {"queueDepth", switchQueue_.size()}});
        co_return;
    }

    // This must come before invalidateChecks, which would otherwise abandon the check that the
    // pick is meant to wait for.
    if (checkRuns) {
        queuePickDuringCheck(tag);
        co_return;
    }
    // From here on the controller is either idle or has a switch in flight. Passing true also
    // forgets the time of the last automatic switch.
    invalidateChecks(true);
    if (!state_.selectedRegion.isEmpty() || !state_.regionError.isEmpty()) {
        disposeRegionSelector(QStringLiteral("node picked from flat node list"));
        selection_.saveSelectedRegion(QString());
    }
    // Leaving automatic mode also makes queued requests from that mode invalid, because a request
    // holds only under the mode and region it was made with.
    if (state_.autoMode || !state_.selectedRegion.isEmpty() || !state_.regionError.isEmpty()) {
        NodeListState next = state_;
        next.autoMode = false;
        next.selectedRegion.clear();
        next.regionError.clear();
        setState(std::move(next));
    }
    // Picking the node already in use needs no switch, yet it is recorded with time and tag like a
    // manual switch, so lastManualSwitch() reports it.
    if (tag == state_.selectedTag) {
        selection_.saveLastSelectedNode(tag);
        lastManualSwitchAt_ = now();
        lastManualTag_ = tag;
        clearPendingIfTarget(tag);
        co_return;
    }
    const ConnectionStatus status = conn_.status();
    // In these two states the pick is only stored as the selected node, for the next connect. Any
    // other status goes on to requestSwitch.
    if (status == ConnectionStatus::disconnected || status == ConnectionStatus::error) {
        NodeListState next = state_;
        next.selectedTag = tag;
        next.isSwitching = false;
        next.pendingTag.clear();
        setState(std::move(next));
        selection_.saveLastSelectedNode(tag);
        lastManualSwitchAt_ = now();
        lastManualTag_ = tag;
        event({{"phase", "preselect_disconnected"},
               {"targetTag", jsonText(tag)},
               {"connectionStatus", jsonText(connectionStatusName(status))}});
        co_return;
    }
    auto req = requestSwitch(tag, false, false);
    co_await req;
}

// The region is trimmed first, so a string of blanks counts as the global automatic choice too.
Task<void> NodeListController::selectRegion(QString region) {
    region = region.trimmed();
    const bool checkRuns = state_.isSwitching && !switchInFlight_;
    const bool connected = conn_.status() == ConnectionStatus::connected;
    if (!region.isEmpty()) {
        // A failed save is only logged; the region still applies to the state held in memory.
        if (!selection_.saveSelectedRegion(region))
            log_.logWarn(kIntentLogTag,
                         QStringLiteral("saveSelectedRegion failed: preference store not writable"));
        // Unlike the global choice below, a region does not wait for a running check but abandons
        // it. Choosing the same region again is no shortcut either: its selector is stopped and
        // started afresh.
        invalidateChecks();
        setSelectedRegion(region, true);
        disposeRegionSelector(QStringLiteral("region changed"));
        if (!connected) {
            log_.logInfo(
                kIntentLogTag,
                QStringLiteral("switchRegion saved but not connected yet — will apply at next connect"));
            co_return;
        }
        // With a single node there is nothing to compare, so the switch is made directly instead
        // of starting a selector.
        if (singleNodeOfRegion(region)) {
            auto run = switchRegion(region);
            co_await run;
        } else {
            startRegionSelector(region);
        }
        co_return;
    }

    // The logged epoch is the one invalidateChecks will produce further down: at intentEpoch_ 4
    // this prints 5, and the later line prints 5 as well. The early returns leave the epoch at 4.
    log_.logInfo(kIntentLogTag, QStringLiteral("intent epoch=%1 mode=global current_region=%2 selectedTag=%3")
                                    .arg(intentEpoch_ + 1)
                                    .arg(state_.selectedRegion, state_.selectedTag));
    if (state_.autoMode && state_.selectedRegion.isEmpty()) {
        log_.logInfo(kIntentLogTag, QStringLiteral("switchRegion noop (same region)"));
        co_return;
    }
    if (!selection_.saveSelectedRegion(QString()))
        log_.logWarn(kIntentLogTag,
                     QStringLiteral("saveSelectedRegion failed: preference store not writable"));
    // The state is copied when the lambda is called, not here. That matters after
    // invalidateChecks, which may have settled nodes; an older copy would bring their checking
    // status back.
    const auto setGlobal = [this] {
        NodeListState next = state_;
        next.autoMode = true;
        next.pendingTag.clear();
        next.selectedRegion.clear();
        next.regionError.clear();
        setState(std::move(next));
    };
    if (checkRuns) {
        switchQueue_.clear();
        setGlobal();
        disposeRegionSelector(QStringLiteral("global auto selected while latency check is running"));
        event({{"phase", "switch_deferred_until_check_done"},
               {"reason", "latency_check_in_flight"},
               {"targetTag", jsonText(kAutoSelectTag)},
               {"autoTriggered", true},
               {"queueDepth", 0}});
        co_return;
    }
    invalidateChecks(false);
    setGlobal();
    disposeRegionSelector(QStringLiteral("region changed"));
    if (!connected) {
        log_.logInfo(kIntentLogTag,
                     QStringLiteral("switchRegion saved but not connected yet — will apply at next connect"));
        co_return;
    }
    log_.logInfo(QStringLiteral("NodeAuto"),
                 QStringLiteral("Select intent=global epoch=%1 current=%2 action=verify")
                     .arg(intentEpoch_)
                     .arg(state_.selectedTag));
    // After invalidateChecks the busy flag survives only for a switch in flight. Then the
    // automatic choice queues behind it; otherwise a verifying check starts at once. Both paths
    // set the manual guard bypass, as the user asked for this.
    if (!state_.isSwitching) {
        CheckOptions o = CheckOptions::verify();
        o.bypassManualSwitchGuard = true;
        runNodeCheck(o);
    } else {
        enqueueSwitch(kAutoSelectTag, true, QString(), true);
    }
}

}  // namespace brenlow::connection
