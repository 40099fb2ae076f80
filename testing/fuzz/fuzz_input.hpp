#pragma once
// Splits one fuzz input into the pieces a target needs: small numbers that pick a case, and
// byte runs. Running out of bytes gives zeros and empty runs, so every input is usable.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzzing {

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    std::uint8_t byte() { return bytes_.empty() ? 0 : take(1)[0]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    bool flag() { return byte() & 1; }

    // A run of at most `max` bytes, its length given by the next byte.
    std::span<const std::uint8_t> run(std::size_t max = 255) { return take(std::min<std::size_t>(byte(), max)); }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, bytes_.size());
        auto out = bytes_.first(n);
        bytes_ = bytes_.subspan(n);
        return out;
    }
    std::span<const std::uint8_t> rest() { return take(bytes_.size()); }
    std::size_t left() const { return bytes_.size(); }

  private:
    std::span<const std::uint8_t> bytes_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace fuzzing
