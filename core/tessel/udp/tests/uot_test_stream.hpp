#pragma once
// A stream double for the UoT lanes: reads give the chunks a test feeds (optionally one byte at
// a time), and every write is recorded whole with the moment it was taken.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/bounded_channel.hpp"
#include "tessel/udp/uot_stream.hpp"

namespace tessel::udp::testing {

using Bytes = std::vector<std::uint8_t>;
using ChunkChannel = runtime::BoundedChannel<Bytes>;

class ScriptedStream final : public UotStream {
  public:
    // Closing the returned sender ends the stream after what was fed.
    static std::pair<std::shared_ptr<ScriptedStream>, ChunkChannel::Sender> make(bool dribble = false) {
        auto [tx, rx] = ChunkChannel::make(1024);
        auto s = std::make_shared<ScriptedStream>(std::move(rx), dribble);
        return {s, std::move(tx)};
    }
    ScriptedStream(ChunkChannel::Receiver rx, bool dribble) : rx_(std::move(rx)), dribble_(dribble) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        while (at_ == chunk_.size()) {
            auto next = co_await rx_.recv();
            if (!next) co_return 0;
            chunk_ = std::move(*next);
            at_ = 0;
        }
        std::size_t n = std::min(buffer.size(), chunk_.size() - at_);
        if (dribble_) n = std::min<std::size_t>(n, 1);
        std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        co_return n;
    }

    boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
        if (hang_writes) {
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(boost::asio::use_awaitable);
        }
        std::lock_guard lock(mu_);
        if (fail_after && writes_.size() >= *fail_after)
            co_return fail(ErrorKind::BrokenPipe, "stream closed");
        writes_.push_back(Bytes(data.begin(), data.end()));
        co_return data.size();
    }

    boost::asio::awaitable<Status> flush() override {
        std::lock_guard lock(mu_);
        ++flushes_;
        co_return Status{};
    }

    std::vector<Bytes> writes() const {
        std::lock_guard lock(mu_);
        return writes_;
    }
    std::size_t flushes() const {
        std::lock_guard lock(mu_);
        return flushes_;
    }

    // Set before the stream is used.
    std::optional<std::size_t> fail_after;  // writes taken before every later one fails
    bool hang_writes = false;

  private:
    ChunkChannel::Receiver rx_;
    bool dribble_;
    Bytes chunk_;
    std::size_t at_ = 0;
    mutable std::mutex mu_;
    std::vector<Bytes> writes_;
    std::size_t flushes_ = 0;
};

}  // namespace tessel::udp::testing
