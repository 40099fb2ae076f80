/*
 * Decodes hexadecimal text pair by pair into a growing buffer, and copies it into the fixed
 * 32-byte key only once every digit and the total length have passed.
 */
#include "config/hex.hpp"

#include <vector>

#include <fmt/format.h>

namespace tessel::config {
namespace {

// Returns -1 for a non-digit, which no real digit can produce, so the caller can test the sign.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, std::string> decode_hex32(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2 + 1);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // A lone last byte is refused rather than read as a one-digit value.
        if (i + 1 == text.size()) return std::unexpected(std::string("odd number of hexadecimal digits"));
        // The plus sign counts as a zero high digit, so "+7" gives 7; in the low position it is
        // refused.
        int high = text[i] == '+' ? 0 : digit_value(text[i]);
        int low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::unexpected(std::string("invalid digit found in string"));
        // For example "a3" gives 10 * 16 + 3 = 163.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    // Empty text skips the loop and fails here with a count of 0.
    if (bytes.size() != 32) return std::unexpected(fmt::format("expected 32 bytes, got {}", bytes.size()));
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

}  // namespace tessel::config
