/*
 * Works through UTF-8 one code point at a time with decode_one(), on which validation and trimming
 * both rest. Validation walks to the end of the text; trimming eats white space from the front,
 * then from the back. Trimming returns a view into the caller's text, which must outlive it, while
 * ascii_lower() makes a copy.
 */
#include "engine/unicode_text.hpp"

#include <cstdint>
#include <optional>

namespace tessel::engine {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one code point at the start of `s`; none when the bytes there are not valid UTF-8.
std::optional<Decoded> decode_one(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest value that needs this length; a lower result is an overlong form.
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5 upwards
    // would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, len};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto d = decode_one(text);
        if (!d) return false;
        text.remove_prefix(d->length);
    }
    return true;
}

bool is_valid_utf8(std::span<const unsigned char> bytes) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        auto d = decode_one(text);
        if (!d || !is_unicode_space(d->code_point)) break;
        text.remove_prefix(d->length);
    }
    while (!text.empty()) {
        // Step back over at most three continuation bytes to the start of the last code point.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto d = decode_one(text.substr(start));
        // The code point must end exactly where the text does. For 'a' followed by a stray 0x80,
        // the step back reaches 'a', whose length 1 is not 2, so trimming stops.
        if (!d || start + d->length != text.size() || !is_unicode_space(d->code_point)) break;
        text.remove_suffix(d->length);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tessel::engine
