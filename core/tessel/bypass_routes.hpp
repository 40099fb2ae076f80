#pragma once
// Host routes that keep node servers and URL-test targets outside the tunnel. Several users
// can need the same address at once (a TUN egress generation for its node, a URL-test run for
// its targets), so the table counts leases per address and an address's /32 routes go only
// when its last lease is released. Changing the routes themselves is the TUN engine's: it
// installs the two route operations; until it does they do nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/ipv4.hpp"

namespace tessel {

struct BypassRouteOps {
    // Puts a /32 route through the physical gateway in place for each usable address.
    std::function<void(const std::vector<std::string>&)> apply;
    // Deletes every /32 route to the address.
    std::function<void(engine::Ipv4)> remove;
};

// The addresses one acquire counted, in list order, repeats included.
struct BypassLease {
    std::vector<engine::Ipv4> addresses;
};

class DynamicBypassTable {
  public:
    explicit DynamicBypassTable(BypassRouteOps ops = {});
    DynamicBypassTable(const DynamicBypassTable&) = delete;
    DynamicBypassTable& operator=(const DynamicBypassTable&) = delete;

    void set_ops(BypassRouteOps ops);

    // The uncounted apply (the node server of a TUN-mode dialer build).
    void apply_routes(const std::vector<std::string>& addresses);

    // Counts every usable address (a repeated one twice) and routes all of them afresh, so
    // routes held by other leases move to the current gateway too.
    BypassLease acquire(const std::vector<std::string>& addresses);

    // Waits `delay`, then lowers the lease's counts and deletes the routes of the addresses
    // that no lease holds any more.
    boost::asio::awaitable<void> release_task(BypassLease lease, std::chrono::seconds delay);

    // Empties the table and gives every address it held (the TUN teardown deletes their routes).
    std::vector<engine::Ipv4> take_all();

    std::uint64_t count(engine::Ipv4 address) const;

  private:
    BypassRouteOps ops() const;

    mutable std::mutex mu_;
    std::map<engine::Ipv4, std::uint64_t> counts_;
    BypassRouteOps ops_;
};

DynamicBypassTable& dynamic_bypass_table();

BypassLease acquire_bypass_routes(DynamicBypassTable& table, const std::vector<std::string>& addresses);
// Starts the release as a task of its own; an empty lease does nothing.
void release_bypass_routes_after(boost::asio::any_io_executor ex, DynamicBypassTable& table,
                                 BypassLease lease, std::chrono::seconds delay);
void apply_urltest_bypass_routes(DynamicBypassTable& table, const std::vector<std::string>& addresses);

}  // namespace tessel
