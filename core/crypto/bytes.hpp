#pragma once
// The byte helpers that must not leak secrets through timing or leftovers in memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/bytes.hpp"

namespace tessel::crypto {

// The bytes of a text, for hashing or keying with it.
ByteView as_bytes(std::string_view text);

// Equal length and equal content; the time taken depends on the length only.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void secure_zero(std::span<std::uint8_t> bytes);

// Two lower-case hexadecimal digits per byte.
std::string to_hex(ByteView bytes);

}  // namespace tessel::crypto
