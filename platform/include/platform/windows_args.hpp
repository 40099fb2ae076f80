#pragma once
// Command-line text by the Windows C runtime rules (the form of a program's own command line and
// of a service's stored one): split into arguments, and arguments joined and quoted so that the
// split gives them back.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The first word is the program path, in which a double quote only toggles quoting. After it,
// spaces and tabs outside quotes separate arguments; 2n backslashes before a quote give n and
// the quote toggles quoting, 2n+1 give n and a literal quote; other backslashes are literal;
// inside quotes "" is a literal quote and quoting goes on; a quote left open at the end still
// yields its argument. The result always holds the program path (empty for an empty text).
std::vector<std::u16string> split_command_line(std::u16string_view text);
// The same over UTF-8 (or any ASCII-compatible) text.
std::vector<std::string> split_command_line(std::string_view text);

// One argument as a Windows command line writes it: unchanged, unless it is empty or holds a
// space, tab, line feed, vertical tab or double quote; then it is enclosed in double quotes,
// inner quotes are backslashed and the backslashes before them or before the closing quote
// are doubled.
std::string quote_windows_argument(std::string_view text);

// The command-line text whose split gives `argv` back. The program path (argv[0]) is quoted
// only when empty or holding a space or tab; it cannot carry a double quote, so any is left out.
std::string join_argv_windows(std::span<const std::string> argv);

}  // namespace platform
