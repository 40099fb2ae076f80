#pragma once
// Cuts the node's byte stream into frames. Reads in large pieces and keeps what it read ahead;
// a payload that is not yet buffered is read straight into the frame. A template over the
// stream so the same reader runs on a TLS connection and on an in-memory stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "anytls/protocol.hpp"

namespace tessel::anytls {

inline constexpr std::size_t kFrameReadBuffer = 64 * 1024;

template <class Stream>
class FrameReader {
  public:
    // `stream` must outlive the reader.
    explicit FrameReader(Stream& stream) : stream_(stream), buf_(kFrameReadBuffer) {}

    // One whole frame; false when the stream failed or ended (also mid-frame).
    boost::asio::awaitable<bool> next(AnyTLSFrame& frame) {
        namespace asio = boost::asio;
        while (end_ - begin_ < kFrameHeaderSize) {
            if (!co_await fill()) co_return false;
        }
        const std::uint8_t* h = buf_.data() + begin_;
        frame.command = h[0];
        frame.stream_id =
            (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
        const std::size_t len = (std::size_t{h[5]} << 8) | h[6];
        begin_ += kFrameHeaderSize;
        frame.payload.assign(len, 0);
        const std::size_t have = std::min(len, end_ - begin_);
        if (have) std::memcpy(frame.payload.data(), buf_.data() + begin_, have);
        begin_ += have;
        if (have < len) {
            auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(frame.payload.data() + have, len - have),
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec || n != len - have) co_return false;
        }
        co_return true;
    }

  private:
    boost::asio::awaitable<bool> fill() {
        namespace asio = boost::asio;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return false;
        end_ += n;
        co_return true;
    }

    Stream& stream_;
    Bytes buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tessel::anytls
