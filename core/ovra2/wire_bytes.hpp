/*
 * Writes and reads big-endian fields over spans the caller owns; Writer moves a cursor through its
 * span, while the read functions take an explicit offset.
 */
#pragma once
// Big-endian writes into a buffer that already has its exact size, and bounded reads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tessel::ovra2::wire {

// Does no bounds checks: the caller must size the span for everything it writes, and the span's
// memory must outlive the writer.
class Writer {
  public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

    void u8(std::uint8_t v) { out_[pos_++] = v; }
    void u16(std::uint16_t v) {
        // High byte first: 0x1234 is written as 12 34.
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u24(std::uint32_t v) {
        u8(static_cast<std::uint8_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void u64(std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8)
            u8(static_cast<std::uint8_t>(v >> shift));
    }
    void bytes(std::span<const std::uint8_t> b) {
        // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
        if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
        pos_ += b.size();
    }
    void text(std::string_view s) { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
    // Leaves `n` bytes for the caller to fill, returning them.
    std::span<std::uint8_t> reserve(std::size_t n) {
        auto s = out_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::size_t position() const { return pos_; }

  private:
    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
};

inline std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    // The caller must ensure at + 2 bytes exist. Bytes 01 02 give 258.
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

inline std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t at) {
    // Needs 8 bytes from at; each step shifts the earlier ones up by 8 bits.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | b[at + i];
    return v;
}

}  // namespace tessel::ovra2::wire
