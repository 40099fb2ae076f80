#pragma once
// A bounded multi-producer channel between tasks. The receiver sees the end once every sender
// is gone and the queue is empty; senders see the channel closed once the receiver is gone or
// has closed it, and what the receiver left queued is dropped with it. A receive that is
// cancelled while it waits takes nothing, so a receive under a time limit never loses an item;
// a send that finds no room keeps its item, so the caller can wait for room with it. A send or
// receive that need not wait allocates nothing: an event exists only while someone waits on it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"

namespace tessel::runtime {

template <class T>
class BoundedChannel {
    struct State {
        State(std::size_t c, std::shared_ptr<std::atomic<std::int64_t>> g)
            : capacity(c == 0 ? 1 : c), gauge(std::move(g)) {}
        ~State() {
            if (gauge) gauge->fetch_sub(static_cast<std::int64_t>(items.size()), std::memory_order_relaxed);
        }
        void pushed() {
            if (gauge) gauge->fetch_add(1, std::memory_order_relaxed);
        }
        std::mutex mu;
        std::deque<T> items;
        const std::size_t capacity;
        std::size_t senders = 1;
        bool open = true;                   // the receiver is there and has not closed
        std::shared_ptr<Event> data_ready;  // only while the receiver waits
        std::shared_ptr<Event> room_ready;  // only while a sender waits
        // Items queued in every channel made with this gauge, for a reader that would otherwise
        // have to ask each channel.
        std::shared_ptr<std::atomic<std::int64_t>> gauge;

        // The event to wait on; created by the first waiter.
        static std::shared_ptr<Event> waiter(std::shared_ptr<Event>& ev) {
            if (!ev) ev = std::make_shared<Event>();
            return ev;
        }
    };

    // Wakes the waiters taken out of the state; called without the state's lock.
    static void fire(const std::shared_ptr<Event>& ev) {
        if (ev) ev->set();
    }

  public:
    enum class TrySend { Sent, Full, Closed };

    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& o) : st_(o.st_) {
            if (st_) {
                std::lock_guard lock(st_->mu);
                ++st_->senders;
            }
        }
        Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(st_, o.st_);
            return *this;
        }
        ~Sender() { reset(); }

        void reset() {
            if (!st_) return;
            std::shared_ptr<Event> fired;
            {
                std::lock_guard lock(st_->mu);
                if (--st_->senders == 0) fired = std::exchange(st_->data_ready, nullptr);
            }
            fire(fired);
            st_.reset();
        }

        // Takes the item only when it is sent: one moved in is left untouched when the channel
        // is full or closed.
        template <class U = T>
        TrySend try_send(U&& item) {
            if (!st_) return TrySend::Closed;
            std::shared_ptr<Event> fired;
            {
                std::lock_guard lock(st_->mu);
                if (!st_->open) return TrySend::Closed;
                if (st_->items.size() >= st_->capacity) return TrySend::Full;
                st_->items.push_back(std::forward<U>(item));
                st_->pushed();
                fired = std::exchange(st_->data_ready, nullptr);
            }
            fire(fired);
            return TrySend::Sent;
        }

        // Waits for room; false when the receiver is gone (the item is dropped).
        boost::asio::awaitable<bool> send(T item) {
            auto st = st_;
            if (!st) co_return false;
            for (;;) {
                std::shared_ptr<Event> room;
                std::shared_ptr<Event> fired;
                {
                    std::lock_guard lock(st->mu);
                    if (!st->open) co_return false;
                    if (st->items.size() < st->capacity) {
                        st->items.push_back(std::move(item));
                        st->pushed();
                        fired = std::exchange(st->data_ready, nullptr);
                    } else {
                        room = State::waiter(st->room_ready);
                    }
                }
                if (!room) {
                    fire(fired);
                    co_return true;
                }
                co_await room->wait();
            }
        }

        // Items queued and not yet taken (0 without a channel).
        std::size_t queued() const {
            if (!st_) return 0;
            std::lock_guard lock(st_->mu);
            return st_->items.size();
        }

        bool is_closed() const {
            if (!st_) return true;
            std::lock_guard lock(st_->mu);
            return !st_->open;
        }

      private:
        friend class BoundedChannel;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            leave();
            st_ = std::move(o.st_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { leave(); }

        // The next item, or nothing once every sender is gone and the queue is empty.
        boost::asio::awaitable<std::optional<T>> recv() {
            auto st = st_;
            if (!st) co_return std::nullopt;
            for (;;) {
                std::shared_ptr<Event> data;
                {
                    std::unique_lock lock(st->mu);
                    if (!st->items.empty()) co_return pop_locked(*st, lock);
                    if (st->senders == 0) co_return std::nullopt;
                    data = State::waiter(st->data_ready);
                }
                co_await data->wait();
            }
        }

        std::optional<T> try_recv() {
            if (!st_) return std::nullopt;
            std::unique_lock lock(st_->mu);
            if (st_->items.empty()) return std::nullopt;
            return pop_locked(*st_, lock);
        }

        // Refuses further sends; items already queued can still be taken.
        void close() {
            if (!st_) return;
            std::shared_ptr<Event> fired;
            {
                std::lock_guard lock(st_->mu);
                st_->open = false;
                fired = std::exchange(st_->room_ready, nullptr);
            }
            fire(fired);
        }

      private:
        friend class BoundedChannel;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

        // Closes, and drops what is queued: nobody can take it any more, and a sender that
        // lives on must not keep it alive.
        void leave() {
            if (!st_) return;
            std::deque<T> dropped;
            std::shared_ptr<Event> fired;
            {
                std::lock_guard lock(st_->mu);
                st_->open = false;
                dropped.swap(st_->items);
                if (st_->gauge)
                    st_->gauge->fetch_sub(static_cast<std::int64_t>(dropped.size()), std::memory_order_relaxed);
                fired = std::exchange(st_->room_ready, nullptr);
            }
            fire(fired);
            st_.reset();
        }

        // Unlocks before it wakes a waiting sender.
        static std::optional<T> pop_locked(State& st, std::unique_lock<std::mutex>& lock) {
            std::optional<T> item(std::move(st.items.front()));
            st.items.pop_front();
            if (st.gauge) st.gauge->fetch_sub(1, std::memory_order_relaxed);
            auto fired = std::exchange(st.room_ready, nullptr);
            lock.unlock();
            fire(fired);
            return item;
        }

        std::shared_ptr<State> st_;
    };

    // `gauge`, when given, counts the items queued here (with those of every other channel
    // made with it) from now until the channel is gone.
    static std::pair<Sender, Receiver> make(std::size_t capacity,
                                            std::shared_ptr<std::atomic<std::int64_t>> gauge = nullptr) {
        auto st = std::make_shared<State>(capacity, std::move(gauge));
        return {Sender(st), Receiver(st)};
    }
};

}  // namespace tessel::runtime
