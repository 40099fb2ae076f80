#include "engine/ipv4_text.hpp"

#include <array>
#include <cstdint>

#include "engine/unicode_text.hpp"

namespace tessel::engine {

std::optional<Ipv4> parse_ipv4_text(std::string_view text) {
    Ipv4::bytes_type bytes{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return Ipv4(bytes);
}

bool is_usable_ipv4(std::string_view text) {
    const auto trimmed = trim_unicode_space(text);
    if (trimmed.size() > 15) return false;
    const auto address = parse_ipv4_text(trimmed);
    if (!address) return false;
    const auto b = address->to_bytes();
    if (address->to_uint() == 0 || address->to_uint() == 0xFFFFFFFFu) return false;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;
    return true;
}

}  // namespace tessel::engine
