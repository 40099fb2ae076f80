/*
 * Delays the hiding of a busy indicator and computes the layout of the bottom bar. setBusy shows
 * the indicator at once but hides it only when the minimum time since shownAt_ has passed, using a
 * timer for what is left. setVisible drops repeats before it calls changed_.
 */
#include "shell/chrome/busy_gate.hpp"

#include <algorithm>

namespace brenlow::shell::chrome {

// changed_ is not called from here, so the owner has to read visible() for the first state.
BusyGate::BusyGate(foundation::Clock& clock, bool busy, qint64 minimumDisplayMs, std::function<void(bool)> changed)
    : clock_(clock), minimumMs_(minimumDisplayMs), changed_(std::move(changed)), busy_(busy), visible_(busy) {
    if (busy) shownAt_ = clock_.monotonicMs();
}

// The timer callback captures this, so it must not fire after the gate is gone.
BusyGate::~BusyGate() { hideTimer_.cancel(); }

void BusyGate::setVisible(bool v) {
    if (visible_ == v) return;
    visible_ = v;
    if (changed_) changed_(v);
}

void BusyGate::setBusy(bool busy) {
    busy_ = busy;
    if (busy) {
        hideTimer_.cancel();
        // The first appearance counts: a later hide is measured from it.
        if (!shownAt_) shownAt_ = clock_.monotonicMs();
        setVisible(true);
        return;
    }
    if (!visible_) return;
    // With a minimum of 500 ms and 200 ms already shown, the timer gets the remaining 300.
    const qint64 remaining = minimumMs_ - (shownAt_ ? clock_.monotonicMs() - *shownAt_ : 0);
    hideTimer_.cancel();
    if (remaining > 0) {
        hideTimer_ = clock_.startTimer(remaining, [this] {
            if (busy_) return;
            shownAt_.reset();
            setVisible(false);
        });
    } else {
        shownAt_.reset();
        setVisible(false);
    }
}

NavBarGeometry navBarGeometry(double areaWidth, int labelCount, int index) {
    NavBarGeometry g{};
    const int n = std::max(1, labelCount);
    // For a width of 390, four labels and index 1, the bar is 320 wide, an item 80 and the pill
    // 70, and the pill starts at 80 + 5 = 85.
    g.barWidth = std::clamp(areaWidth - 70, 282.0, 330.0);
    g.itemWidth = g.barWidth / n;
    g.pillWidth = std::min(g.itemWidth - 10, 84.0);
    g.selected = std::clamp(index, 0, n - 1);
    g.pillLeft = g.selected * g.itemWidth + (g.itemWidth - g.pillWidth) / 2;
    return g;
}

}  // namespace brenlow::shell::chrome
