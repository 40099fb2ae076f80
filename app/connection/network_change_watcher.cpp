/*
 * Filters the source's notifications down to sets of real network kinds and runs the callback from
 * a debounce timer. start subscribes and stop undoes it, but the time of the last firing outlives
 * both.
 */
#include "connection/network_change_watcher.hpp"

namespace brenlow::connection {

namespace {
constexpr qint64 kQuietMs = 30000;
constexpr qint64 kDebounceMs = 5000;
}  // namespace

void NetworkChangeWatcher::start(std::function<void()> callback) {
    stop();
    callback_ = std::move(callback);
    subscription_ = source_.subscribe([this](const QList<ConnectivityKind>& kinds) { onChange(kinds); });
}

void NetworkChangeWatcher::stop() {
    debounce_.cancel();
    if (subscription_) source_.unsubscribe(*subscription_);
    subscription_.reset();
    previous_.reset();
}

void NetworkChangeWatcher::onChange(const QList<ConnectivityKind>& kinds) {
    std::set<ConnectivityKind> real;
    for (auto k : kinds)
        if (k != ConnectivityKind::none && k != ConnectivityKind::other && k != ConnectivityKind::vpn)
            real.insert(k);
    if (real.empty()) return;
    if (previous_ && *previous_ == real) return;
    // Stored before the quiet test, so a change inside the 30 s is swallowed: its repeat later on
    // counts as old.
    previous_ = real;
    if (lastFiredAt_ && clock_.monotonicMs() - *lastFiredAt_ < kQuietMs) return;
    debounce_.cancel();
    debounce_ = clock_.startTimer(kDebounceMs, [this] {
        lastFiredAt_ = clock_.monotonicMs();
        if (callback_) callback_();
    });
}

}  // namespace brenlow::connection
