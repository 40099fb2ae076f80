/*
 * Copies text byte by byte between double quotes, with no raw line break, straight onto the end of
 * the caller's string.
 */
#include "runtime/debug_text.hpp"

#include <iterator>

#include <fmt/format.h>

namespace tessel {

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (u < 0x20 || u == 0x7F)
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace tessel
