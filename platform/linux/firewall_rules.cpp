// Firewall rules as nftables rules of one table of our own, each carrying its rule name as its
// comment; the table goes when its last rule does.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netsh_form.hpp"
#include "output_bytes.hpp"

namespace platform {

namespace {

constexpr const char* kNft = "nft";
constexpr const char* kFamily = "inet";
constexpr const char* kTable = "brenlow";
constexpr const char* kChain = "input";

// nft's own failure, as netsh answers one: exit code 1, the reason on standard error.
CommandOutput failed(CommandOutput nft) {
    nft.exit_code = 1;
    return nft;
}

// The handles of the rules in our chain, and of those among them named `name`.
struct Listing {
    std::size_t rules = 0;
    std::vector<std::string> matching;
};

Listing list_rules(std::string_view text, const std::string& name) {
    // A rule line ends in "# handle <n>"; names hold no quotes, so the quoted comment is exact.
    const std::string comment = fmt::format("comment \"{}\"", name);
    Listing out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        auto line = text.substr(pos, nl - pos);
        pos = nl + 1;
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line.remove_prefix(first);
        const auto mark = line.rfind(" # handle ");
        if (mark == std::string_view::npos || line.starts_with("chain ") || line.starts_with("table "))
            continue;
        ++out.rules;
        const auto handle = line.substr(mark + std::string_view(" # handle ").size());
        const bool number =
            !handle.empty() && handle.find_first_not_of("0123456789") == std::string_view::npos;
        if (number && line.find(comment) != std::string_view::npos) out.matching.emplace_back(handle);
    }
    return out;
}

// Appends the blank-separated words of `phrase`, each one argument.
void words(std::vector<std::string>& args, std::string_view phrase) {
    std::size_t pos = 0;
    while (pos < phrase.size()) {
        const auto blank = std::min(phrase.find(' ', pos), phrase.size());
        if (blank > pos) args.emplace_back(phrase.substr(pos, blank - pos));
        pos = blank + 1;
    }
}

}  // namespace

tessel::Result<CommandOutput> add_firewall_rule(const AddFirewallRule& form, const CommandStep& run) {
    // One transaction: the table, its input chain (accepting what no rule names) and the rule.
    std::vector<std::string> args;
    words(args,
          fmt::format("add table {0} {1} ; add chain {0} {1} {2} {{ type filter hook input priority 0 ; "
                      "policy accept ; }} ; add rule {0} {1} {2}",
                      kFamily, kTable, kChain));
    words(args, fmt::format("ip saddr {} ip daddr {} tcp dport {} accept comment", form.remote.to_string(),
                            form.local.to_string(), form.port));
    // The name may hold blanks, so it stays one argument; nft reads it as one quoted string.
    args.push_back(fmt::format("\"{}\"", form.name));
    auto nft = run(kNft, args);
    if (!nft) return nft;
    if (nft->exit_code != 0) return failed(std::move(*nft));
    CommandOutput out;
    out.out = bytes_of("Ok.\n");
    return out;
}

tessel::Result<CommandOutput> delete_firewall_rule(const DeleteFirewallRule& form, const CommandStep& run) {
    auto listed = run(kNft, {"-a", "list", "chain", kFamily, kTable, kChain});
    if (!listed) return listed;
    const auto as_text = [](const std::vector<std::uint8_t>& b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    Listing rules;
    if (listed->exit_code == 0) {
        rules = list_rules(as_text(listed->out), form.name);
    } else if (as_text(listed->err).find("No such file or directory") == std::string_view::npos) {
        return failed(std::move(*listed));
    }  // else: without our table there is nothing of ours to match
    if (rules.matching.empty()) {
        CommandOutput none;
        none.exit_code = 1;
        none.out = bytes_of("\nNo rules match the specified criteria.\n");
        return none;
    }
    std::vector<std::string> args;
    for (const auto& handle : rules.matching)
        words(args, fmt::format("delete rule {} {} {} handle {} ;", kFamily, kTable, kChain, handle));
    if (rules.matching.size() == rules.rules) words(args, fmt::format("delete table {} {}", kFamily, kTable));
    auto nft = run(kNft, args);
    if (!nft) return nft;
    if (nft->exit_code != 0) return failed(std::move(*nft));
    CommandOutput out;
    out.out = bytes_of(fmt::format("\nDeleted {} rule(s).\nOk.\n", rules.matching.size()));
    return out;
}

}  // namespace platform
