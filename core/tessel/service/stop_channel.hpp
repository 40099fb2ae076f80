#pragma once
// An unbounded channel of empty messages between the service control handler (any thread,
// never blocks) and a blocking waiter.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tessel {

class StopChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t pending = 0;
        bool sender_gone = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() {
            std::lock_guard lock(st_->mutex);
            st_->sender_gone = true;
            st_->cv.notify_all();
        }
        void send() {
            std::lock_guard lock(st_->mutex);
            ++st_->pending;
            st_->cv.notify_all();
        }

    private:
        std::shared_ptr<State> st_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        // Blocks until a message arrives (true) or the sender is gone (false).
        bool recv() {
            std::unique_lock lock(st_->mutex);
            st_->cv.wait(lock, [&] { return st_->pending > 0 || st_->sender_gone; });
            if (st_->pending == 0) return false;
            --st_->pending;
            return true;
        }

    private:
        std::shared_ptr<State> st_;
    };

    static std::pair<std::shared_ptr<Sender>, std::shared_ptr<Receiver>> make() {
        auto st = std::make_shared<State>();
        return {std::make_shared<Sender>(st), std::make_shared<Receiver>(st)};
    }
};

}  // namespace tessel
