/*
 * Splits a time point into calendar day and time of day, then joins time, level and message into
 * one line. The message is copied as it is, including any line feeds inside it.
 */
#include "runtime/log_line.hpp"

#include <fmt/format.h>

namespace tessel::log {

std::string_view level_column(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message) {
    using namespace std::chrono;
    // floor rounds toward the past, so times before 1970 keep a non-negative clock: one
    // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
    const auto micros = floor<microseconds>(when);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    const int year = static_cast<int>(date.year());
    std::string line;
    // 27 characters of time and a space, five of level and a space, the message and the line feed:
    // one allocation is enough.
    line.reserve(28 + 6 + message.size() + 1);
    if (year < 0 || year > 9999) {
        line = "<unknown time>";
    } else {
        fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
    }
    line += ' ';
    line += level_column(level);
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

}  // namespace tessel::log
