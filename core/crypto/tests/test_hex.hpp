/*
 * Helpers that turn readable test data into bytes; malformed hex throws, so a mistyped vector
 * stops the test instead of being compared as wrong data.
 */
#pragma once
// Hexadecimal test vectors to bytes; blanks between digits are allowed for readability.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace crypto_test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pair, or -1 when none is waiting; 0 would not do, as it is a
    // valid digit. For "4f" it holds 4, then 4 << 4 | 15 gives 0x4f.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n') continue;
        const int v = nibble(c);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

// For fixed-size arrays; a length mismatch throws rather than padding or cutting.
template <class A>
A hex_array(std::string_view text) {
    const auto bytes = hex(text);
    A out{};
    if (bytes.size() != out.size()) throw std::invalid_argument("hex length");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace crypto_test
