#pragma once
// The level filter of the logging facade, built from a directive list such as
// "info,wintun=warn".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace tessel::log {

// The environment variable that may hold a directive list replacing the default.
inline constexpr const char* kFilterVariable = "TESSEL_LOG";
inline constexpr std::string_view kDefaultDirectives = "info,wintun=warn";

class LogFilter {
  public:
    // Comma-separated directives, each a bare level or `target=level`; levels are error, warn,
    // info, debug, trace and off, in any letter case. Spaces around a directive and empty
    // directives are skipped. No value when the text holds no directive or any is malformed.
    static std::optional<LogFilter> parse(std::string_view text);

    // The most specific directive decides: the longest target that prefixes the event's target,
    // a bare level counting as the empty target. No matching directive: the event is dropped.
    bool passes(Level level, std::string_view target) const {
        const int wanted = static_cast<int>(level);
        if (wanted > max_level_) return false;
        for (const auto& d : directives_) {
            if (target.starts_with(d.target)) return wanted <= d.level;
        }
        return false;
    }

  private:
    struct Directive {
        std::string target;
        int level = 0;  // 0 lets nothing pass
    };
    std::vector<Directive> directives_;  // longest target first
    int max_level_ = 0;
};

// The built-in filter, "info,wintun=warn".
LogFilter init_log_filter();

// The filter from `value` (the variable's text, or null when it is unset) when it parses,
// else the built-in one; a rejected value is not reported.
LogFilter choose_log_filter(const char* value);
// The same for the process environment.
LogFilter choose_log_filter();

}  // namespace tessel::log
