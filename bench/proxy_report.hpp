#pragma once
// The proxy benchmark's records and the report made from them: one markdown table row per
// (row, scenario) with ratios to the direct baseline, then the throughput targets.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace proxy_bench {

// One measured (row, scenario): the fields of its "key=value;key=value" record.
struct Record {
    std::string row;
    std::string scenario;
    std::map<std::string, std::string> fields;
};

// Lines of "row<TAB>scenario<TAB>fields"; blank and malformed lines are skipped. A later record
// of the same (row, scenario) replaces an earlier one.
std::vector<Record> parse_records(std::string_view text);

struct Target {
    std::string text;  // what is compared, with both figures
    bool held = false;
};

struct Report {
    std::string text;
    std::vector<Target> targets;
    bool targets_held = true;  // every target that could be judged held
};

// The targets that both sides of are present in `records`.
std::vector<Target> judge_targets(const std::vector<Record>& records);
Report render_report(const std::vector<Record>& records);

}  // namespace proxy_bench
