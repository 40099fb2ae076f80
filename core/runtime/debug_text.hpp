#pragma once
// Texts quoted for error messages and debug lines: in double quotes, with quotes, backslashes
// and control characters escaped (\n, \r, \t, \0, else \u{hex}).

#include <string>
#include <string_view>

namespace tessel {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace tessel
