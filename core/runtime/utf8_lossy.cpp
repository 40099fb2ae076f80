/*
 * Turns arbitrary bytes into valid UTF-8 in one forward pass: well-formed sequences are copied
 * unchanged and ill-formed ones replaced, so empty input gives an empty string.
 */
#include "runtime/utf8_lossy.hpp"

#include <cstdint>

namespace tessel {

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = at(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the sequence and the range of its second byte (Unicode table 3-7).
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // E0 followed by less than A0 would be an overlong form, and ED followed by more than
            // 9F a surrogate.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            // F0 followed by less than 90 would be overlong; F4 followed by more than 8F would
            // pass U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t good = 1;
        for (; good <= need && i + good < bytes.size(); ++good) {
            const std::uint8_t c = at(i + good);
            const std::uint8_t min = good == 1 ? lo : 0x80;
            const std::uint8_t max = good == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
        }
        if (good == need + 1) {
            out.append(bytes.substr(i, good));
        } else {
            out += kReplacement;
        }
        // The byte that broke the sequence is not counted in `good`, so it is read again as a
        // possible start: E2 82 41 gives one U+FFFD, then 'A'.
        i += good;
    }
    return out;
}

}  // namespace tessel
