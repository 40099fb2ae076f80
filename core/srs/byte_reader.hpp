#pragma once
// A bounds-checked cursor over decoded rule-set bytes. Every count is checked against the
// bytes that remain before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::srs {

class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

    Result<std::uint8_t> u8();
    Result<std::uint64_t> u64_be();
    Result<std::int64_t> i64_be();
    // Unsigned LEB128, at most 10 bytes.
    Result<std::uint64_t> uvarint();
    Result<std::span<const std::uint8_t>> bytes(std::uint64_t count);
    Status skip(std::uint64_t count);
    // `count` big-endian 64-bit words.
    Result<std::vector<std::uint64_t>> words_be(std::uint64_t count);

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// The text of a body that ends before a field is complete.
IoError short_read();

// A body whose fields are complete but whose contents break the format.
std::unexpected<IoError> invalid(std::string text);

}  // namespace tessel::srs
