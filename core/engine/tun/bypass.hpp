#pragma once
// Host routes that keep node servers and URL-test targets outside the tunnel. Several users
// can need the same address at once (a dialer or TUN egress generation for its node, a
// URL-test run for its targets), so the table counts leases per address and an address's /32
// routes go only when no lease holds it any more. Each lease has an id of its own and a
// release lowers only what that lease counted: a release that comes late, after a teardown
// emptied the table and a newer session leased the same address, cannot drop the newer
// session's count or route.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/ipv4.hpp"

namespace tessel::engine::tun {

struct TunNet;

struct BypassRouteOps {
    // Puts a /32 route through the physical gateway in place for each usable address.
    std::function<void(const std::vector<std::string>&)> apply;
    // Deletes the engine's /32 routes to the address.
    std::function<void(Ipv4)> remove;
};

// The addresses one acquire counted, in list order, repeats included, under the lease's id.
struct BypassLease {
    std::uint64_t id = 0;
    std::vector<Ipv4> addresses;
};

class DynamicBypassTable {
  public:
    // Per address, the count each live lease holds.
    using Holds = std::map<Ipv4, std::map<std::uint64_t, std::uint64_t>>;

    // The table's lock (lock_dynamic_bypass). A holder that leaves by an exception marks the
    // lock poisoned; every later taker logs that and carries on with the counts as they are.
    class Guard {
      public:
        Holds& holds() { return table_->holds_; }
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        friend class DynamicBypassTable;
        explicit Guard(DynamicBypassTable& table);
        DynamicBypassTable* table_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    explicit DynamicBypassTable(BypassRouteOps ops = {});
    DynamicBypassTable(const DynamicBypassTable&) = delete;
    DynamicBypassTable& operator=(const DynamicBypassTable&) = delete;

    void set_ops(BypassRouteOps ops);
    Guard lock();

    // Routes the addresses without counting them.
    void apply_routes(const std::vector<std::string>& addresses);

    // Counts every usable address (a repeated one twice) under a new lease id and routes all
    // of them afresh, so routes held by other leases move to the current gateway too.
    BypassLease acquire(const std::vector<std::string>& addresses);
    // Counts, under the lease's own id, each usable address the lease does not hold yet and
    // routes those afresh; gives the addresses it added.
    std::vector<Ipv4> extend(BypassLease& lease, const std::vector<std::string>& addresses);
    // Lowers what this lease counted and deletes the routes of the addresses no lease holds
    // any more. A second release of the same lease does nothing.
    void release(const BypassLease& lease);
    // Waits `delay`, then release.
    boost::asio::awaitable<void> release_task(BypassLease lease, std::chrono::seconds delay);

    // Empties the table and gives every address it held (the teardown deletes their routes).
    std::vector<Ipv4> take_all();

    std::uint64_t count(Ipv4 address) const;

  private:
    BypassRouteOps ops() const;

    mutable std::mutex mu_;
    bool poisoned_ = false;
    Holds holds_;
    std::uint64_t next_lease_ = 1;
    mutable std::mutex ops_mu_;
    BypassRouteOps ops_;
};

// The process's table; its ops are installed with the process's TUN system.
DynamicBypassTable& dynamic_bypass_table();

BypassLease acquire_bypass_routes(DynamicBypassTable& table, const std::vector<std::string>& addresses);
// Starts the release as a task of its own; an empty lease does nothing.
void release_bypass_routes(boost::asio::any_io_executor ex, DynamicBypassTable& table, BypassLease lease,
                           std::chrono::seconds delay);

// A lease released when its last holder lets go: what a dialer keeps for its node server.
class BypassHold {
  public:
    BypassHold(DynamicBypassTable& table, BypassLease lease) : table_(&table), lease_(std::move(lease)) {}
    ~BypassHold() { table_->release(lease_); }
    BypassHold(const BypassHold&) = delete;
    BypassHold& operator=(const BypassHold&) = delete;
    const BypassLease& lease() const { return lease_; }

  private:
    DynamicBypassTable* table_;
    BypassLease lease_;
};
std::shared_ptr<BypassHold> hold_bypass_routes(DynamicBypassTable& table,
                                               const std::vector<std::string>& addresses);

// The route side over a TunNet. Only the engine's own /32 routes are deleted.
void delete_host_routes(TunNet& net, Ipv4 address);
// Deletes the /32 routes of each distinct usable address; the count of addresses handled.
std::size_t purge_host_routes(TunNet& net, const std::vector<std::string>& addresses);
// Refreshes the physical route cache, then moves a /32 route for each usable address onto the
// physical interface and gateway; logs what could not be done. Never fails.
void apply_urltest_bypass_routes(TunNet& net, const std::vector<std::string>& addresses);
// The table's ops over `net`, whose parts must outlive the table's use of them.
BypassRouteOps bypass_route_ops(TunNet net);

}  // namespace tessel::engine::tun
