#pragma once
// Trimming of texts that come from the configuration, which the app writes as JSON: any Unicode
// white space may surround them, not only ASCII blanks.

#include <string_view>

namespace tessel::ovra2 {

// Removes characters with the Unicode White_Space property from both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace tessel::ovra2
