/*
 * Passes items through a deque in a State that both ends share, with a mutex held only for short
 * steps and never across a co_await. A task that finds the deque full or empty takes a shared
 * event from the State, drops the lock, waits and then looks again. Whoever changes that condition
 * moves the event out under the lock and sets it after unlocking. The set can come before the wait
 * has begun, so the code relies on an event that stays set.
 */
#pragma once
// A bounded multi-producer channel between tasks. The receiving side sees the end once every
// sender is gone and the buffered items are taken; senders see the channel closed once the
// receiver is gone. Waiting costs an event only while someone actually waits.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"

namespace tessel::anytls {

// Full can pass once the receiver takes an item; Closed is final. In both cases the caller keeps
// its value.
enum class TrySend { Sent, Full, Closed };

template <class T>
class Channel {
    // mu guards everything here but the constant cap. senders starts at 1 for the Sender that make
    // builds, whose constructor does not count itself; copies add to it.
    struct State {
        explicit State(std::size_t c) : cap(c) {}
        std::mutex mu;
        std::deque<T> items;
        const std::size_t cap;
        std::size_t senders = 1;
        bool receiver = true;
        std::shared_ptr<runtime::Event> data_ready;
        std::shared_ptr<runtime::Event> room_ready;
    };

    static void fire(const std::shared_ptr<runtime::Event>& ev) {
        if (ev) ev->set();
    }

  public:
    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& o) : st_(o.st_) {
            if (st_) {
                std::lock_guard lock(st_->mu);
                ++st_->senders;
            }
        }
        // The count moves along with the pointer: the source is left empty, so its destructor
        // subtracts nothing.
        Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
        // The parameter already holds the new state, copied or moved. After the swap it holds the
        // old one, and its destructor gives that count back.
        Sender& operator=(Sender o) noexcept {
            std::swap(st_, o.st_);
            return *this;
        }
        ~Sender() { reset(); }

        // The last sender to go wakes a waiting receiver, which would otherwise never see that
        // senders is 0. A second call does nothing.
        void reset() {
            if (!st_) return;
            std::shared_ptr<runtime::Event> fired;
            {
                std::lock_guard lock(st_->mu);
                if (--st_->senders == 0) fired = std::exchange(st_->data_ready, nullptr);
            }
            fire(fired);
            st_.reset();
        }
        explicit operator bool() const { return st_ != nullptr; }

        // Whether the receiver is gone.
        bool is_closed() const {
            if (!st_) return true;
            std::lock_guard lock(st_->mu);
            return !st_->receiver;
        }

        // Takes the value only when it was sent.
        TrySend try_send(T& v) {
            if (!st_) return TrySend::Closed;
            std::shared_ptr<runtime::Event> fired;
            {
                std::lock_guard lock(st_->mu);
                if (!st_->receiver) return TrySend::Closed;
                if (st_->items.size() >= st_->cap) return TrySend::Full;
                st_->items.push_back(std::move(v));
                fired = std::exchange(st_->data_ready, nullptr);
            }
            fire(fired);
            return TrySend::Sent;
        }

        // Waits for room; false when the receiver is gone. Cancelling the wait sends nothing.
        boost::asio::awaitable<bool> send(T v) {
            // The local copy keeps the State alive through the wait, even if this Sender is reset
            // or destroyed meanwhile.
            auto st = st_;
            if (!st) co_return false;
            // Waking up is no promise of room. With a cap of 1 and two waiting senders, one taken
            // item wakes both; the first fills the slot and the second finds it full and waits on
            // a new event. v is moved only on the path that returns, so a retry still has it.
            for (;;) {
                std::shared_ptr<runtime::Event> wait;
                std::shared_ptr<runtime::Event> fired;
                {
                    std::lock_guard lock(st->mu);
                    if (!st->receiver) co_return false;
                    if (st->items.size() < st->cap) {
                        st->items.push_back(std::move(v));
                        fired = std::exchange(st->data_ready, nullptr);
                    } else {
                        if (!st->room_ready) st->room_ready = std::make_shared<runtime::Event>();
                        wait = st->room_ready;
                    }
                }
                if (!wait) {
                    fire(fired);
                    co_return true;
                }
                co_await wait->wait();
            }
        }

      private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            st_ = std::move(o.st_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // The next item; none once every sender is gone and nothing is left.
        boost::asio::awaitable<std::optional<T>> recv() {
            auto st = st_;
            if (!st) co_return std::nullopt;
            for (;;) {
                std::shared_ptr<runtime::Event> wait;
                {
                    std::unique_lock lock(st->mu);
                    // Items are looked at before senders, so what was buffered is still delivered
                    // after the last sender has gone.
                    if (!st->items.empty()) {
                        std::optional<T> v(std::move(st->items.front()));
                        st->items.pop_front();
                        auto fired = std::exchange(st->room_ready, nullptr);
                        lock.unlock();
                        fire(fired);
                        co_return v;
                    }
                    if (st->senders == 0) co_return std::nullopt;
                    if (!st->data_ready) st->data_ready = std::make_shared<runtime::Event>();
                    wait = st->data_ready;
                }
                co_await wait->wait();
            }
        }

        // An item that is already waiting, without waiting for more.
        std::optional<T> try_recv() {
            if (!st_) return std::nullopt;
            std::shared_ptr<runtime::Event> fired;
            std::optional<T> v;
            {
                std::lock_guard lock(st_->mu);
                if (st_->items.empty()) return std::nullopt;
                v.emplace(std::move(st_->items.front()));
                st_->items.pop_front();
                fired = std::exchange(st_->room_ready, nullptr);
            }
            fire(fired);
            return v;
        }

        std::size_t buffered() const {
            if (!st_) return 0;
            std::lock_guard lock(st_->mu);
            return st_->items.size();
        }

      private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        void close() {
            if (!st_) return;
            // The leftover items are swapped out and destroyed after the lock is released, because
            // a destructor of T that came back to this channel would deadlock on the mutex.
            std::deque<T> dropped;
            std::shared_ptr<runtime::Event> fired;
            {
                std::lock_guard lock(st_->mu);
                st_->receiver = false;
                dropped.swap(st_->items);
                fired = std::exchange(st_->room_ready, nullptr);
            }
            fire(fired);
            st_.reset();
        }
        std::shared_ptr<State> st_;
    };

    // The only way to get a connected pair. With a capacity of 0 there is never room, so send
    // waits until the receiver is gone.
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto st = std::make_shared<State>(capacity);
        return {Sender(st), Receiver(st)};
    }
};

}  // namespace tessel::anytls
