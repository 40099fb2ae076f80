/*
 * Takes one accepted connection from its NAT port to a routing decision, then hands it to the path
 * that carries it. The peer's port finds the flow in the NAT table; its destination becomes a
 * target, by name where the fake-IP pool knows one, and a sniff of the client's first bytes may
 * replace that target. The current router's answer then picks tun_tcp_direct, tun_tcp_proxy or a
 * plain end. Bytes read while sniffing travel along as `peeked`, since the remote has yet to
 * receive them. tun_tcp_conn_task wraps all this and gives back the connection permit.
 */
#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/socket_base.hpp>

#include "engine/route_query.hpp"
#include "engine/router.hpp"
#include "net/target.hpp"
#include "runtime/log.hpp"
#include "tessel/tun/internal.hpp"
#include "tessel/tun/paths.hpp"
#include "tessel/tun/system_tcp.hpp"

namespace tessel::tun {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using engine::tun::NatTable;
using engine::tun::NatTableLock;

namespace {

// The connection's hold on its NAT entry: an attached entry is never swept, however long the
// connection stays silent.
class NatHold {
  public:
    // Takes over an attach that has already been made: neither the table nor its lock is touched
    // here, so this can run while the caller has the lock.
    NatHold(std::shared_ptr<NatTable> table, std::uint16_t port) : table_(std::move(table)), port_(port) {}
    // Takes the table's mutex itself. In handle_tun_tcp it runs when the coroutine ends, long
    // after the block that attached has let go of that lock.
    ~NatHold() {
        NatTableLock lock(table_->mutex());
        table_->detach(port_);
    }
    // One attach is paired with one detach; a copy would detach the same port a second time.
    NatHold(const NatHold&) = delete;
    NatHold& operator=(const NatHold&) = delete;

  private:
    // Shared ownership, so there is still a table to detach from when the connection outlasts the
    // engine's own reference.
    std::shared_ptr<NatTable> table_;
    std::uint16_t port_;
};

// Closes so that the client sees a reset, not an orderly end.
void reset(tcp::socket& socket) {
    boost::system::error_code ignored;
    // Must come before close(): lingering for zero seconds is what turns the close into a reset
    // and discards unsent data. Errors are ignored because the socket is given up either way.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

bool is_fake(const engine::Ipv4& address) {
    const auto b = address.to_bytes();
    return b[0] == 198 && b[1] == 18;
}

std::optional<engine::Ipv4> peer_ipv4(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return std::nullopt;
}

}  // namespace

// Asks whichever router is current at the call, so the answer can differ between two connections.
engine::tun::SniffGate sniff_port_gate(const engine::RouterSlot& routers, std::uint16_t port) {
    return engine::tun::sniff_port_gate(port, engine::current_router(routers)->geo().geoip_loaded());
}

std::uint64_t next_tun_connection_id() {
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough: the numbers must only be distinct, and no other data is published
    // through them.
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Until the switch moves `client` into a path, each co_return here destroys the socket and so
// closes it; reset() is called first where the client should see a reset instead.
asio::awaitable<Status> handle_tun_tcp(tcp::socket client, TunDialFn dial_fn, SharedSystemTcp system_tcp,
                                       SharedSemaphore proxy_sem, SharedSemaphore dial_sem) {
    const std::uint64_t id = next_tun_connection_id();
    const auto started = Clock::now();
    // A reference into the shared SystemTcp. The by-value `system_tcp` in this coroutine's frame
    // keeps it valid, also for the paths that receive `env` by reference and are awaited here.
    const TunTcpEnv& env = system_tcp->env;

    boost::system::error_code ec;
    const tcp::endpoint peer = client.remote_endpoint(ec);
    if (ec) co_return fail(IoError::from_error_code(ec));
    const std::uint16_t nat_port = peer.port();
    // Only the pump's rewritten flows come from the peer address; anything else that reached
    // the listener has no NAT entry of its own, whatever its port.
    if (const auto from = peer_ipv4(peer.address()); !from || *from != system_tcp->peer_ip) {
        TLOG_DEBUG(kSystemTcpLog, "[WinTunTCP] reset id={} peer={}:{} reason=not_nat_peer", id,
                   peer.address().to_string(), nat_port);
        reset(client);
        co_return fail(ErrorKind::PermissionDenied, "not the NAT peer");
    }

    // Declared outside the lock's block so that the entry stays attached through the sniff, the
    // dial and the whole relay.
    std::optional<NatHold> hold;
    engine::tun::FlowKey flow;
    std::optional<std::string> name;
    {
        NatTableLock lock(system_tcp->nat->mutex());
        // The attach, the copy of the flow and the name lookup share one lock, so the sweeper,
        // which takes the same mutex, cannot run between them.
        if (auto entry = system_tcp->nat->attach(nat_port)) {
            hold.emplace(system_tcp->nat, nat_port);
            flow = entry->flow;
            // Lock order: the NAT table, then the fake-IP pool.
            name = engine::fakeip_lookup(env.fakeips, flow.dst_ip);
        }
    }
    if (!hold) co_return fail(ErrorKind::NotFound, "NAT miss");

    const engine::Ipv4 dst_ip = flow.dst_ip;
    const std::uint16_t dst_port = flow.dst_port;
    const std::string dst = fmt::format("{}:{}", dst_ip.to_string(), dst_port);
    const net::Target target = name ? net::Target::named(*name, dst_port) : net::Target::of(dst_ip, dst_port);
    // Decided by the address range, not by whether a name was found; the two together expose a
    // fake address that has lost its name.
    const bool pure_ip = !is_fake(dst_ip);
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] begin id={} natPort={} dst={} target={} pureIp={}", id, nat_port,
              dst, target.text(), pure_ip);
    if (!pure_ip && !name) {
        // The name behind the fake address is gone: the address itself leads nowhere.
        TLOG_DEBUG(kSystemTcpLog, "[WinTunTCP] reset id={} target={} reason=fakeip_without_name", id,
                   target.text());
        reset(client);
        co_return fail(ErrorKind::NotFound, "fake address without a name");
    }

    net::Target final = target;
    Bytes peeked;
    bool name_known = false;
    const char* skip = nullptr;
    // The first reason that applies wins and is the only one counted: fake address, no geoip data,
    // other port, cached failure. `skip` stays null when none applies, and only then is the
    // client's data sniffed.
    if (!pure_ip) {
        skip = "fakeip";
        env.stats.sniff_skip_fakeip.fetch_add(1, std::memory_order_relaxed);
    } else if (const auto gate = sniff_port_gate(env.routers, dst_port); gate == engine::tun::SniffGate::NoGeoip) {
        skip = "gate";
        env.counters.sniff_skip_geoip.fetch_add(1, std::memory_order_relaxed);
    } else if (gate == engine::tun::SniffGate::OtherPort) {
        skip = "gate";
        env.counters.sniff_skip_port.fetch_add(1, std::memory_order_relaxed);
    } else if (engine::sniff_skip_cached(env.sniff_failures, dst_ip, dst_port)) {
        skip = "gate";
        env.sniff_counters.sniff_skip_cache.fetch_add(1, std::memory_order_relaxed);
    }
    if (skip) {
        // A skipped connection has a known name only behind a fake address; those without one were
        // reset above.
        name_known = !pure_ip;
        TLOG_INFO(kSystemTcpLog, "[WinTunTCP] sniff_skip id={} target={} reason={} final={} domainKnown={}",
                  id, target.text(), skip, final.text(), name_known);
    } else {
        const auto sniff_start = Clock::now();
        auto sniffing =
            engine::sniff_target(client, target, env.limits.sniff, env.sniff_failures, env.sniff_counters);
        engine::SniffResult sniffed = co_await std::move(sniffing);
        // The connection keeps its own port under a sniffed name.
        if (sniffed.name) final = net::Target::named(std::move(*sniffed.name), dst_port);
        peeked = std::move(sniffed.peeked);
        name_known = sniffed.sniffed;
        TLOG_INFO(kSystemTcpLog, "[WinTunTCP] sniff id={} target={} final={} ok={} peeked={} elapsedMs={}",
                  id, target.text(), final.text(), name_known, peeked.size(), ms_since(sniff_start));
    }

    engine::RouteQuery query;
    if (const std::string* host = final.name(); name_known && host) {
        query.host = *host;
        query.source = pure_ip ? engine::RouteSource::Sniffed : engine::RouteSource::FakeIp;
    }
    if (!query.host) {
        // The cached name serves the route query alone. `final` is left as it is, so a flow
        // matched by this domain still connects to the address it asked for.
        if (auto cached = engine::dns_cache_reverse_lookup(env.dns_cache, dst_ip)) {
            query.host = std::move(*cached);
            query.source = engine::RouteSource::DnsCache;
        } else {
            query.source = engine::RouteSource::RawIp;
        }
    }
    // Done after both ways of finding a host, so fake, sniffed and cached names are normalized
    // alike.
    if (query.host) query.domain = engine::normalize_domain(*query.host);
    query.port = dst_port;
    query.address = dst_ip;
    query.network = engine::RouteNetwork::Tcp;

    // Outside the block because the log line and the switch need it after the router has been let
    // go.
    engine::RouteDecision decision;
    {
        // Held for this decision only: a profile applied meanwhile serves later connections.
        const auto router = engine::current_router(env.routers);
        decision = engine::route(*router, query);
        engine::record_route(*router, query, decision, env.route_counters);
    }
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] route id={} final={} source={} action={} rule={} peeked={}", id,
              final.text(), engine::route_source_name(query.source), engine::route_action_name(decision.action),
              decision.rule, peeked.size());

    switch (decision.action) {
    case engine::RouteAction::Direct: {
        // The path is awaited inside this coroutine, which keeps the NAT hold and `env` alive
        // until its relay has ended.
        auto direct = tun_tcp_direct(id, std::move(final), std::move(peeked), std::move(client), env);
        co_return co_await std::move(direct);
    }
    // A rejection counts as a completed connection, not an error: the Status is success, and
    // `client` is closed as the coroutine ends.
    case engine::RouteAction::Reject:
        TLOG_DEBUG(kSystemTcpLog, "[Route] reject tcp {}", final.text());
        co_return Status{};
    // Every action other than Direct and Reject goes through the tunnel.
    default: {
        auto proxy = tun_tcp_proxy(id, started, std::move(final), std::move(peeked), std::move(client),
                                   std::move(dial_fn), std::move(proxy_sem), std::move(dial_sem), env);
        co_return co_await std::move(proxy);
    }
    }
}

asio::awaitable<void> tun_tcp_conn_task(tcp::socket client, SharedSemaphore conn_sem, runtime::Permit permit,
                                        TunDialFn dial_fn, SharedSystemTcp system_tcp, SharedSemaphore proxy_sem,
                                        SharedSemaphore dial_sem) {
    // Members go in reverse order: the permit returns before the semaphore can go.
    struct Held {
        SharedSemaphore sem;
        runtime::Permit permit;
    } held{std::move(conn_sem), std::move(permit)};
    auto handled = handle_tun_tcp(std::move(client), std::move(dial_fn), std::move(system_tcp),
                                  std::move(proxy_sem), std::move(dial_sem));
    // Dropped unlogged: every step has logged where it happened.
    [[maybe_unused]] const Status ignored = co_await std::move(handled);
    // Reached on the normal end only; if the task is destroyed while waiting, Held's destructor
    // gives the permit back.
    held.permit.release();
}

}  // namespace tessel::tun
