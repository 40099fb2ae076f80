#pragma once
// The process's cryptographically secure random generator. OpenSSL keeps one generator per
// thread, so concurrent callers do not contend.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::crypto {

// Fills the buffer. A generator that cannot produce output leaves nothing safe to do: the
// process stops with "secure random generator failed".
void random_fill(std::span<std::uint8_t> out);

std::uint32_t random_u32();
std::uint64_t random_u64();

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> out;
    random_fill(out);
    return out;
}

}  // namespace tessel::crypto
