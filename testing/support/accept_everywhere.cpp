/*
 * Gives each worker context its own acceptor on one shared listening socket and runs a coroutine
 * loop on it. Workers after the first get a duplicate of the descriptor, and the first takes over
 * the original. All loops share one const callback, which must tolerate simultaneous calls when
 * the contexts run on different threads.
 */
#include "support/accept_everywhere.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/socket_share.hpp"

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Parameters taken by value live in the coroutine frame, so the acceptor and callback last as long
// as the loop. `worker` is only a reference and must outlive it.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::io_context& worker,
                                  std::shared_ptr<const AcceptedFn> accepted) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(worker), tuple);
        // These two mean the acceptor was cancelled or closed, so retrying is pointless.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            // Other errors can persist, and retrying at once would spin the worker.
            asio::steady_timer pause(worker, std::chrono::milliseconds(50));
            (void)co_await pause.async_wait(tuple);
            continue;
        }
        (*accepted)(std::move(socket));
    }
}

}  // namespace

void accept_everywhere(tcp::acceptor listener, const std::vector<asio::io_context*>& workers, AcceptedFn accepted) {
    auto shared = std::make_shared<const AcceptedFn>(std::move(accepted));
    boost::system::error_code ec;
    // Read before the release below, after which the listener no longer has a socket to ask.
    const tcp protocol = listener.local_endpoint(ec).protocol();
    for (std::size_t i = 1; i < workers.size(); ++i) {
        const std::optional<int> copy = platform::duplicate_socket(listener.native_handle());
        // A worker without a handle just does not accept; the others still serve the socket.
        if (!copy) continue;
        tcp::acceptor handle(*workers[i]);
        handle.assign(protocol, *copy, ec);
        // A failed assign has not taken ownership, so the duplicate must be closed here.
        if (ec) {
            ::close(*copy);
            continue;
        }
        asio::co_spawn(*workers[i], accept_loop(std::move(handle), *workers[i], shared), asio::detached);
    }
    // The listener's own handle accepts on the first worker; it must belong to that worker's reactor.
    if (workers.empty()) return;
    tcp::acceptor first(*workers[0]);
    first.assign(protocol, listener.release(ec), ec);
    if (!ec) asio::co_spawn(*workers[0], accept_loop(std::move(first), *workers[0], shared), asio::detached);
}

}  // namespace testing_support
