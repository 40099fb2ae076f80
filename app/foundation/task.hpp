#pragma once
// Asynchronous steps on the app's one event loop, written as C++20 coroutines.
//
// A `Task<T>` starts at once when called and runs until its first wait; whoever holds a copy may
// `co_await` it (several may, each gets a copy of the value), and dropping every copy lets it run
// on unobserved ("started without waiting"). A finished coroutine frees itself before it resumes
// its waiters. Waits that are never answered do not leak: when the callback that would resume a
// frame is dropped (a timer cancelled, a clock or a reply object destroyed), the frame is
// destroyed, and a task destroyed before it finished destroys the frames waiting on it.
//
// Nothing here is thread-safe: everything runs on the event loop's thread.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/clock.hpp"

namespace brenlow::foundation {

namespace detail {

// Owns a suspended frame until it is resumed; destroys it when dropped unresumed.
class FrameHandle {
  public:
    explicit FrameHandle(std::coroutine_handle<> h) : h_(h) {}
    FrameHandle(const FrameHandle&) = delete;
    FrameHandle& operator=(const FrameHandle&) = delete;
    ~FrameHandle() {
        if (h_) h_.destroy();
    }
    void resume() {
        if (auto h = std::exchange(h_, {})) h.resume();
    }

  private:
    std::coroutine_handle<> h_;
};

template <class T>
struct TaskState {
    std::optional<T> value;
    std::vector<std::coroutine_handle<>> waiters;
    bool finished() const { return value.has_value(); }
    void abandon() {
        auto ws = std::move(waiters);
        waiters.clear();
        for (auto h : ws) h.destroy();
    }
};

template <class T>
struct PromiseBase {
    std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

    ~PromiseBase() {
        // Destroyed before it produced a value: nobody can resume the waiters any more.
        if (!state->finished()) state->abandon();
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> h) noexcept {
            auto st = h.promise().state;
            auto ws = std::move(st->waiters);
            st->waiters.clear();
            h.destroy();
            for (auto w : ws) w.resume();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { std::terminate(); }
};

struct Unit {};

}  // namespace detail

template <class T = void>
class Task;

namespace detail {
template <class T>
using StoredOf = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
struct Promise : PromiseBase<T> {
    Task<T> get_return_object();
    void return_value(T v) { this->state->value.emplace(std::move(v)); }
};
template <>
struct Promise<void> : PromiseBase<Unit> {
    Task<void> get_return_object();
    void return_void() { this->state->value.emplace(); }
};
}  // namespace detail

template <class T>
class Task {
    using Stored = detail::StoredOf<T>;

  public:
    using promise_type = detail::Promise<T>;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<Stored>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    bool done() const { return state_ && state_->finished(); }
    // The value of a finished task.
    const Stored& result() const { return *state_->value; }

    bool await_ready() const noexcept { return state_->finished(); }
    void await_suspend(std::coroutine_handle<> h) { state_->waiters.push_back(h); }
    T await_resume() const {
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }

    // A task that has already finished with `value`.
    static Task ready(Stored value = {}) {
        auto st = std::make_shared<detail::TaskState<Stored>>();
        st->value.emplace(std::move(value));
        return Task(std::move(st));
    }

  private:
    std::shared_ptr<detail::TaskState<Stored>> state_;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() {
    return Task<T>(this->state);
}
inline Task<void> detail::Promise<void>::get_return_object() { return Task<void>(this->state); }

// Waits for a callback: `start` receives a `Resolve` and hands it to whatever answers later. The
// first call of the resolver resumes the waiter with its value; when every copy of the resolver is
// dropped uncalled, the waiting frame is destroyed.
template <class T>
class Callback {
  public:
    using Resolve = std::function<void(T)>;
    explicit Callback(std::function<void(Resolve)> start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        struct Slot {
            explicit Slot(std::coroutine_handle<> h) : frame(h) {}
            detail::FrameHandle frame;
            std::optional<T>* out = nullptr;
        };
        auto slot = std::make_shared<Slot>(h);
        slot->out = &value_;
        auto start = std::move(start_);
        start([slot](T v) {
            if (!slot->out) return;
            slot->out->emplace(std::move(v));
            slot->out = nullptr;
            slot->frame.resume();
        });
    }
    T await_resume() { return std::move(*value_); }

  private:
    std::function<void(Resolve)> start_;
    std::optional<T> value_;
};

// Resumes after `ms` on the clock's timers (negative counts as 0). `handle`, when given, receives
// the timer so an owner can cancel the wait (the waiting frame is then destroyed).
inline Callback<bool> sleepFor(Clock& clock, qint64 ms, TimerHandle* handle = nullptr) {
    return Callback<bool>([&clock, ms, handle](Callback<bool>::Resolve resolve) {
        auto t = clock.startTimer(ms, [resolve = std::move(resolve)] { resolve(true); });
        if (handle) *handle = t;
    });
}

// The outcome of a wait with a limit: the value, or none when the limit came first. The task
// itself runs on; its late value is dropped.
template <class T>
Task<std::optional<detail::StoredOf<T>>> withTimeout(Clock& clock, Task<T> task, qint64 ms) {
    using Out = std::optional<detail::StoredOf<T>>;
    if (task.done()) co_return Out(task.result());
    Callback<Out> call([&](typename Callback<Out>::Resolve resolve) {
        auto shared = std::make_shared<typename Callback<Out>::Resolve>(std::move(resolve));
        auto fired = std::make_shared<bool>(false);
        auto timer = clock.startTimer(ms, [shared, fired] {
            if (std::exchange(*fired, true)) return;
            (*shared)(Out());
        });
        [](Task<T> t, std::shared_ptr<typename Callback<Out>::Resolve> shared, std::shared_ptr<bool> fired,
           TimerHandle timer) -> Task<void> {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                if (std::exchange(*fired, true)) co_return;
                timer.cancel();
                (*shared)(Out(detail::Unit{}));
            } else {
                auto v = co_await t;
                if (std::exchange(*fired, true)) co_return;
                timer.cancel();
                (*shared)(Out(std::move(v)));
            }
        }(std::move(task), shared, fired, timer);
    });
    Out out = co_await call;
    co_return out;
}

}  // namespace brenlow::foundation
