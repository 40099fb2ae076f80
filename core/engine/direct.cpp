/*
 * Opens TCP connections that leave through one given network interface. A target becomes a list of
 * IPv4 addresses, by lookup on the blocking pool when it is a name; a single address is connected
 * directly, and with more the first two are raced. Both ways create their sockets through the same
 * helper, which binds before it connects. The interface index is read once per call and passed
 * down as a plain number, so both attempts of a race use the same interface.
 */
#include "engine/direct.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "ovra/dialer.hpp"
#include "ovra/fallback_race.hpp"
#include "ovra/host_lookup.hpp"
#include "ovra/socket_connect.hpp"
#include "platform/protect_socket.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tessel::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Initialised at compile time, so other static initialisers can read it in whatever order they
// run.
constinit ovra::InterfaceIndex DIRECT_IFINDEX;

namespace {

constexpr const char* kDirectLog = "ovra_engine::direct";

// Runs on the blocking pool, away from the coroutine's executor, and turns a standard exception
// from the lookup into an error result that the coroutine can return like other failures.
Result<std::vector<tcp::endpoint>> lookup_task(const std::string& name, std::uint16_t port) {
    try {
        return ovra::lookup_name(name, port);
    } catch (const std::exception& e) {
        return fail(ovra::other_io_error(e));
    }
}

// A direct socket with its connect started; never connected unbound.
Result<tcp::socket> start_direct(const asio::any_io_executor& ex, const tcp::endpoint& address,
                                 std::uint32_t index) {
    auto fd = ovra::open_tcp4_socket();
    if (!fd) return fail(std::move(fd.error()));
    // Binding has to come before start_connect, since the route is chosen when the connect starts.
    // If the bind fails the attempt ends here rather than going out by the default route.
    if (auto bound = platform::bind_to_interface(fd->get(), index); !bound) {
        TLOG_WARN(kDirectLog, "[Direct] IP_UNICAST_IF failed: {}", bound.error().text);
        return fail(std::move(bound.error()));
    }
    return ovra::start_connect(std::move(*fd), address, ex);
}

void log_connected(const tcp::endpoint& address, std::uint32_t index) {
    TLOG_DEBUG(kDirectLog, "[Direct] connected to {} via if#{}", ovra::socket_addr_text(address), index);
}

IoError no_ipv4(const net::Target& target) {
    return {ErrorKind::NotFound, fmt::format("DNS resolve failed for {} (no IPv4)", target.text())};
}

asio::awaitable<Result<tcp::socket>> connect_host(std::uint32_t index, net::Target target,
                                                  std::chrono::milliseconds fallback_delay) {
    // direct_connect does not test for 0 itself, so the index is refused here before either way of
    // connecting.
    if (index == 0)
        co_return fail(ErrorKind::NotFound, "no physical interface index set, cannot direct connect");
    if (target.ipv6()) co_return fail(no_ipv4(target));

    std::vector<tcp::endpoint> addresses;
    if (const auto* v4 = target.ipv4()) {
        addresses.emplace_back(*v4, target.port());
    } else {
        // Named before the await: GCC 12 mishandles temporaries inside co_await expressions.
        auto job = [name = *target.name(), port = target.port()] { return lookup_task(name, port); };
        auto wait = runtime::spawn_blocking(std::move(job));
        auto resolved = co_await std::move(wait);
        if (!resolved) co_return fail(std::move(resolved.error()));
        addresses = ovra::first_ipv4(*resolved, ovra::kMaxAddresses);
    }
    if (addresses.empty()) co_return fail(no_ipv4(target));
    // A lone address needs no race, and its error is passed on as it stands, without the wording
    // of direct_connect_error.
    if (addresses.size() == 1) {
        auto single = direct_connect(addresses[0], index);
        co_return co_await std::move(single);
    }

    auto ex = co_await asio::this_coro::executor;
    // Captures the executor and index by value, so the callback does not depend on this frame's
    // variables when the race starts an attempt.
    ovra::StartAttempt start = [ex, index](const tcp::endpoint& address) {
        return start_direct(ex, address, index);
    };
    auto race = ovra::race_with_fallback(std::move(start), addresses[0], addresses[1], fallback_delay);
    auto raced = co_await std::move(race);
    if (raced) {
        log_connected(raced->address, index);
        co_return std::move(raced->socket);
    }
    co_return fail(direct_connect_error(target.text(), std::move(raced.error().primary),
                                        std::move(raced.error().fallback)));
}

}  // namespace

asio::awaitable<Result<tcp::socket>> direct_connect(tcp::endpoint address, std::uint32_t index) {
    auto started = start_direct(co_await asio::this_coro::executor, address, index);
    if (!started) co_return fail(std::move(started.error()));
    auto finish = ovra::finish_connect(std::move(*started));
    auto connected = co_await std::move(finish);
    if (connected) log_connected(address, index);
    co_return std::move(connected);
}

// Takes its kind from the primary alone, while the text keeps both causes. With target "t" and the
// texts "refused" and "timed out" it reads "direct connect t failed: primary=refused,
// fallback=timed out".
IoError direct_connect_error(std::string_view target, IoError primary, IoError fallback) {
    return {primary.kind, fmt::format("direct connect {} failed: primary={}, fallback={}", target,
                                      primary.text, fallback.text)};
}

asio::awaitable<Result<tcp::socket>> direct_connect_host(net::Target target) {
    return direct_connect_host(std::move(target), DIRECT_IFINDEX);
}

// Not a coroutine itself: the index is loaded during this call, while the body of connect_host
// first runs when awaited. So ifindex need not outlive the call, and a later change of the index
// does not reach this connection.
asio::awaitable<Result<tcp::socket>> direct_connect_host(net::Target target,
                                                         const ovra::InterfaceIndex& ifindex,
                                                         std::chrono::milliseconds fallback_delay) {
    // One read of the index serves every socket of this call.
    return connect_host(ifindex.load(), std::move(target), fallback_delay);
}

}  // namespace tessel::engine
