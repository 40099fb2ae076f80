#pragma once
// What fuzz targets share: a reader that takes typed values off the front of the input, and
// in-memory streams that hand bytes out in pieces whose sizes the input chooses, so a reader's
// partial-read paths see the same coverage as its whole-buffer path.
//
// Piece layout: the first byte's low 3 bits give a count c of size bytes that follow it; reads
// then return at most (size byte + 1) bytes, cycling through those sizes. c == 0 hands out
// everything at once. The rest of the input is the stream's content.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "support/fuzz_loop.hpp"

namespace testing_support {

// A failed self-check: printed and turned into a crash the fuzzer reports.
[[noreturn]] inline void fuzz_check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::testing_support::fuzz_check_failed(#cond, __FILE__, __LINE__))

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
    explicit FuzzInput(std::span<const std::uint8_t> data) : data_(data) {}

    bool empty() const { return data_.empty(); }
    std::size_t remaining() const { return data_.size(); }

    // Zero once the input is used up, so a short input still yields a value.
    std::uint8_t u8() {
        if (data_.empty()) return 0;
        const std::uint8_t v = data_[0];
        data_ = data_.subspan(1);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
    std::uint64_t u64() { return std::uint64_t{u32()} << 32 | u32(); }
    bool flag() { return (u8() & 1) != 0; }

    // Up to `n` bytes, fewer when the input runs out.
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, data_.size());
        auto out = data_.first(n);
        data_ = data_.subspan(n);
        return out;
    }
    // A length-prefixed (one byte) piece.
    std::span<const std::uint8_t> short_piece() { return take(u8()); }
    // A length-prefixed (two bytes) piece.
    std::span<const std::uint8_t> piece() { return take(u16()); }
    std::span<const std::uint8_t> rest() { return take(data_.size()); }

    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        auto got = take(N);
        std::copy(got.begin(), got.end(), out.begin());
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
};

inline std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The content of a stream and the sizes its reads hand out.
class PieceSource {
  public:
    // Reads the piece layout off the front of `in`; the rest is the content.
    explicit PieceSource(FuzzInput& in) {
        const std::size_t count = in.u8() & 7u;
        for (std::size_t i = 0; i < count; ++i)
            sizes_.push_back(std::size_t{in.u8()} + 1);
        content_ = in.rest();
    }
    PieceSource(std::span<const std::uint8_t> content, std::vector<std::size_t> sizes)
        : content_(content), sizes_(std::move(sizes)) {}

    bool at_end() const { return at_ == content_.size(); }
    const std::vector<std::size_t>& sizes() const { return sizes_; }
    std::span<const std::uint8_t> content() const { return content_; }

    // Copies the next piece (at most `room` bytes) into `out`; 0 at the end.
    std::size_t read(std::uint8_t* out, std::size_t room) {
        std::size_t n = std::min(room, content_.size() - at_);
        if (!sizes_.empty()) {
            n = std::min(n, sizes_[next_]);
            next_ = (next_ + 1) % sizes_.size();
        }
        if (n) std::memcpy(out, content_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    std::span<const std::uint8_t> content_;
    std::vector<std::size_t> sizes_;
    std::size_t next_ = 0;
    std::size_t at_ = 0;
};

// An Asio stream over a PieceSource: reads hand out pieces, the end gives `eof`, writes are
// recorded. Every operation completes through the executor, never inline. A concrete executor
// type spares a layered stream's operations the type-erased executor's cost on every piece.
template <class Executor = boost::asio::any_io_executor>
class BasicPieceStream {
  public:
    using executor_type = Executor;

    BasicPieceStream(executor_type ex, PieceSource& source) : ex_(std::move(ex)), source_(&source) {}

    executor_type get_executor() const { return ex_; }
    const std::vector<std::uint8_t>& written() const { return written_; }
    void set_source(PieceSource& source) { source_ = &source; }
    // Runs once before the first read: a peer that answers what was written sets its reply here.
    std::function<void(BasicPieceStream&)> before_first_read;
    void close() { closed_ = true; }
    bool is_open() const { return !closed_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& bufs) {
                if (before_first_read) std::exchange(before_first_read, nullptr)(*this);
                boost::system::error_code ec;
                std::size_t n = 0;
                if (closed_) {
                    ec = boost::asio::error::bad_descriptor;
                } else {
                    for (auto it = boost::asio::buffer_sequence_begin(bufs);
                         it != boost::asio::buffer_sequence_end(bufs); ++it) {
                        boost::asio::mutable_buffer b = *it;
                        if (b.size() == 0) continue;
                        n = source_->read(static_cast<std::uint8_t*>(b.data()), b.size());
                        break;
                    }
                    if (n == 0 && boost::asio::buffer_size(bufs) != 0) ec = boost::asio::error::eof;
                }
                complete(std::move(handler), ec, n);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& bufs) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (closed_) {
                    ec = boost::asio::error::broken_pipe;
                } else {
                    for (auto it = boost::asio::buffer_sequence_begin(bufs);
                         it != boost::asio::buffer_sequence_end(bufs); ++it) {
                        boost::asio::const_buffer b = *it;
                        const auto* p = static_cast<const std::uint8_t*>(b.data());
                        written_.insert(written_.end(), p, p + b.size());
                        n += b.size();
                    }
                }
                complete(std::move(handler), ec, n);
            },
            token, buffers);
    }

  private:
    // Posted, as a socket completes; straight to the concrete executor when it is one of the two
    // the targets run on, which skips the type-erased executor's property lookups on every piece.
    template <class Handler>
    void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
        auto bound = [h = std::move(handler), ec, n]() mutable { h(ec, n); };
        if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
            if (const auto* io = ex_.template target<boost::asio::io_context::executor_type>())
                boost::asio::post(*io, std::move(bound));
            else if (const auto* loop = ex_.template target<FuzzLoop::executor_type>())
                boost::asio::post(*loop, std::move(bound));
            else
                boost::asio::post(ex_, std::move(bound));
        } else {
            boost::asio::post(ex_, std::move(bound));
        }
    }

    executor_type ex_;
    PieceSource* source_;
    std::vector<std::uint8_t> written_;
    bool closed_ = false;
};

using PieceStream = BasicPieceStream<>;

}  // namespace testing_support
