#pragma once
// The asynchronous runtime: one multi-threaded io_context run by a fixed number of workers,
// plus the process-wide blocking pool for calls that block (resolver, DNS workers, waits).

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

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `body` (an awaitable, or a callable returning one, kept alive while it runs) on the
    // workers and blocks the calling thread until it completes.
    template <class Body>
    auto block_on(Body body) {
        // Each coroutine tree runs on a strand of its own: awaitable operators and cancellation
        // signals are not safe across the threads of a bare multi-threaded io_context.
        auto fut = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body), boost::asio::use_future);
        return fut.get();
    }

    // Stops the workers: every task still running is abandoned where it stands.
    void shutdown();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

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
