#pragma once
// A watch cell: holds the latest value; readers can wait until it changes.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"

namespace tessel::runtime {

template <class T>
class WatchCell {
public:
    explicit WatchCell(T initial) : value_(std::move(initial)), changed_(std::make_shared<Event>()) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    std::uint64_t version() const {
        std::lock_guard lock(mutex_);
        return version_;
    }
    void set(T v) {
        std::shared_ptr<Event> fired;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(v);
            ++version_;
            fired = std::exchange(changed_, std::make_shared<Event>());
        }
        fired->set();
    }
    // Completes once the version is past `seen`; gives the value and its version.
    boost::asio::awaitable<std::pair<T, std::uint64_t>> wait_past(std::uint64_t seen) {
        for (;;) {
            std::shared_ptr<Event> ev;
            {
                std::lock_guard lock(mutex_);
                if (version_ > seen) co_return std::pair{value_, version_};
                ev = changed_;
            }
            co_await ev->wait();
        }
    }

private:
    mutable std::mutex mutex_;
    T value_;
    std::uint64_t version_ = 0;
    std::shared_ptr<Event> changed_;
};

}  // namespace tessel::runtime
