/*
 * Counts leases per IPv4 address under one mutex and runs the route operations outside it. acquire
 * raises the counts and then applies the routes; release_bypass_routes_after hands the lease to a
 * task of its own, which waits, lowers the same counts and removes the routes of addresses that
 * reached zero. A lease that is not released keeps its addresses counted until take_all empties
 * the table.
 */
#include "tessel/bypass_routes.hpp"

#include "engine/ipv4_text.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/server_resolution.hpp"

namespace tessel {
namespace {

constexpr const char* kTarget = "tessel";

std::string_view trim_ascii(std::string_view s) {
    const auto* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    // Text of whitespace alone must stop here: substr with npos as its start would throw
    // std::out_of_range.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The lease is taken by value so that it lives in the coroutine frame across the delay; the table
// is a plain pointer and must outlive the task.
boost::asio::awaitable<void> run_release(DynamicBypassTable* table, BypassLease lease,
                                         std::chrono::seconds delay) {
    co_await table->release_task(std::move(lease), delay);
}

}  // namespace

DynamicBypassTable::DynamicBypassTable(BypassRouteOps ops) : ops_(std::move(ops)) {}

void DynamicBypassTable::set_ops(BypassRouteOps ops) {
    std::lock_guard lock(mu_);
    ops_ = std::move(ops);
}

// Gives a copy, so the callbacks run with mu_ free and may themselves call into the table without
// deadlocking.
BypassRouteOps DynamicBypassTable::ops() const {
    std::lock_guard lock(mu_);
    return ops_;
}

void DynamicBypassTable::apply_routes(const std::vector<std::string>& addresses) {
    if (auto apply = ops().apply) apply(addresses);
}

BypassLease DynamicBypassTable::acquire(const std::vector<std::string>& addresses) {
    BypassLease lease;
    {
        std::lock_guard lock(mu_);
        for (const auto& text : addresses) {
            if (!is_usable_ipv4(text)) continue;
            const auto address = engine::parse_ipv4_text(trim_ascii(text));
            if (!address) continue;
            // A new address starts from zero. One listed twice is counted 2 and stored twice in
            // the lease, so the release takes off 2 as well.
            ++counts_[*address];
            lease.addresses.push_back(*address);
        }
    }
    if (!lease.addresses.empty()) {
        std::vector<std::string> texts;
        texts.reserve(lease.addresses.size());
        for (const auto& a : lease.addresses)
            texts.push_back(a.to_string());
        apply_routes(texts);
    }
    return lease;
}

boost::asio::awaitable<void> DynamicBypassTable::release_task(BypassLease lease, std::chrono::seconds delay) {
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    std::vector<engine::Ipv4> released;
    {
        std::lock_guard lock(mu_);
        for (const auto& a : lease.addresses) {
            auto it = counts_.find(a);
            // take_all may have emptied the table during the delay; an address no longer counted
            // is passed over and its routes are not removed here.
            if (it == counts_.end()) continue;
            if (it->second > 0) --it->second;
            if (it->second == 0) {
                counts_.erase(it);
                released.push_back(a);
            }
        }
    }
    // Fetched after the wait, so operations that set_ops replaced meanwhile are the ones used.
    const auto remove = ops().remove;
    for (const auto& a : released) {
        if (remove) remove(a);
        TLOG_INFO(kTarget, "Dynamic bypass route released: {}", a.to_string());
    }
}

std::vector<engine::Ipv4> DynamicBypassTable::take_all() {
    std::lock_guard lock(mu_);
    std::vector<engine::Ipv4> all;
    all.reserve(counts_.size());
    for (const auto& [address, count] : counts_)
        all.push_back(address);
    counts_.clear();
    return all;
}

std::uint64_t DynamicBypassTable::count(engine::Ipv4 address) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
}

DynamicBypassTable& dynamic_bypass_table() {
    // Not deleted at exit, so a release task still waiting then does not find the table destroyed.
    static auto* table = new DynamicBypassTable();
    return *table;
}

BypassLease acquire_bypass_routes(DynamicBypassTable& table, const std::vector<std::string>& addresses) {
    return table.acquire(addresses);
}

void release_bypass_routes_after(boost::asio::any_io_executor ex, DynamicBypassTable& table,
                                 BypassLease lease, std::chrono::seconds delay) {
    if (lease.addresses.empty()) return;
    runtime::spawn_task(std::move(ex), run_release(&table, std::move(lease), delay));
}

void apply_urltest_bypass_routes(DynamicBypassTable& table, const std::vector<std::string>& addresses) {
    table.apply_routes(addresses);
}

}  // namespace tessel
