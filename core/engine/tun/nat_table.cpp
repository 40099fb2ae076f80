/*
 * Maps TCP flows to NAT ports and back through two maps that change together: by_flow_ finds the
 * port of a flow, and by_port_ owns the entry with its last use and its count of holders. Lookups
 * and attach refresh an entry, detach restarts its idle time, and sweep drops entries that are
 * unheld and idle too long. The maps share one unguarded state, so the caller holds mutex() around
 * each call and for as long as it uses a pointer from find_by_port.
 */
#include "engine/tun/nat_table.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/keyed_hash.hpp"
#include "engine/tun/log_targets.hpp"
#include "runtime/log.hpp"

namespace tessel::engine::tun {

namespace {

std::uint16_t after(std::uint16_t port) { return port < kLastNatPort ? port + 1 : kFirstNatPort; }

// An unset or empty variable gives nothing silently. The number must fill the whole text: "500"
// gives 500 ms, while "500ms" stops the parse early and is refused with a warning, as is "0".
std::optional<std::chrono::milliseconds> positive_ms(const char* variable) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return std::nullopt;
    const std::string_view text(v);
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc{} || end != text.data() + text.size() || ms <= 0) {
        TLOG_WARN(kNatLog, "ignoring {}={:?}: not a positive number of milliseconds", variable, text);
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::string to_string(const FlowKey& key) {
    return fmt::format("FlowKey {{ src_ip: {}, src_port: {}, dst_ip: {}, dst_port: {} }}", key.src_ip.to_string(),
                       key.src_port, key.dst_ip.to_string(), key.dst_port);
}

// Packs the key into 12 bytes (address, port, address, port) so no struct padding is hashed. The
// static hasher must stay the same for the whole process, or stored flows could no longer be
// found.
std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
    static const KeyedHash hasher;
    std::array<std::uint8_t, 12> bytes{};
    const auto src = key.src_ip.to_bytes();
    const auto dst = key.dst_ip.to_bytes();
    std::copy(src.begin(), src.end(), bytes.begin());
    bytes[4] = static_cast<std::uint8_t>(key.src_port >> 8);
    bytes[5] = static_cast<std::uint8_t>(key.src_port);
    std::copy(dst.begin(), dst.end(), bytes.begin() + 6);
    bytes[10] = static_cast<std::uint8_t>(key.dst_port >> 8);
    bytes[11] = static_cast<std::uint8_t>(key.dst_port);
    return static_cast<std::size_t>(hasher.hash(bytes));
}

NatTiming nat_timing_from_environment() {
    NatTiming timing;
    if (auto v = positive_ms("BRENLOW_TUN_NAT_SWEEP_MS")) timing.sweep_interval = *v;
    if (auto v = positive_ms("BRENLOW_TUN_NAT_IDLE_MS")) timing.idle_limit = *v;
    return timing;
}

NatTable::NatTable(std::function<Clock::time_point()> now, std::chrono::milliseconds idle_limit)
    : now_(std::move(now)), idle_limit_(idle_limit) {}

std::uint16_t NatTable::lookup_or_insert(const FlowKey& key, bool may_allocate) {
    if (auto it = by_flow_.find(key); it != by_flow_.end()) {
        if (auto e = by_port_.find(it->second); e != by_port_.end()) e->second.last_seen = now_();
        return it->second;
    }
    if (!may_allocate) return 0;
    std::uint16_t port = 0;
    if (by_port_.empty()) {
        port = next_port_;
        next_port_ = after(port);
    } else {
        // The cursor moves on even past taken ports: with 10000 and 10001 in use and the cursor at
        // 10000, the third attempt takes 10002 and leaves the cursor at 10003.
        for (std::uint32_t attempt = 1;; ++attempt) {
            const auto candidate = next_port_;
            next_port_ = after(candidate);
            if (!by_port_.contains(candidate)) {
                port = candidate;
                break;
            }
            if (attempt >= kMaxNatProbes) {
                TLOG_WARN(kNatLog, "NAT port exhausted (50000 attempts)");
                return 0;
            }
        }
    }
    by_flow_.emplace(key, port);
    // The entry starts with no holder, so a flow whose connection is never accepted can still be
    // swept.
    by_port_.emplace(port, NatEntry{port, now_(), key, 0});
    return port;
}

NatEntry* NatTable::find_by_port(std::uint16_t port) {
    auto it = by_port_.find(port);
    if (it == by_port_.end()) return nullptr;
    it->second.last_seen = now_();
    return &it->second;
}

// Returns a copy, so the handler can keep using the flow after it releases the lock.
std::optional<NatEntry> NatTable::attach(std::uint16_t port) {
    auto* entry = find_by_port(port);
    if (!entry) return std::nullopt;
    ++entry->attached;
    return *entry;
}

void NatTable::detach(std::uint16_t port) {
    auto it = by_port_.find(port);
    // The zero check keeps an unmatched detach from wrapping the unsigned count, which would
    // protect the entry from sweeps.
    if (it == by_port_.end() || it->second.attached == 0) return;
    --it->second.attached;
    // The closing packets still pass through the entry; idleness counts from the end.
    it->second.last_seen = now_();
}

std::size_t NatTable::sweep() {
    const auto now = now_();
    // Ports are collected first because erasing inside the loop would invalidate its iterator.
    std::vector<std::uint16_t> expired;
    for (const auto& [port, entry] : by_port_) {
        if (entry.attached > 0) continue;
        const auto idle = entry.last_seen > now ? Clock::duration::zero() : now - entry.last_seen;
        if (idle > idle_limit_) expired.push_back(port);
    }
    for (const auto port : expired) {
        auto it = by_port_.find(port);
        if (it == by_port_.end()) continue;
        // The flow is read from the entry, so by_flow_ has to be erased before by_port_.
        by_flow_.erase(it->second.flow);
        by_port_.erase(it);
    }
    return expired.size();
}

}  // namespace tessel::engine::tun
