#pragma once
// An abortable, joinable task: a coroutine spawned on its own strand. abort() requests
// terminal cancellation (the coroutine ends at its next suspension point); join() waits for
// the end and gives the result, or nothing when the task was aborted or threw.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/event.hpp"

namespace tessel::runtime {

template <class T>
class Task {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

    struct State {
        explicit State(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::cancellation_signal signal;
        Event done;
        std::mutex mutex;
        std::optional<Stored> value;
        std::exception_ptr error;
    };

public:
    Task() = default;

    // `body` is an awaitable<T>, or a callable returning one; a callable is kept alive for the
    // whole run, so its captures stay valid (a lambda coroutine's captures do not, otherwise).
    template <class Body>
    static Task spawn(boost::asio::any_io_executor ex, Body body) {
        Task t;
        t.state_ = std::make_shared<State>(ex);
        auto st = t.state_;
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(st->strand, std::move(body),
                                  boost::asio::bind_cancellation_slot(
                                      st->signal.slot(), [st](std::exception_ptr e) {
                                          {
                                              std::lock_guard lock(st->mutex);
                                              if (e)
                                                  st->error = e;
                                              else
                                                  st->value = true;
                                          }
                                          st->done.set();
                                      }));
        } else {
            boost::asio::co_spawn(st->strand, std::move(body),
                                  boost::asio::bind_cancellation_slot(
                                      st->signal.slot(), [st](std::exception_ptr e, T v) {
                                          {
                                              std::lock_guard lock(st->mutex);
                                              if (e)
                                                  st->error = e;
                                              else
                                                  st->value.emplace(std::move(v));
                                          }
                                          st->done.set();
                                      }));
        }
        return t;
    }

    bool valid() const { return state_ != nullptr; }
    bool is_finished() const { return state_ && state_->done.is_set(); }

    // Safe from any thread; the signal is emitted on the task's own strand.
    void abort() const {
        if (!state_) return;
        auto st = state_;
        boost::asio::post(st->strand, [st] { st->signal.emit(boost::asio::cancellation_type::terminal); });
    }

    // Waits for the end. The first join takes the value; later joins see it as taken.
    boost::asio::awaitable<std::optional<Stored>> join() const {
        auto st = state_;
        if (!st) co_return std::nullopt;
        co_await st->done.wait();
        std::lock_guard lock(st->mutex);
        co_return std::exchange(st->value, std::nullopt);
    }

    // Whether the body ended by an exception (aborts included).
    bool failed() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->error != nullptr;
    }

private:
    std::shared_ptr<State> state_;
};

template <class T>
Task<T> spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body) {
    return Task<T>::template spawn(std::move(ex), std::move(body));
}

template <class F, class A = std::invoke_result_t<F>, class T = typename A::value_type>
Task<T> spawn_task(boost::asio::any_io_executor ex, F f) {
    return Task<T>::template spawn(std::move(ex), std::move(f));
}

}  // namespace tessel::runtime
