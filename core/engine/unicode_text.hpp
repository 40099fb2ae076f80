#pragma once
// Text helpers for host names that arrive from the network as UTF-8 bytes.

#include <span>
#include <string>
#include <string_view>

namespace tessel::engine {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
bool is_valid_utf8(std::span<const unsigned char> bytes);

// Removes Unicode white space (the White_Space property) from both ends. Bytes that are not
// valid UTF-8 stop the trimming where they stand.
std::string_view trim_unicode_space(std::string_view text);

// Lower-cases ASCII letters only; other bytes are kept as they are.
std::string ascii_lower(std::string_view text);

}  // namespace tessel::engine
