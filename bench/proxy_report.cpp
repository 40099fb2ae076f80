/*
 * Turns tab-separated benchmark results into a Markdown table and a list of pass or miss targets.
 * Text goes through parse_records into a flat list of records, and render_report writes one table
 * row per record, then appends the verdicts of judge_targets on the same list. Figures stay
 * strings in a record's field map until number() converts them, and an absent or unreadable one
 * becomes an empty optional that callers skip or print as zero. Comparisons look up other rows in
 * the list, so parsing must be complete before rendering. No state is kept between calls.
 */
#include "bench/proxy_report.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace proxy_bench {

namespace {

// Row names are compared exactly with the first input column. A name that differs finds no record,
// and the comparisons that need it drop out without a message.
constexpr std::string_view kBaseline = "direct";
constexpr std::array<std::string_view, 3> kPeers{"microsocks", "danted", "tinyproxy"};
constexpr std::array<std::string_view, 2> kTesselDirect{"tessel-socks5", "tessel-http"};

// Yields at least one piece: empty text gives one empty view, and "a;;b" gives "a", "" and "b".
// The views point into the caller's buffer, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// The pointer refers to an element of the list, so it holds only while the list is not changed.
// Null means no such pair.
const Record* find(const std::vector<Record>& records, std::string_view row, std::string_view scenario) {
    for (const auto& r : records)
        if (r.row == row && r.scenario == scenario) return &r;
    return nullptr;
}

// Accepts a null record, so a failed find() can be passed straight in. std::stod reads a leading
// number and ignores what follows, so "12ms" gives 12; text without a number or out of range
// throws and ends up as an empty optional.
std::optional<double> number(const Record* r, const std::string& key) {
    if (!r) return std::nullopt;
    const auto it = r->fields.find(key);
    if (it == r->fields.end()) return std::nullopt;
    try {
        return std::stod(it->second);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> figure(const std::vector<Record>& records, std::string_view row,
                             std::string_view scenario, const std::string& key) {
    return number(find(records, row, scenario), key);
}

// Decimal megabytes for throughput, whereas mib() divides by 1048576 for memory.
std::string mbps(double bps) {
    return fmt::format("{:.0f} MB/s", bps / 1e6);
}
std::string mib(double bytes) {
    return fmt::format("{:.1f} MiB", bytes / (1 << 20));
}

std::string result_text(const Record& r) {
    // Checked first, so a failed run shows its error instead of zeros from missing figures.
    if (auto it = r.fields.find("error"); it != r.fields.end()) return "error: " + it->second;
    if (r.scenario == "bulk" || r.scenario == "par64") {
        const double bps = number(&r, "bps").value_or(0);
        // The bps field counts bytes per second, hence the factor 8: 1.25e9 prints as "1250 MB/s
        // (10.0 Gbit/s)".
        return fmt::format("{} ({:.1f} Gbit/s)", mbps(bps), bps * 8 / 1e9);
    }
    if (r.scenario == "connrate") return fmt::format("{:.0f} conn/s", number(&r, "cps").value_or(0));
    if (r.scenario == "latency")
        return fmt::format("p50 {:.1f} µs, p99 {:.1f} µs", number(&r, "p50").value_or(0),
                           number(&r, "p99").value_or(0));
    // Percentiles are stored in microseconds, as for latency, but shown here in milliseconds: 2500
    // prints as 2.50 ms. The prefix test covers short64 and short256 alike.
    if (r.scenario == "setup" || r.scenario.starts_with("short"))
        return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms", number(&r, "p50").value_or(0) / 1000,
                           number(&r, "p99").value_or(0) / 1000);
    // Sums the resident memory of all processes in the record. The "rss_" prefix does not match
    // the "rss0_" keys, so the starting values stay out of the total.
    if (r.scenario == "idle" || r.scenario == "burstidle") {
        double total = 0;
        for (const auto& [k, v] : r.fields)
            if (k.starts_with("rss_")) total += number(&r, k).value_or(0);
        return total > 0 ? mib(total) + " RSS" : "-";
    }
    return "?";
}

// Throughput and connection rate are shown as a ratio to the baseline, delays as an added amount.
// An empty result leaves the table cell blank, as happens for the baseline itself and when either
// side has an error.
std::string versus_text(const std::vector<Record>& records, const Record& r) {
    if (r.row == kBaseline || r.fields.contains("error")) return "";
    const Record* base = find(records, kBaseline, r.scenario);
    if (!base || base->fields.contains("error")) return "";
    auto ratio = [&](const std::string& key) -> std::string {
        const auto a = number(&r, key), b = number(base, key);
        if (!a || !b || *b <= 0) return "";
        return fmt::format("{:.2f}x", *a / *b);
    };
    if (r.scenario == "bulk" || r.scenario == "par64") return ratio("bps");
    if (r.scenario == "connrate") return ratio("cps");
    if (r.scenario == "latency" || r.scenario == "setup" || r.scenario.starts_with("short")) {
        const double scale = r.scenario == "latency" ? 1.0 : 1000.0;
        const char* unit = r.scenario == "latency" ? "µs" : "ms";
        const int digits = r.scenario == "latency" ? 1 : 2;
        const double d50 = (number(&r, "p50").value_or(0) - number(base, "p50").value_or(0)) / scale;
        const double d99 = (number(&r, "p99").value_or(0) - number(base, "p99").value_or(0)) / scale;
        // The nested braces take the digit count from the argument after each value. With a
        // latency p50 of 30 against 12 for the baseline, the first part reads "+18.0".
        return fmt::format("{:+.{}f} / {:+.{}f} {} added", d50, digits, d99, digits, unit);
    }
    return "";
}

// What each open connection of an idle scenario added to one process's resident memory.
std::optional<double> idle_per_conn(const Record& r, const std::string& process) {
    const auto now = number(&r, "rss_" + process), before = number(&r, "rss0_" + process);
    const auto open = number(&r, "open");
    if (!now || !before || !open || *open <= 0) return std::nullopt;
    // Growth is clamped at zero, so a process that shrank counts as adding nothing. From 50 MiB to
    // 58 MiB with 1000 open connections gives about 8389 bytes each.
    return std::max(0.0, *now - *before) / *open;
}

std::string detail_text(const Record& r) {
    std::vector<std::string> parts;
    // Per CPU-second of the proxy processes: what a busy machine does not blur.
    const auto cpu = number(&r, "cpu");
    if (r.scenario == "bulk" || r.scenario == "par64") {
        if (auto b = number(&r, "bytes")) parts.push_back(fmt::format("{:.2f} GiB", *b / (1ull << 30)));
        // The cpu field is a percentage of one core, so dividing by 100 gives CPU-seconds per
        // second. At 1e9 bytes per second and 250 percent the result is 400 MB per CPU-s.
        if (auto bps = number(&r, "bps"); bps && cpu && *cpu > 0)
            parts.push_back(fmt::format("{:.0f} MB per CPU-s", *bps / 1e6 / (*cpu / 100)));
    } else if (r.scenario == "connrate") {
        if (auto f = number(&r, "failed"); f && *f > 0) parts.push_back(fmt::format("{:.0f} failed", *f));
        if (auto cps = number(&r, "cps"); cps && cpu && *cpu > 0)
            parts.push_back(fmt::format("{:.0f} conn per CPU-s", *cps / (*cpu / 100)));
    } else if (r.scenario == "idle" || r.scenario == "burstidle") {
        if (auto n = number(&r, "open")) parts.push_back(fmt::format("{:.0f} open", *n));
        for (const auto& [k, v] : r.fields) {
            if (!k.starts_with("rss_")) continue;
            const std::string name = k.substr(4);
            const double now = number(&r, k).value_or(0);
            const double before = number(&r, "rss0_" + name).value_or(0);
            // The change in brackets is in MiB and keeps its sign, unlike idle_per_conn. Without a
            // starting value the whole figure counts as growth.
            parts.push_back(fmt::format("{} {} ({:+.1f})", name, mib(now), (now - before) / (1 << 20)));
        }
        if (auto per = idle_per_conn(r, "tessel")) parts.push_back(fmt::format("tessel {:.1f} KiB per conn", *per / 1024));
    }
    // Separate from the "error" field: this one is added for any scenario and does not replace the
    // result.
    if (auto it = r.fields.find("first_error"); it != r.fields.end())
        parts.push_back("first error: " + it->second);
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

std::string cpu_text(const Record& r) {
    const auto c = number(&r, "cpu");
    return c ? fmt::format("{:.0f}%", *c) : "";
}

}  // namespace

// Each line holds row, scenario and a list of key=value fields split by semicolons. Lines without
// exactly three columns, or with an empty row or scenario, are skipped, so a value cannot contain
// a tab or a semicolon.
std::vector<Record> parse_records(std::string_view text) {
    std::vector<Record> out;
    for (auto line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto cols = split(line, '\t');
        if (cols.size() != 3 || cols[0].empty() || cols[1].empty()) continue;
        Record r{std::string(cols[0]), std::string(cols[1]), {}};
        for (auto field : split(cols[2], ';')) {
            // Only the first equals sign separates, so "a=b=c" stores "b=c" under "a". A repeated
            // key keeps its last value.
            const auto eq = field.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            r.fields[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
        }
        // A later line for the same row and scenario replaces the earlier record whole, in its old
        // position. This keeps pairs unique, which find() relies on when it returns the first
        // match.
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const Record& o) { return o.row == r.row && o.scenario == r.scenario; });
        if (same != out.end())
            *same = std::move(r);
        else
            out.push_back(std::move(r));
    }
    return out;
}

// Resident memory an idle relayed connection may add to tessel (Direct, either listener).
constexpr double kIdleConnLimit = 8 * 1024;
// What an idle ovra2 carrier_tls tunnel added to tessel's resident memory while it held its
// relay and TLS record buffers (1000 tunnels: +91.3 MiB, about 130 MiB in all).
constexpr double kTlsTunnelBefore = 91.3 * (1 << 20) / 1000;

// A target is added only when both its figures exist, so a partial run is judged on what it
// measured and an empty list gives no targets.
std::vector<Target> judge_targets(const std::vector<Record>& records) {
    std::vector<Target> out;
    // The best of the peer proxies: the highest figure, or the lowest where less is better.
    auto best_peer = [&](std::string_view scenario, const std::string& key,
                         bool higher) -> std::pair<std::optional<double>, std::string> {
        std::optional<double> best;
        std::string name;
        // The strict comparison keeps the earlier name in kPeers on a tie.
        for (auto peer : kPeers)
            if (auto v = figure(records, peer, scenario, key); v && (!best || (higher ? *v > *best : *v < *best))) {
                best = v;
                name = std::string(peer);
            }
        return {best, name};
    };
    auto at_least = [&](std::string_view row, std::string_view scenario, const std::string& key,
                        std::optional<double> other, std::string other_name, double share, const char* unit,
                        double unit_scale) {
        const auto mine = figure(records, row, scenario, key);
        if (!mine || !other) return;
        const std::string need = share == 1.0 ? other_name : fmt::format("{} x {}", share, other_name);
        // The text shows rounded figures but the verdict uses the full ones. With direct at 1000
        // MB/s, a share of 0.8 and 850 MB/s measured, it ends in "850 MB/s >= 0.8 x direct (800
        // MB/s)" and holds.
        out.push_back({fmt::format("{} {} {:.0f} {} >= {} ({:.0f} {})", row, scenario, *mine / unit_scale,
                                   unit, need, *other * share / unit_scale, unit),
                       *mine >= *other * share});
    };
    for (const auto* scenario : {"bulk", "connrate"}) {
        const std::string key = std::string_view(scenario) == "bulk" ? "bps" : "cps";
        std::optional<double> best;
        std::string best_name;
        for (auto peer : kPeers)
            if (auto v = figure(records, peer, scenario, key); v && (!best || *v > *best)) {
                best = v;
                best_name = std::string(peer);
            }
        const bool bulk = key == "bps";
        for (auto row : kTesselDirect)
            at_least(row, scenario, key, best, "best peer " + best_name, 1.0, bulk ? "MB/s" : "conn/s",
                     bulk ? 1e6 : 1.0);
    }
    for (auto row : kTesselDirect)
        at_least(row, "bulk", "bps", figure(records, kBaseline, "bulk", "bps"), "direct", 0.8, "MB/s", 1e6);
    for (auto row : kTesselDirect)
        at_least(row, "connrate", "cps", best_peer("connrate", "cps", true).first,
                 "best peer " + best_peer("connrate", "cps", true).second, 2.0, "conn/s", 1.0);
    // Takes the measured value ready-made, because idle growth is derived from several fields by
    // idle_per_conn rather than read from one.
    auto at_most = [&](std::string_view row, std::string_view scenario, std::optional<double> mine,
                       std::optional<double> limit, const std::string& limit_name, const char* unit, double scale) {
        if (!mine || !limit) return;
        out.push_back({fmt::format("{} {} {:.1f} {} <= {} ({:.1f} {})", row, scenario, *mine / scale, unit,
                                   limit_name, *limit / scale, unit),
                       *mine <= *limit});
    };
    for (auto row : kTesselDirect) {
        for (const auto* scenario : {"idle", "burstidle"})
            if (const Record* idle = find(records, row, scenario))
                at_most(row, scenario, idle_per_conn(*idle, "tessel"), kIdleConnLimit, "limit", "KiB per conn", 1024);
        for (const auto* scenario : {"short64", "short256"}) {
            // Lower is better for delay, so the bar is the peer with the smallest p99.
            const auto [best, name] = best_peer(scenario, "p99", false);
            at_most(row, scenario, figure(records, row, scenario, "p99"), best, "best peer " + name + " p99",
                    "ms p99", 1000);
        }
    }
    // The limit works out at about 46.7 KiB per tunnel, half of roughly 93.5.
    if (const Record* idle = find(records, "ovra2-tls", "idle"))
        at_most("ovra2-tls", "idle", idle_per_conn(*idle, "tessel"), kTlsTunnelBefore / 2,
                "half of the figure before idle tunnels released their buffers", "KiB per tunnel", 1024);
    at_least("ovra2-tls", "bulk", "bps", figure(records, "ovra2-native", "bulk", "bps"), "ovra2-native", 0.5,
             "MB/s", 1e6);
    // The bar is what ovra2-tls reached in the same records, so it moves with that row's result.
    for (auto row : {"anytls", "morph", "morph-cold"})
        at_least(row, "bulk", "bps", figure(records, "ovra2-tls", "bulk", "bps"), "ovra2-tls", 0.5, "MB/s",
                 1e6);
    return out;
}

Report render_report(const std::vector<Record>& records) {
    Report rep;
    std::string& t = rep.text;
    t += "| row | scenario | result | vs direct | proxy CPU | detail |\n";
    t += "|---|---|---|---|---|---|\n";
    for (const auto& r : records)
        t += fmt::format("| {} | {} | {} | {} | {} | {} |\n", r.row, r.scenario, result_text(r),
                         versus_text(records, r), cpu_text(r), detail_text(r));
    rep.targets = judge_targets(records);
    if (!rep.targets.empty()) {
        t += "\nTargets:\n\n";
        for (const auto& target : rep.targets) {
            t += fmt::format("- {}: {}\n", target.held ? "held" : "MISSED", target.text);
            // One missed target clears the flag for good. Targets left out for lack of figures do
            // not affect it.
            rep.targets_held = rep.targets_held && target.held;
        }
    }
    return rep;
}

}  // namespace proxy_bench
