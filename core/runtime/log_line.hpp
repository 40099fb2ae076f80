#pragma once
// The text form of one log line: "2024-05-01T08:30:00.123456Z  INFO message\n".

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/log.hpp"

namespace tessel::log {

// UTC time with microseconds and a trailing Z, the level right-aligned in five characters and
// the message, separated by single spaces and ended by a line feed. A time that has no
// four-digit year reads "<unknown time>".
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message);

}  // namespace tessel::log
