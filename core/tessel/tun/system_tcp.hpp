#pragma once
// The connection side of TUN mode. The pump rewrites every TCP flow from the adapter so that
// the system's own stack connects it to the SystemTCP listener, from the peer address with the
// flow's NAT port as source port; the engine's accept loop spawns tun_tcp_conn_task for every
// connection it accepts there. The task recovers the flow's destination from the NAT table,
// sniffs and routes it, and connects it Direct, through the tunnel, or not at all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/direct.hpp"
#include "engine/dns_answer_cache.hpp"
#include "engine/fakeip.hpp"
#include "engine/router.hpp"
#include "engine/routing_profile.hpp"
#include "engine/sniff_failure_cache.hpp"
#include "engine/sniffer.hpp"
#include "engine/tun/nat_table.hpp"
#include "engine/tun/sniff_gate.hpp"
#include "ovra/interface_index.hpp"
#include "runtime/io_error.hpp"
#include "runtime/semaphore.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/relay/relay.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/tun/dial_fn.hpp"

namespace tessel::tun {

inline constexpr std::size_t kProxyPermits = 1024;
inline constexpr std::size_t kDialPermits = 16;

struct TunTcpLimits {
    std::chrono::milliseconds sniff{500};
    // The whole Direct connect: resolution and every attempt.
    std::chrono::milliseconds direct_connect{5000};
    // Each of the two tunnel dial attempts.
    std::chrono::milliseconds dial{10000};
    // A Direct relay ends after this long without a byte moved either way; a write its peer
    // does not take ends it after direct_write.
    std::chrono::milliseconds direct_idle{60000};
    std::chrono::milliseconds direct_write{600000};
    // Tunnel relays: the idle limits of the pressure levels of `proxy_sem`.
    RelayLimits relay{};
};

// What the connections consult. The roles pass the process's own objects; a test brings its own.
struct TunTcpEnv {
    const engine::RouterSlot& routers;
    engine::RouteCounters& route_counters;
    engine::SniffFailureCache& sniff_failures;
    engine::SniffCounters& sniff_counters;
    engine::FakeIpPool& fakeips;
    engine::DnsAnswerCache& dns_cache;
    ProxyCounters& counters;
    StatsCounters& stats;
    // The physical interface of Direct sockets.
    const ovra::InterfaceIndex& direct_ifindex;
    TunTcpLimits limits{};
};

// One engine run's SystemTCP side, shared by the pump, the accept loop and every connection.
struct SystemTcp {
    std::shared_ptr<engine::tun::NatTable> nat = std::make_shared<engine::tun::NatTable>();
    // The listener's address, and the address the pump rewrites flows to come from.
    boost::asio::ip::address_v4 tun_ip{{172, 19, 0, 1}};
    boost::asio::ip::address_v4 peer_ip{{172, 19, 0, 2}};
    std::uint16_t port = 0;
    TunTcpEnv env;
};

using SharedSystemTcp = std::shared_ptr<const SystemTcp>;
using SharedSemaphore = std::shared_ptr<runtime::AsyncSemaphore>;

// Whether a real destination's first bytes may be sniffed, by the loaded rule sets and its port.
engine::tun::SniffGate sniff_port_gate(const engine::RouterSlot& routers, std::uint16_t port);

// The number of the next accepted connection; the first is 1.
std::uint64_t next_tun_connection_id();

// The body of one accepted connection: handle_tun_tcp to its end, its error dropped (every step
// logs where it happens), then the permit goes back to `conn_sem`. The task keeps `conn_sem`
// alive: a connection still open when the engine's run ends is destroyed with the runtime,
// after the engine has let go of the semaphore.
boost::asio::awaitable<void> tun_tcp_conn_task(boost::asio::ip::tcp::socket client, SharedSemaphore conn_sem,
                                               runtime::Permit permit, TunDialFn dial_fn, SharedSystemTcp system_tcp,
                                               SharedSemaphore proxy_sem, SharedSemaphore dial_sem);

// A connection from anything but the peer address, or to a fake address whose name is gone, is
// reset: it is no flow of the pump's, or there is nothing meaningful to connect it to.
boost::asio::awaitable<Status> handle_tun_tcp(boost::asio::ip::tcp::socket client, TunDialFn dial_fn,
                                              SharedSystemTcp system_tcp, SharedSemaphore proxy_sem,
                                              SharedSemaphore dial_sem);

// Every `interval` (30 s by default) removes the table's idle unattached entries (NatTable::sweep). Ends at the first
// pass after the engine has let go of the table, or when aborted.
boost::asio::awaitable<void> sweep_nat_table(std::weak_ptr<engine::tun::NatTable> table,
                                             std::chrono::milliseconds interval = engine::tun::kNatSweepInterval);

}  // namespace tessel::tun
