/*
 * Decides how a proxied target is handled and opens direct IPv4 connections. Target text becomes a
 * host and port, route_target refuses this process's own listeners before it asks the router, and
 * should_sniff_target picks the targets whose first bytes are worth reading. For a direct
 * connection, start_direct_ipv4 tries a literal address without waiting, while resolve_direct_ipv4
 * looks names up on the blocking pool and tries their addresses in turn. Refusals carry a cause,
 * which the two predicates near the end read, so that callers can tell them from ordinary connect
 * failures.
 */
#include "tessel/proxy/proxy_route.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "ovra/host_lookup.hpp"
#include "ovra/socket_connect.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/own_listeners.hpp"

namespace tessel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kOwnListenerText = "refused: leads to a listener of this process:";

constexpr std::array<std::uint16_t, 6> kSniffPorts = {80, 443, 8080, 8081, 8443, 8880};

// Port 0 stands for a port that is missing or not a number.
std::uint16_t listener_port(std::string_view s) {
    return net::parse_target_port(s).value_or(0);
}

Result<std::vector<tcp::endpoint>> guarded_lookup(const HostLookup& lookup, const std::string& name,
                                                  std::uint16_t port) {
    // The lookup is supplied from outside and may throw; its exception becomes an ordinary error,
    // so the coroutine that waits has one kind of failure to handle.
    try {
        return lookup(name, port);
    } catch (const std::exception& e) {
        return fail(ErrorKind::Other, e.what());
    }
}

// An IPv4 target needs no resolver, nor the trip to the blocking pool.
std::optional<tcp::endpoint> ipv4_endpoint(const net::Target& target) {
    const auto* address = target.ipv4();
    if (!address) return std::nullopt;
    return tcp::endpoint(*address, target.port());
}

// Each attempt opens a socket of its own, so a failed address leaves nothing behind for the next
// one.
asio::awaitable<Result<tcp::socket>> connect_one(tcp::endpoint address) {
    auto fd = ovra::open_tcp4_socket();
    if (!fd) co_return fail(std::move(fd.error()));
    auto started = ovra::start_connect(std::move(*fd), address, co_await asio::this_coro::executor);
    if (!started) co_return fail(std::move(started.error()));
    auto finish = ovra::finish_connect(std::move(*started));
    co_return co_await std::move(finish);
}

}  // namespace

HostPort split_host_port(std::string_view target) {
    const net::HostPortText split = net::split_host_port_text(target);
    // "example.com:443" gives port 443, while "example.com" gives port 0, as does a port text that
    // does not parse. The host is copied, so the result does not depend on the caller's text.
    return {std::string(split.host), split.port ? listener_port(*split.port) : std::uint16_t{0}};
}

net::Target proxy_target(std::string_view target) {
    const net::HostPortText split = net::split_host_port_text(target);
    // Unlike split_host_port, this keeps the reason why a port could not be read, missing or
    // malformed, within the target itself.
    if (!split.port) return net::Target::unread_port(std::string(split.host), net::PortFault::Missing);
    if (const auto port = net::parse_target_port(*split.port)) return net::Target::named(std::string(split.host), *port);
    return net::Target::unread_port(std::string(split.host), net::target_port_fault(*split.port));
}

engine::RouteQuery proxy_route_query(const net::Target& target) {
    engine::RouteQuery q;
    q.port = target.port();
    q.network = engine::RouteNetwork::Tcp;
    if (auto literal = target.address()) {
        q.address = *literal;
        q.source = engine::RouteSource::RawIp;
    } else {
        q.domain = engine::normalize_domain(*target.name());
        q.host = *target.name();
        q.address = asio::ip::address_v4::any();
        q.source = engine::RouteSource::DomainOnly;
    }
    return q;
}

// The checks run in order and the first that fails decides, so a skipped target raises exactly one
// counter.
bool should_sniff_target(const ProxyEnv& env, const net::Target& target) {
    const auto* address = target.ipv4();
    // An IPv6 literal has no IPv4 address either, so it is counted with the names here.
    if (!address) {
        env.counters.sniff_skip_domain.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (!engine::current_router(env.routers)->geo().geoip_loaded()) {
        env.counters.sniff_skip_geoip.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Port 443 passes; port 22 is counted as a port skip and is not sniffed.
    if (std::find(kSniffPorts.begin(), kSniffPorts.end(), target.port()) == kSniffPorts.end()) {
        env.counters.sniff_skip_port.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (!address->is_unspecified() && engine::sniff_skip_cached(env.sniff_failures, *address, target.port())) {
        env.sniff_counters.sniff_skip_cache.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

engine::RouteAction route_target(const ProxyEnv& env, const net::Target& target) {
    // This comes before the router, so no rule can let the proxy dial itself. Such a rejection is
    // not recorded in the route counters.
    if (is_own_target(env.own, target)) {
        TLOG_DEBUG(kProxyLog, "[Proxy-Route] {} is a listener of this process", target.text());
        return engine::RouteAction::Reject;
    }
    const engine::RouteQuery query = proxy_route_query(target);
    // Fetched once, so that the router that makes the decision is also the one it is recorded
    // against.
    const auto router = engine::current_router(env.routers);
    const engine::RouteDecision decision = engine::route(*router, query);
    engine::record_route(*router, query, decision, env.route_counters);
    return decision.action;
}

asio::awaitable<Result<tcp::socket>> resolve_direct_ipv4(const ProxyEnv& env, net::Target target,
                                                         std::string written) {
    // The NoIpv4 cause makes try_direct mark the target as refused, which keeps it out of the
    // tunnel.
    if (target.ipv6())
        co_return fail(ErrorKind::Unsupported, "IPv6 disabled: target is IPv6", ErrorCause::NoIpv4);
    // Port 0 is how the listeners pass a port they could not read: nothing to connect to.
    if (target.port() == 0) co_return fail(ErrorKind::InvalidInput, "invalid port value");

    const std::string text = target.text();
    Result<std::vector<tcp::endpoint>> resolved;
    if (auto endpoint = ipv4_endpoint(target)) {
        resolved = std::vector<tcp::endpoint>{*endpoint};
    } else {
        // The job owns copies of all it needs, so it refers to nothing in `env` or this frame
        // while it runs on another thread, even if the wait for it is given up.
        auto job = [lookup = env.lookup, name = *target.name(), port = target.port()] {
            return guarded_lookup(lookup, name, port);
        };
        auto wait = runtime::spawn_blocking(std::move(job));
        resolved = co_await std::move(wait);
    }
    if (!resolved) co_return fail(std::move(resolved.error()));

    std::vector<tcp::endpoint> addresses;
    bool own = false;
    // IPv6 results are dropped and the resolver's order is kept. Own listeners are dropped too but
    // remembered, because they change the error below.
    for (const auto& a : *resolved) {
        if (!a.address().is_v4()) continue;
        // A name (or a numeric form only the resolver reads) that leads back to a listener of ours.
        if (is_own_endpoint(env.own, a)) {
            own = true;
            continue;
        }
        addresses.push_back(a);
    }
    // One own endpoint does not condemn a name: if it also has another IPv4 address, that one is
    // tried. Only when nothing else is left is the target refused as our own.
    if (addresses.empty() && own)
        co_return fail(ErrorKind::PermissionDenied, fmt::format("{} {}", kOwnListenerText, text),
                       ErrorCause::OwnListener);
    if (addresses.empty())
        co_return fail(ErrorKind::Unsupported,
                       fmt::format("IPv6 disabled: no IPv4 address for {}", written.empty() ? text : written),
                       ErrorCause::NoIpv4);

    IoError last;
    // The list is not empty here, so `last` is set whenever the loop runs out. Addresses are tried
    // one after another; if three fail, the third one's error is reported.
    for (const auto& address : addresses) {
        auto attempt = connect_one(address);
        auto connected = co_await std::move(attempt);
        if (connected) co_return std::move(*connected);
        last = std::move(connected.error());
    }
    co_return fail(std::move(last));
}

// An empty result means "take the resolving path", not that the target is bad. A failure to open
// the socket or start the connect also ends so, and resolve_direct_ipv4 then tries afresh and
// reports the error.
std::optional<DirectStart> start_direct_ipv4(const net::Target& target, const asio::any_io_executor& ex) {
    const auto endpoint = ipv4_endpoint(target);
    if (!endpoint || endpoint->port() == 0) return std::nullopt;
    auto fd = ovra::open_tcp4_socket();
    if (!fd) return std::nullopt;
    auto started = ovra::start_connect(std::move(*fd), *endpoint, ex);
    if (!started) return std::nullopt;
    // A zero timeout makes this a look without a wait. Any result but 1, an error of poll itself
    // included, leaves the connect pending for finish_connect to settle. Readiness alone does not
    // mean success, since a failed connect also makes the socket ready; hence the outcome check.
    pollfd p{started->native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return DirectStart{std::move(*started), false, std::nullopt};
    // The outcome can be read once only: it is taken here, whichever it is.
    Status outcome = ovra::connect_outcome(*started);
    if (!outcome) return DirectStart{std::move(*started), false, std::move(outcome.error())};
    return DirectStart{std::move(*started), true, std::nullopt};
}

bool is_ipv6_disabled_error(const IoError& e) {
    // Goes by the cause and not the text, so the messages can be reworded without changing what is
    // refused.
    return e.cause == ErrorCause::NoIpv4;
}

bool is_own_listener_error(const IoError& e) {
    return e.cause == ErrorCause::OwnListener;
}


Result<std::vector<tcp::endpoint>> system_host_lookup(const std::string& name, std::uint16_t port) {
    return ovra::lookup_name(name, port);
}

}  // namespace tessel::proxy
