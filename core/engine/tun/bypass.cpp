/*
 * Counts, per IPv4 address, how often each lease holds it, and calls two replaceable ops that put
 * /32 routes in place or delete them. Acquiring and extending raise the counts under the table's
 * mutex and route after letting go of it; releasing lowers them and removes the routes of
 * addresses whose last hold went. The ops built at the end of the file work over a TunNet and take
 * interface and gateway from the physical route cache or, failing that, from the live route table.
 */
#include "engine/tun/bypass.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "engine/ipv4_text.hpp"
#include "engine/tun/log_targets.hpp"
#include "engine/tun/routes.hpp"
#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace tessel::engine::tun {

namespace {

// An empty result makes the callers skip the text, so one bad entry does not spoil a list. The
// trim is needed because the parser gets the text as it was passed in.
std::optional<Ipv4> usable_address(std::string_view text) {
    if (!is_usable_ipv4(text)) return std::nullopt;
    return net::parse_ipv4(trim_unicode_space(text));
}

// Each distinct usable address of the list, in list order.
std::vector<Ipv4> distinct_usable(const std::vector<std::string>& texts) {
    std::vector<Ipv4> out;
    std::set<Ipv4> seen;
    for (const auto& text : texts) {
        auto address = usable_address(text);
        // insert reports false for a repeat, so {A, B, A} gives {A, B}; the set only detects
        // repeats, while the vector keeps the list's order.
        if (address && seen.insert(*address).second) out.push_back(*address);
    }
    return out;
}

// The lease is taken by value so that it lives in the coroutine's frame through the delay. The
// table is a bare pointer and must outlive the task.
boost::asio::awaitable<void> run_release(DynamicBypassTable* table, BypassLease lease,
                                         std::chrono::seconds delay) {
    co_await table->release_task(std::move(lease), delay);
}

}  // namespace

// lock_ is initialised before the body runs, so poisoned_ is read under the mutex. The exception
// count at entry lets the destructor tell an exception thrown during the hold from one that was
// already unwinding.
DynamicBypassTable::Guard::Guard(DynamicBypassTable& table)
    : table_(&table), lock_(table.mu_), exceptions_at_entry_(std::uncaught_exceptions()) {
    if (table_->poisoned_)
        TLOG_WARN(kTarget, "Dynamic bypass refcount lock was poisoned; recovering inner state");
}

// Members are destroyed after this body, so the mutex is still held while the flag is written.
// Nothing resets the flag: after one such exit each later guard logs the warning.
DynamicBypassTable::Guard::~Guard() {
    if (std::uncaught_exceptions() > exceptions_at_entry_) table_->poisoned_ = true;
}

DynamicBypassTable::DynamicBypassTable(BypassRouteOps ops) : ops_(std::move(ops)) {}

void DynamicBypassTable::set_ops(BypassRouteOps ops) {
    std::lock_guard lock(ops_mu_);
    ops_ = std::move(ops);
}

// Gives a copy, so a caller runs an op with no lock held and set_ops may replace the ops
// meanwhile.
BypassRouteOps DynamicBypassTable::ops() const {
    std::lock_guard lock(ops_mu_);
    return ops_;
}

DynamicBypassTable::Guard DynamicBypassTable::lock() {
    return Guard(*this);
}

void DynamicBypassTable::apply_routes(const std::vector<std::string>& addresses) {
    // A table built without ops only counts.
    if (auto apply = ops().apply) apply(addresses);
}

BypassLease DynamicBypassTable::acquire(const std::vector<std::string>& addresses) {
    BypassLease lease;
    {
        auto guard = lock();
        lease.id = next_lease_++;
        for (const auto& text : addresses) {
            const auto address = usable_address(text);
            if (!address) continue;
            // Missing entries start at zero. For {A, A} the lease counts A as 2 and also lists it
            // twice, so that release, which lowers by one per listed address, gets back to zero.
            ++guard.holds()[*address][lease.id];
            lease.addresses.push_back(*address);
        }
    }
    // The guard's scope has ended on purpose: the mutex is not recursive, so an op that called
    // back into the table under it would deadlock.
    if (!lease.addresses.empty()) {
        std::vector<std::string> texts;
        texts.reserve(lease.addresses.size());
        for (const auto& a : lease.addresses)
            texts.push_back(a.to_string());
        apply_routes(texts);
    }
    return lease;
}

std::vector<Ipv4> DynamicBypassTable::extend(BypassLease& lease, const std::vector<std::string>& addresses) {
    std::vector<Ipv4> added;
    {
        auto guard = lock();
        for (const auto& text : addresses) {
            const auto address = usable_address(text);
            // The search covers addresses pushed earlier in this loop, so a repeat within the list
            // is skipped too; unlike in acquire, a new address is counted once.
            if (!address || std::find(lease.addresses.begin(), lease.addresses.end(), *address) !=
                                lease.addresses.end())
                continue;
            ++guard.holds()[*address][lease.id];
            lease.addresses.push_back(*address);
            added.push_back(*address);
        }
    }
    if (!added.empty()) {
        std::vector<std::string> texts;
        texts.reserve(added.size());
        for (const auto& a : added)
            texts.push_back(a.to_string());
        apply_routes(texts);
    }
    return added;
}

void DynamicBypassTable::release(const BypassLease& lease) {
    std::vector<Ipv4> released;
    {
        auto guard = lock();
        auto& holds = guard.holds();
        for (const auto& a : lease.addresses) {
            auto entry = holds.find(a);
            // No entry for the address, or none for this lease, means that take_all emptied the
            // table or the lease was released before; both are normal.
            if (entry == holds.end()) continue;
            auto mine = entry->second.find(lease.id);
            if (mine == entry->second.end()) continue;
            // An address stays in the table only while some lease counts it. With leases 1 and 2
            // holding A once each, releasing 1 leaves {2: 1} and the route stays; releasing 2
            // empties the inner map, and A's route is deleted below.
            if (--mine->second == 0) entry->second.erase(mine);
            if (entry->second.empty()) {
                holds.erase(entry);
                released.push_back(a);
            }
        }
    }
    const auto remove = ops().remove;
    for (const auto& a : released) {
        if (remove) remove(a);
        TLOG_INFO(kTarget, "Dynamic bypass route released: {}", a.to_string());
    }
}

boost::asio::awaitable<void> DynamicBypassTable::release_task(BypassLease lease, std::chrono::seconds delay) {
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    release(lease);
}

std::vector<Ipv4> DynamicBypassTable::take_all() {
    auto guard = lock();
    std::vector<Ipv4> all;
    all.reserve(guard.holds().size());
    for (const auto& [address, holds] : guard.holds())
        all.push_back(address);
    guard.holds().clear();
    return all;
}

std::uint64_t DynamicBypassTable::count(Ipv4 address) const {
    // Locks the mutex directly because a Guard needs a non-const table, so a poisoned lock is not
    // logged here. The sum runs over leases: {1: 2, 2: 1} gives 3.
    std::lock_guard lock(mu_);
    auto it = holds_.find(address);
    if (it == holds_.end()) return 0;
    std::uint64_t n = 0;
    for (const auto& [id, held] : it->second)
        n += held;
    return n;
}

DynamicBypassTable& dynamic_bypass_table() {
    // Never deleted, so a hold or release task that ends during process exit still finds a live
    // table.
    static auto* table = new DynamicBypassTable();
    return *table;
}

BypassLease acquire_bypass_routes(DynamicBypassTable& table, const std::vector<std::string>& addresses) {
    return table.acquire(addresses);
}

void release_bypass_routes(boost::asio::any_io_executor ex, DynamicBypassTable& table, BypassLease lease,
                           std::chrono::seconds delay) {
    if (lease.addresses.empty()) return;
    runtime::spawn_task(std::move(ex), run_release(&table, std::move(lease), delay));
}

std::shared_ptr<BypassHold> hold_bypass_routes(DynamicBypassTable& table,
                                               const std::vector<std::string>& addresses) {
    return std::make_shared<BypassHold>(table, table.acquire(addresses));
}

void delete_host_routes(TunNet& net, Ipv4 address) {
    delete_own_routes(net, address, 32);
}

std::size_t purge_host_routes(TunNet& net, const std::vector<std::string>& addresses) {
    const auto distinct = distinct_usable(addresses);
    for (const auto& a : distinct)
        delete_host_routes(net, a);
    return distinct.size();
}

void apply_urltest_bypass_routes(TunNet& net, const std::vector<std::string>& addresses) {
    // Must come before the loads below, which read the cache it refreshes.
    refresh_physical_route_cache(net.system, net.physical, "bypass_routes");

    std::uint32_t ifindex = net.physical.direct.load();
    std::optional<Ipv4> gateway = net.physical.gateway.load();
    std::string_view source = "cached";
    // If either value is missing, both are replaced from one live route, so an interface is never
    // paired with another route's gateway. A cached index 12 without a gateway and a live default
    // route on 15 give 15 and that route's next hop.
    if (ifindex == 0 || !gateway) {
        std::optional<platform::Ipv4Route> live;
        if (auto rows = net.system.ipv4_routes()) live = select_physical_default_route(*rows);
        // Also reached when the route table could not be read. The /32 routes are deleted rather
        // than left pointing at a gateway that may be gone.
        if (!live) {
            const auto n = purge_host_routes(net, addresses);
            TLOG_WARN(kTarget,
                      "URLTest bypass skipped: no physical default route; cleared {} stale /32 routes", n);
            return;
        }
        if (ifindex != 0) {
            TLOG_WARN(kTarget, "URLTest bypass using live default route; cached gateway unavailable");
            source = "live_default_no_cached_gateway";
        } else {
            source = "live_default_no_cached_ifidx";
        }
        ifindex = live->ifindex;
        gateway = next_hop_of(*live);
    }
    // A cached 0 was replaced above, so only a live route whose own index is 0 ends here. Existing
    // host routes are left as they are.
    if (ifindex == 0) {
        TLOG_WARN(kTarget, "URLTest bypass skipped: physical interface index is 0");
        return;
    }
    // Without a next hop there is no gateway to route the addresses through, so older host routes
    // to them are cleared instead of replaced.
    if (gateway->is_unspecified()) {
        const auto n = purge_host_routes(net, addresses);
        TLOG_WARN(
            kTarget,
            "URLTest bypass host routes skipped: physical gateway is 0.0.0.0 (ifidx={}, source={}); cleared "
            "{} stale /32 routes; relying on IP_UNICAST_IF",
            ifindex, source, n);
        return;
    }

    std::size_t added = 0;
    std::size_t failed = 0;
    for (const auto& address : distinct_usable(addresses)) {
        // A failure is counted and logged, and the loop goes on, so one bad address does not cost
        // the others their routes.
        if (auto done = replace_host_route(net, ifindex, address, 32, *gateway)) {
            ++added;
        } else {
            ++failed;
            TLOG_WARN(kTarget, "URLTest bypass {} failed: {}", address.to_string(), done.error().text);
        }
    }
    if (failed > 0)
        TLOG_WARN(kTarget, "URLTest bypass routes: added={} failed={} via {} ifidx={} source={}", added,
                  failed, gateway->to_string(), ifindex, source);
}

BypassRouteOps bypass_route_ops(TunNet net) {
    // Each op captures its own copy of net, so the caller's TunNet object may go away. The lambdas
    // are mutable because the route functions take a non-const TunNet.
    return {[net](const std::vector<std::string>& addresses) mutable {
                apply_urltest_bypass_routes(net, addresses);
            },
            [net](Ipv4 address) mutable { delete_host_routes(net, address); }};
}

}  // namespace tessel::engine::tun
