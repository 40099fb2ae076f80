/*
 * Decides whether a text is a usable IPv4 address by trimming and parsing it, then ruling out
 * special ranges octet by octet.
 */
#include "engine/ipv4_text.hpp"

#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"

namespace tessel::engine {

bool is_usable_ipv4(std::string_view text) {
    const auto trimmed = trim_unicode_space(text);
    if (trimmed.size() > 15) return false;
    const auto address = net::parse_ipv4(trimmed);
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
