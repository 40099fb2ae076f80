/*
 * Dials a target through the slot's current dialer while holding a permit, and dials again only if
 * the pool was closed under the first attempt and the slot now holds another dialer. timed_dial
 * gives an empty optional on timeout and otherwise the dial's own result, so proxy_dial checks the
 * two layers in turn. Each failed attempt is recorded in the counters before the call goes on or
 * returns.
 */
#include "tessel/dial/proxy_dial.hpp"

#include "runtime/timeout.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace tessel {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<Result<DialResult>>> timed_dial(SharedDialer dialer, net::Target target,
                                                              ByteView initial,
                                                              std::chrono::milliseconds limit) {
    auto dial = dial_target(std::move(dialer), std::move(target), initial);
    auto timed = runtime::with_timeout(std::move(dial), limit);
    co_return co_await std::move(timed);
}

void count_success(ProxyCounters& counters) {
    counters.route_proxy.fetch_add(1, std::memory_order_relaxed);
    counters.tcp_fwd.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

asio::awaitable<Result<DialResult>> proxy_dial(std::shared_ptr<DialerSlot> slot, net::Target target,
                                               ByteView initial,
                                               std::shared_ptr<runtime::AsyncSemaphore> dial_sem,
                                               ProxyCounters& counters, std::chrono::milliseconds limit) {
    // Held across both attempts.
    runtime::Permit permit = co_await dial_sem->acquire();

    const SharedDialer first = co_await slot->current();
    // The target is copied here because a retry needs it again.
    auto attempt = timed_dial(first, target, initial, limit);
    std::optional<Result<DialResult>> dialed = co_await std::move(attempt);
    // A timeout ends the call without a retry. The limit covers one attempt and not the wait for
    // the permit, so with 10 s a first dial that fails late and a retry can together take almost
    // 20 s.
    if (!dialed) {
        counters.record_dial_error("dial timeout");
        co_return fail(ErrorKind::TimedOut, "dial timeout 10s");
    }
    if (*dialed) {
        count_success(counters);
        co_return std::move(**dialed);
    }
    IoError error = std::move(dialed->error());
    // Only a closed pool leads on to the retry; any other failure ends here as connection refused,
    // with its text kept.
    if (dial_failure(error) != DialFailure::PoolClosed) {
        counters.record_dial_error(error.text);
        co_return fail(ErrorKind::ConnectionRefused, std::move(error.text));
    }
    counters.record_pool_closed(error.text);

    // A switch closed the pool under the dial: one more try, on the node that replaced it.
    const SharedDialer second = co_await slot->current();
    // The same dialer means no switch took place, and a second dial would meet the same closed
    // pool. The error goes back with its own kind.
    if (second == first) co_return fail(std::move(error));
    auto retry = timed_dial(second, target, initial, limit);
    dialed = co_await std::move(retry);
    if (!dialed) {
        counters.record_dial_error("dial retry timeout");
        co_return fail(ErrorKind::TimedOut, "dial retry timeout 10s");
    }
    if (*dialed) {
        count_success(counters);
        co_return std::move(**dialed);
    }
    error = std::move(dialed->error());
    if (dial_failure(error) == DialFailure::PoolClosed) {
        counters.record_pool_closed(error.text);
        co_return fail(std::move(error));
    }
    counters.record_dial_error(error.text);
    co_return fail(ErrorKind::ConnectionRefused, std::move(error.text));
}

}  // namespace tessel
