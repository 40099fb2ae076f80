#pragma once
// The asynchronous runtime: a fixed number of workers, each running an io_context of its own,
// plus the process-wide blocking pool for calls that block (resolver, DNS workers, waits).
// One shared io_context woke another worker for nearly every completion; with a context per
// worker, a connection's reads, writes and timers stay on the thread that runs it.

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/event.hpp"

namespace tessel::runtime {

class Runtime {
public:
    explicit Runtime(unsigned workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's context (for objects that need a context and no particular worker).
    boost::asio::io_context& io();
    // An executor of the next worker in turn: work spawned on it spreads over the workers.
    boost::asio::any_io_executor executor() { return next_io().get_executor(); }
    // The next worker's context, in turn.
    boost::asio::io_context& next_io();
    // Every worker's context, in order.
    std::vector<boost::asio::io_context*> worker_contexts();

    // Runs `body` (an awaitable, or a callable returning one, kept alive while it runs) on the
    // workers and blocks the calling thread until it completes.
    template <class Body>
    auto block_on(Body body) {
        // Each coroutine tree runs on a strand of its own: awaitable operators and cancellation
        // signals are not safe across the threads of a bare multi-threaded io_context.
        auto fut = boost::asio::co_spawn(boost::asio::make_strand(next_io()), std::move(body), boost::asio::use_future);
        return fut.get();
    }

    // Stops the workers: every task still running is abandoned where it stands.
    void shutdown();

private:
    class WorkerContext;
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<WorkerContext>> contexts_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> next_{0};
};

// The context for new work that arrives on `current` (an accepted connection, say): the next
// worker of the runtime that runs `current`, or `current` itself when no runtime runs it.
boost::asio::io_context& next_worker_context(boost::asio::io_context& current);
// The contexts of every worker of the runtime that runs `current`, or `current` alone.
std::vector<boost::asio::io_context*> worker_contexts(boost::asio::io_context& current);
// The io_context behind an executor of one (a strand's included).
boost::asio::io_context& io_context_of(const boost::asio::any_io_executor& ex);

// The blocking pool, created on first use and shared by the whole process.
boost::asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// The call runs to its end even when the caller stops waiting (cancellation only ends the wait).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F>;
    struct State {
        Event done;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };
    auto st = std::make_shared<State>();
    boost::asio::post(blocking_pool(), [st, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                st->value = true;
            } else {
                st->value.emplace(f());
            }
        } catch (...) {
            st->error = std::current_exception();
        }
        st->done.set();
    });
    co_await st->done.wait();
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

}  // namespace tessel::runtime
