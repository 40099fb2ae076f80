/*
 * Parses a directive list into targets with numeric levels, ordered so that a look-up can stop at
 * its first match. A single malformed directive rejects the whole list, and choose_log_filter then
 * falls back to the built-in one. The environment is read only by the overload without arguments.
 */
#include "runtime/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tessel::log {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the first argument is lowered; the second must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

std::optional<int> parse_level(std::string_view word) {
    static constexpr std::array<std::string_view, 6> names = {"off",  "error", "warn",
                                                              "info", "debug", "trace"};
    // The index is the level, so the order of names must match the Level values: "error" gives 1,
    // "trace" gives 5, and "off" gives 0, below them all.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (equals_ignoring_case(word, names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
}

// Targets are module paths ("ovra_dialer::dialer"); anything else marks a malformed directive.
bool valid_target(std::string_view t) {
    // The empty check is needed because all_of accepts an empty range; without it "=debug" would
    // count as a bare level.
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '.' || c == '-' || c == '/';
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma, find gives npos and substr takes the rest, so the last piece needs no
        // special case.
        const auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            std::string_view target;
            std::string_view level_word = piece;
            if (const auto eq = piece.find('='); eq != std::string_view::npos) {
                target = trim(piece.substr(0, eq));
                level_word = trim(piece.substr(eq + 1));
                if (!valid_target(target)) return std::nullopt;
            }
            const auto level = parse_level(level_word);
            if (!level) return std::nullopt;
            // A later directive for the same target replaces the earlier one.
            auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                     [&](const Directive& d) { return d.target == target; });
            if (same != filter.directives_.end()) {
                same->level = *level;
            } else {
                filter.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (filter.directives_.empty()) return std::nullopt;
    // Longest first lets passes() stop at the first prefix. With "info,wintun=warn", an Info event
    // (3) for "wintun" meets the warn entry (2) and is dropped before the bare info entry is
    // looked at.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // The highest level of any directive lets passes() refuse an event before it compares targets.
    for (const auto& d : filter.directives_)
        filter.max_level_ = std::max(filter.max_level_, d.level);
    return filter;
}

LogFilter init_log_filter() {
    // Dereferenced without a check, so the built-in list must stay one that parse() accepts.
    return *LogFilter::parse(kDefaultDirectives);
}

LogFilter choose_log_filter(const char* value) {
    if (value != nullptr) {
        // A variable that is set but empty holds no directive, so it ends in the built-in filter
        // just like an unset one.
        if (auto parsed = LogFilter::parse(value)) return std::move(*parsed);
    }
    return init_log_filter();
}

LogFilter choose_log_filter() {
    return choose_log_filter(std::getenv(kFilterVariable));
}

}  // namespace tessel::log
