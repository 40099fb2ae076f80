/*
 * Counts with relaxed atomics, which order no other memory, and guards only the two message
 * strings with a mutex. A count and its text change separately, so a reader may see a new count
 * beside the older text.
 */
#include "tessel/base/proxy_counters.hpp"

namespace tessel {

void ProxyCounters::relay_ended() {
    std::uint64_t now = conns.load(std::memory_order_relaxed);
    // A failed exchange reloads `now`, so the zero check is repeated on the current value; a plain
    // subtraction after reset() would wrap 0 to the largest 64-bit value.
    while (now > 0 && !conns.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
}

void ProxyCounters::record_dial_error(std::string_view text) {
    dial_err.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(text_mu_);
    last_err_.assign(text);
}

void ProxyCounters::record_pool_closed(std::string_view text) {
    pool_closed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(text_mu_);
    last_pool_closed_.assign(text);
}

std::string ProxyCounters::last_err() const {
    std::lock_guard lock(text_mu_);
    return last_err_;
}

std::string ProxyCounters::last_pool_closed() const {
    std::lock_guard lock(text_mu_);
    return last_pool_closed_;
}

void ProxyCounters::reset() {
    // These stores are not one atomic step: a relay counting meanwhile can leave a counter above
    // 0.
    for (auto* c : {&conns, &tx, &rx, &route_direct, &route_proxy, &tcp_fwd, &sniff_skip_domain,
                    &sniff_skip_geoip, &sniff_skip_port, &dial_err, &pool_closed})
        c->store(0, std::memory_order_relaxed);
    std::lock_guard lock(text_mu_);
    last_err_.clear();
    last_pool_closed_.clear();
}

ProxyCounters& proxy_counters() {
    static ProxyCounters counters;
    return counters;
}

}  // namespace tessel
