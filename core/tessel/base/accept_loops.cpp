#include "tessel/base/accept_loops.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra/socket_connect.hpp"
#include "platform/socket_share.hpp"
#include "runtime/runtime.hpp"

namespace tessel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAcceptTuple = asio::as_tuple(asio::use_awaitable);
// Accepts in a row before a worker lets its other work run; the rest of a burst goes to
// whichever worker is free first.
constexpr int kAcceptBurst = 16;
constexpr auto kPassPause = std::chrono::milliseconds(50);

// What the loops and the listener share. The listener sleeps on `wake`; it, `failure` and
// `closed` are touched on the listener's own executor only, where the loops post. A timer's
// wait, unlike an event's, is dropped with its context, so a listener still running when the
// runtime goes leaves nothing behind.
struct AcceptShared {
    AcceptShared(const asio::any_io_executor& ex, std::size_t loops)
        : listener_ex(ex), wake(ex, asio::steady_timer::time_point::max()), running(loops) {}
    asio::any_io_executor listener_ex;
    asio::steady_timer wake;
    std::atomic<std::size_t> running;
    // The first error that ended a loop.
    boost::system::error_code failure;
    bool closed = false;
};

void loop_failed(const std::shared_ptr<AcceptShared>& shared, const boost::system::error_code& ec) {
    asio::post(shared->listener_ex, [shared, ec] {
        if (!shared->failure) shared->failure = ec;
        shared->wake.cancel();
    });
}

void loop_ended(const std::shared_ptr<AcceptShared>& shared) {
    if (shared->running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    asio::post(shared->listener_ex, [shared] {
        shared->closed = true;
        shared->wake.cancel();
    });
}

// One worker's loop; everything but `strand` is touched on that strand only.
//
// A loop is stopped by cancelling the wait it is in, not through a cancellation slot bound to
// the loop: a stop mostly follows an accept error, often with the last descriptor of the process
// gone, and every call of a slot's handler (its end included) is a virtual call that the
// sanitized build checks, the first time, with a pipe of its own. Only a wait for a permit has a
// slot, bound for that wait alone.
struct AcceptLoop {
    explicit AcceptLoop(asio::io_context& ctx) : strand(asio::make_strand(ctx)), pause(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer pause;
    asio::cancellation_signal permit_stop;
    bool stopping = false;
    bool ended = false;
    // Which wait the loop is in, if any.
    tcp::acceptor* waiting = nullptr;
    bool pausing = false;
    bool waiting_for_permit = false;
};

void stop_loop(AcceptLoop& loop) {
    loop.stopping = true;
    if (loop.ended) return;
    boost::system::error_code ignored;
    if (loop.waiting) loop.waiting->cancel(ignored);
    if (loop.pausing) loop.pause.cancel();
    if (loop.waiting_for_permit) loop.permit_stop.emit(asio::cancellation_type::terminal);
}

bool accept_would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<void> run_accept_loop(tcp::acceptor handle, asio::io_context& ctx,
                                      std::shared_ptr<runtime::AsyncSemaphore> permits,
                                      std::shared_ptr<const AcceptHooks> hooks,
                                      std::shared_ptr<AcceptShared> shared, std::shared_ptr<AcceptLoop> loop) {
    // Over as the frame goes, before its completion is posted: a stop in between finds it ended.
    struct Over {
        AcceptLoop& loop;
        ~Over() {
            loop.ended = true;
            loop.waiting = nullptr;
        }
    } over{*loop};
    // A local, so the handle is closed before the loop's end is reported.
    tcp::acceptor acceptor(std::move(handle));
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
    for (;;) {
        if (loop->stopping) co_return;
        // Readiness first, then the permit: a worker that waits holds none.
        loop->waiting = &acceptor;
        auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAcceptTuple);
        loop->waiting = nullptr;
        if (wec == asio::error::operation_aborted || loop->stopping) co_return;
        if (wec) {
            loop_failed(shared, wec);
            co_return;
        }
        for (int n = 0; n < kAcceptBurst; ++n) {
            runtime::Permit permit;
            if (auto free = permits->try_acquire()) {
                permit = std::move(*free);
            } else {
                if (hooks->pressed) hooks->pressed();
                loop->waiting_for_permit = true;
                auto [failed, taken] = co_await asio::co_spawn(
                    loop->strand, permits->acquire(),
                    asio::bind_cancellation_slot(loop->permit_stop.slot(), kAcceptTuple));
                loop->waiting_for_permit = false;
                if (failed || loop->stopping) co_return;
                permit = std::move(taken);
            }
            tcp::socket socket(asio::make_strand(ctx));
            tcp::endpoint peer;
            boost::system::error_code ec;
            // The address comes with the accept, not from a call of its own.
            acceptor.accept(socket, peer, ec);
            // Taken by another worker, or the backlog is empty.
            if (accept_would_block(ec)) break;
            if (ec && !hooks->passes(ec)) {
                loop_failed(shared, ec);
                co_return;
            }
            if (ec) {
                permit.release();
                loop->pause.expires_after(kPassPause);
                loop->pausing = true;
                (void)co_await loop->pause.async_wait(kAcceptTuple);
                loop->pausing = false;
                break;
            }
            hooks->accepted(std::move(socket), peer, std::move(permit));
        }
    }
}

}  // namespace

asio::awaitable<boost::system::error_code> accept_on_every_worker(
    tcp::acceptor listener, std::shared_ptr<runtime::AsyncSemaphore> permits, AcceptHooks hooks) {
    asio::io_context& home = runtime::io_context_of(listener.get_executor());
    boost::system::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    const tcp protocol = ec ? tcp::v4() : local.protocol();

    struct Handle {
        asio::io_context* ctx;
        tcp::acceptor acceptor;
    };
    std::vector<Handle> handles;
    for (asio::io_context* ctx : runtime::worker_contexts(home)) {
        if (ctx == &home) continue;
        // A worker without a handle of its own only leaves the work to the others.
        const std::optional<int> copy = platform::duplicate_socket(listener.native_handle());
        if (!copy) continue;
        ovra::SocketFd owned(*copy);
        tcp::acceptor acceptor(*ctx);
        acceptor.assign(protocol, owned.get(), ec);
        if (ec) continue;
        owned.release();
        handles.push_back({ctx, std::move(acceptor)});
    }
    handles.push_back({&home, std::move(listener)});

    auto shared = std::make_shared<AcceptShared>(co_await asio::this_coro::executor, handles.size());
    auto shared_hooks = std::make_shared<const AcceptHooks>(std::move(hooks));
    std::vector<std::shared_ptr<AcceptLoop>> loops;
    loops.reserve(handles.size());
    for (Handle& h : handles) {
        auto loop = loops.emplace_back(std::make_shared<AcceptLoop>(*h.ctx));
        asio::co_spawn(loop->strand,
                       run_accept_loop(std::move(h.acceptor), *h.ctx, permits, shared_hooks, shared, loop),
                       [shared](std::exception_ptr) { loop_ended(shared); });
    }

    bool cancelled = false;
    while (!shared->failure && !cancelled) {
        (void)co_await shared->wake.async_wait(kAcceptTuple);
        auto state = co_await asio::this_coro::cancellation_state;
        cancelled = state.cancelled() != asio::cancellation_type::none;
    }
    for (auto& loop : loops)
        asio::post(loop->strand, [loop] { stop_loop(*loop); });
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!shared->closed)
        (void)co_await shared->wake.async_wait(kAcceptTuple);
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (cancelled) co_return boost::system::error_code(asio::error::operation_aborted);
    co_return shared->failure;
}

}  // namespace tessel
