/*
 * Trims by matching the UTF-8 bytes of each white space character at the front of a view, and
 * finds trailing ones by trying the same match on the last one to three bytes.
 */
#include "ovra2/white_space.hpp"

namespace tessel::ovra2 {

namespace {

// Length of the White_Space character that starts `s`, or 0.
std::size_t space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    if (s.size() >= 2 && b0 == 0xc2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;  // U+0085, U+00A0
    }
    if (s.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
        return 3;                                          // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

std::size_t space_suffix(std::string_view s) {
    // The match must span the whole tail. For a text ending in E3 80 80, the last byte and the
    // last two match nothing, and all three give 3.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_prefix(s.substr(s.size() - len)) == len) return len;
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = space_prefix(text))
        text.remove_prefix(n);
    while (std::size_t n = space_suffix(text))
        text.remove_suffix(n);
    // Still a view into the caller's text, so that text must outlive it; one of only white space
    // comes back empty.
    return text;
}

}  // namespace tessel::ovra2
