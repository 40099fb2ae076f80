/*
 * Opens TCP connections over IPv4, bound to a given interface when there is one.
 * resolve_and_connect takes a snapshot of the interface index, connect_target gets addresses from
 * a literal or from a lookup on the blocking pool, and connect_first_of connects to a single
 * address or races two. Both ways go through start_protected, which prepares the socket in a fixed
 * order: buffer, binding, connect. Expected failures travel as Result values up to the caller.
 */
#include "ovra/dialer.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "ovra/fallback_race.hpp"
#include "ovra/host_lookup.hpp"
#include "ovra/socket_connect.hpp"
#include "platform/protect_socket.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tessel::ovra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// constinit guarantees initialization at compile time, so code running during static
// initialization elsewhere cannot see it unconstructed.
constinit InterfaceIndex PROTECT_IFINDEX;

namespace {

constexpr const char* kDialerLog = "ovra_dialer::dialer";

// Index 0 becomes an empty binding, so start_protected skips the bind instead of asking for
// interface 0.
Binding binding_of(std::uint32_t index) {
    if (index == 0) return std::nullopt;
    return index;
}

IoError no_ipv4(std::string_view target) {
    return {ErrorKind::NotFound, fmt::format("resolve {} failed (no IPv4)", target)};
}

// The fault of a blocking-pool task becomes a value; cancelling the wait does not.
Result<std::vector<tcp::endpoint>> resolve_ipv4_task(const std::string& target) {
    try {
        return resolve_ipv4(target);
    } catch (const std::exception& e) {
        return fail(other_io_error(e));
    }
}

asio::awaitable<Result<tcp::socket>> connect_target(Binding binding, std::string target) {
    std::vector<tcp::endpoint> addresses;
    if (auto literal = parse_socket_addr(target)) {
        // An IPv6 literal gets the same NotFound error as a name that has no IPv4 address.
        if (!literal->address().is_v4()) co_return fail(no_ipv4(target));
        addresses.push_back(*literal);
    } else {
        // Named before the await: GCC 12 mishandles temporaries inside co_await expressions.
        auto job = [t = target] { return resolve_ipv4_task(t); };
        // The job carries its own copy of the target, so it does not depend on this coroutine's
        // frame, and the original is still there for the error texts below.
        auto wait = runtime::spawn_blocking(std::move(job));
        auto resolved = co_await std::move(wait);
        if (!resolved) co_return fail(std::move(resolved.error()));
        addresses = std::move(*resolved);
    }
    auto connect = connect_first_of(binding, std::move(target), std::move(addresses));
    co_return co_await std::move(connect);
}

// Asks for the send buffer and reports what the kernel gave; never fails the connect.
void ask_send_buffer(int fd, const tcp::endpoint& address) {
    if (auto set = platform::set_send_buffer(fd, kProtectSendBuffer); !set) {
        TLOG_WARN(kDialerLog, "[Protect/Win] SO_SNDBUF({}) failed for {}: {}", kProtectSendBuffer,
                  socket_addr_text(address), set.error().text);
        return;
    }
    // A successful set does not prove the size, as a kernel may grant a different one, so the
    // value is read back and a shortfall is logged.
    auto actual = platform::send_buffer_size(fd);
    if (!actual) {
        TLOG_WARN(kDialerLog, "[Protect/Win] SO_SNDBUF readback failed: {}", actual.error().text);
        return;
    }
    if (*actual >= kProtectSendBuffer)
        TLOG_DEBUG(kDialerLog, "[Protect/Win] SO_SNDBUF requested={} actual={} addr={}", kProtectSendBuffer,
                   *actual, socket_addr_text(address));
    else
        TLOG_WARN(kDialerLog, "[Protect/Win] SO_SNDBUF requested={} actual={} addr={}", kProtectSendBuffer,
                  *actual, socket_addr_text(address));
}

// One protected socket with its connect started: a 4 MiB send buffer asked for, then the
// binding, which must hold before the connect.
Result<tcp::socket> start_protected(const asio::any_io_executor& ex, Binding binding,
                                    const tcp::endpoint& address) {
    auto fd = open_tcp4_socket();
    if (!fd) return fail(std::move(fd.error()));
    ask_send_buffer(fd->get(), address);
    if (binding) {
        // Unlike a refused buffer size, a failed bind ends the attempt: an unbound socket would
        // follow the routing table, possibly into the TUN adapter.
        if (auto bound = platform::bind_to_interface(fd->get(), *binding); !bound) {
            TLOG_WARN(kDialerLog, "[Protect/Win] IP_UNICAST_IF({}) failed: {}", *binding, bound.error().text);
            return fail(std::move(bound.error()));
        }
    }
    return start_connect(std::move(*fd), address, ex);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> resolve_and_connect(std::string target) {
    return resolve_and_connect(std::move(target), PROTECT_IFINDEX);
}

// Deliberately a plain function, not a coroutine: its body runs at the call, whereas an Asio
// coroutine starts only when awaited. With co_await in here the index would be loaded later,
// through a reference that might no longer be valid.
asio::awaitable<Result<tcp::socket>> resolve_and_connect(std::string target, const InterfaceIndex& ifindex) {
    // The snapshot is taken here, before anything is resolved; a later change of the index
    // applies to the next call.
    return connect_target(binding_of(ifindex.load()), std::move(target));
}

Result<std::vector<tcp::endpoint>> resolve_ipv4(const std::string& target) {
    auto all = lookup_host(target);
    if (!all) return fail(std::move(all.error()));
    // A lookup can succeed and still yield no IPv4 address, hence the separate check for an empty
    // list.
    auto kept = first_ipv4(*all, kMaxAddresses);
    if (kept.empty()) return fail(no_ipv4(target));
    return kept;
}

asio::awaitable<Result<tcp::socket>> connect_first_of(Binding binding, std::string target,
                                                      std::vector<tcp::endpoint> addresses,
                                                      std::chrono::milliseconds fallback_delay) {
    if (addresses.empty()) co_return fail(no_ipv4(target));
    if (addresses.size() == 1) {
        auto single = connect_protected(binding, addresses[0]);
        co_return co_await std::move(single);
    }

    auto ex = co_await asio::this_coro::executor;
    // The executor and the binding are captured by value, so both attempts of the race use the
    // same interface even if the index changes meanwhile.
    StartAttempt start = [ex, binding](const tcp::endpoint& address) {
        return start_protected(ex, binding, address);
    };
    // Only the first two addresses take part; further ones in the list are ignored.
    auto race = race_with_fallback(std::move(start), addresses[0], addresses[1], fallback_delay);
    auto raced = co_await std::move(race);
    if (raced) co_return std::move(raced->socket);
    co_return fail(
        protected_connect_error(target, std::move(raced.error().primary), std::move(raced.error().fallback)));
}

asio::awaitable<Result<tcp::socket>> connect_protected(Binding binding, tcp::endpoint address) {
    // Socket setup and the start of the connect happen without suspending; the wait for the
    // outcome is left to finish_connect.
    auto started = start_protected(co_await asio::this_coro::executor, binding, address);
    if (!started) co_return fail(std::move(started.error()));
    auto finish = finish_connect(std::move(*started));
    co_return co_await std::move(finish);
}

// Callers that branch on the kind see the primary's alone; the fallback's error survives only in
// the text.
IoError protected_connect_error(std::string_view target, IoError primary, IoError fallback) {
    return {primary.kind, fmt::format("protected connect {} failed: primary={}, fallback={}", target,
                                      primary.text, fallback.text)};
}

IoError other_io_error(const std::exception& failure) {
    return IoError::other(failure.what());
}

}  // namespace tessel::ovra
