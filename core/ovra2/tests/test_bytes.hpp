/*
 * Builds, cuts and joins byte strings for comparisons; the helpers return vectors of their own,
 * except bytes_of, which only views the caller's characters.
 */
#pragma once
// Small helpers for stating expected bytes in the tests.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace ovra2_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}

// The view must not outlive the characters behind s.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The caller keeps at + n within b; at 2 with n 3 copies bytes 2, 3 and 4.
inline Bytes slice(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
    return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ovra2_test
