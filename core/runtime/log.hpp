#pragma once
// The process-wide structured logging facade. Every event has a level, a target (the module
// that logs, used only by the level filter) and a message; a line never shows the target.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the five-character column of a line.
std::string_view level_column(Level level);

// Whether an event of this level and target passes the installed filter. Before anything is
// installed the filter is the one chosen from the environment (the default when unset).
bool enabled(Level level, std::string_view target);

// Formats one line and hands it to the installed writer (nothing installed: standard error).
// The caller has already asked `enabled`.
void write(Level level, std::string_view target, std::string_view message);

// Waits until every line written so far has reached each place it goes (before the process
// ends without running its exit handlers).
void flush();

}  // namespace tessel::log

#define TLOG(level, target, ...)                                                 \
    do {                                                                         \
        if (::tessel::log::enabled((level), (target)))                           \
            ::tessel::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define TLOG_ERROR(target, ...) TLOG(::tessel::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG(::tessel::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG(::tessel::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG(::tessel::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG(::tessel::log::Level::Trace, target, __VA_ARGS__)
