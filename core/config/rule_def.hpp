#pragma once
// The two records that the configuration nests, and the readers of the configuration's lists.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace tessel::config {

class JsonTextReader;

// One routing rule as the configuration states it; its texts are judged by the rule compiler.
struct RuleDef {
    std::string type;
    std::string value;
    std::string action;
    std::optional<std::string> network;
    std::optional<std::uint16_t> port;

    bool operator==(const RuleDef&) const = default;
};

// One alternative entry point of the current node.
struct EntryCandidate {
    std::string kind;
    std::string name;
    std::string server;
    std::string server_ip;
    std::uint16_t port = 0;

    bool operator==(const EntryCandidate&) const = default;
};

// From text, each reader consumes the array at the reader's position; its errors end with the
// line and column. From a parsed value, errors carry no position.
std::expected<std::vector<RuleDef>, std::string> read_ruledef_list(JsonTextReader& reader);
std::expected<std::vector<RuleDef>, std::string> read_ruledef_list(const boost::json::value& value);
std::expected<std::vector<EntryCandidate>, std::string> read_entry_candidate_list(JsonTextReader& reader);
std::expected<std::vector<EntryCandidate>, std::string> read_entry_candidate_list(
    const boost::json::value& value);
std::expected<std::vector<std::string>, std::string> read_string_list(JsonTextReader& reader);
std::expected<std::vector<std::string>, std::string> read_string_list(const boost::json::value& value);

}  // namespace tessel::config
