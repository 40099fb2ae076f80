#pragma once
// A one-shot channel: one value sent once; the receiver gets it, or nothing when the sender
// was dropped without sending.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"

namespace tessel::runtime {

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        Event ready;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            close();
            st_ = std::move(o.st_);
            return *this;
        }
        ~Sender() { close(); }
        // False when a value was already sent.
        bool send(T v) {
            if (!st_) return false;
            {
                std::lock_guard lock(st_->mutex);
                if (st_->ready.is_set()) return false;
                st_->value.emplace(std::move(v));
            }
            st_->ready.set();
            st_.reset();
            return true;
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        void close() {
            if (st_) st_->ready.set();
            st_.reset();
        }
        std::shared_ptr<State> st_;
    };

    class Receiver {
    public:
        Receiver() = default;
        // True once a value was sent or the sender was dropped: recv() then returns at once.
        bool is_ready() const { return st_ && st_->ready.is_set(); }
        boost::asio::awaitable<std::optional<T>> recv() {
            auto st = st_;
            co_await st->ready.wait();
            std::lock_guard lock(st->mutex);
            co_return std::exchange(st->value, std::nullopt);
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    static std::pair<Sender, Receiver> make() {
        auto st = std::make_shared<State>();
        return {Sender(st), Receiver(st)};
    }
};

}  // namespace tessel::runtime
