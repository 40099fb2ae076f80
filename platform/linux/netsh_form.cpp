/*
 * Reads the words that follow `netsh` into one typed form or a refusal, and runs nothing itself.
 * The first four words choose a reader; the reader gathers the key=value options behind them,
 * compares those that may have one value only, then checks the ones that vary and copies them into
 * the form. A command of the wrong shape is refused with its whole line, a value that fails its
 * check with its key and text. No state is kept between calls.
 */
#include "netsh_form.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace platform {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Keywords are case-insensitive, as netsh reads them.
bool starts_with_words(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
    // Guards the indexing below. Words beyond the keywords are not looked at here; they are left
    // to options().
    if (args.size() < words.size()) return false;
    std::size_t i = 0;
    for (auto w : words)
        if (!iequals(args[i++], w)) return false;
    return true;
}

// The key=value options after the keywords: exactly the keys in `keys`, each once.
std::optional<std::map<std::string, std::string>> options(const std::vector<std::string>& args,
                                                          std::size_t from,
                                                          std::initializer_list<std::string_view> keys) {
    std::map<std::string, std::string> out;
    for (std::size_t i = from; i < args.size(); ++i) {
        // The first '=' splits the word, so a value may itself contain one: name=a=b gives the key
        // name and the value a=b.
        const auto eq = args[i].find('=');
        if (eq == std::string::npos) return std::nullopt;
        // The callers list their keys in lower case, so Name=x has to be lowered before it can
        // match.
        auto key = lower(std::string_view(args[i]).substr(0, eq));
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return std::nullopt;
        // emplace does not overwrite, so a repeated key is refused, also when only the case
        // differs, as in name=a NAME=b.
        if (!out.emplace(std::move(key), args[i].substr(eq + 1)).second) return std::nullopt;
    }
    // Every key in the map is a distinct one of `keys`, so equal counts mean that none is missing.
    // The callers rely on this when they look up options without testing for them.
    if (out.size() != keys.size()) return std::nullopt;
    return out;
}

std::optional<boost::asio::ip::address_v4> ipv4(const std::string& text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return a;
}

std::optional<std::uint16_t> port(std::string_view text) {
    // At most five digits, so the value is no more than 99999 and cannot overflow below; that is
    // why the result of from_chars goes unread. An empty text or +80 is refused here, 0 and 65536
    // after the conversion.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

NetshRefusal unknown(const std::vector<std::string>& args) {
    std::string line = "netsh";
    for (const auto& a : args)
        line += " " + a;
    return {fmt::format("unknown command form: {}", line)};
}

NetshRefusal bad_value(std::string_view key, std::string_view value) {
    return {fmt::format("refused {} value: {}", key, value)};
}

// Options whose values the form fixes.
bool fixed(const std::map<std::string, std::string>& opts,
           std::initializer_list<std::pair<std::string_view, std::string_view>> wanted) {
    // at() throws on an absent key, so this may run only after options() has made sure of the
    // whole set. Values compare without case: protocol=TCP matches tcp.
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const auto& w) { return iequals(opts.at(std::string(w.first)), w.second); });
}

NetshForm set_dns(const std::vector<std::string>& args) {
    auto opts = options(args, 4, {"name", "source", "address", "register", "validate"});
    if (!opts || !fixed(*opts, {{"source", "static"}, {"register", "none"}, {"validate", "no"}}))
        return unknown(args);
    SetDnsServer form;
    form.adapter = (*opts)["name"];
    if (!is_safe_adapter_name(form.adapter)) return bad_value("name", form.adapter);
    auto a = ipv4((*opts)["address"]);
    if (!a) return bad_value("address", (*opts)["address"]);
    form.address = *a;
    return form;
}

NetshForm add_rule(const std::vector<std::string>& args) {
    auto opts = options(
        args, 4,
        {"name", "dir", "action", "protocol", "localip", "remoteip", "localport", "profile", "enable"});
    if (!opts ||
        !fixed(
            *opts,
            {{"dir", "in"}, {"action", "allow"}, {"protocol", "tcp"}, {"profile", "any"}, {"enable", "yes"}}))
        return unknown(args);
    AddFirewallRule form;
    form.name = (*opts)["name"];
    if (!is_safe_rule_name(form.name)) return bad_value("name", form.name);
    auto local = ipv4((*opts)["localip"]);
    if (!local) return bad_value("localip", (*opts)["localip"]);
    auto remote = ipv4((*opts)["remoteip"]);
    if (!remote) return bad_value("remoteip", (*opts)["remoteip"]);
    auto p = port((*opts)["localport"]);
    if (!p) return bad_value("localport", (*opts)["localport"]);
    form.local = *local;
    form.remote = *remote;
    form.port = *p;
    return form;
}

NetshForm delete_rule(const std::vector<std::string>& args) {
    auto opts = options(args, 4, {"name"});
    if (!opts) return unknown(args);
    DeleteFirewallRule form{(*opts)["name"]};
    if (!is_safe_rule_name(form.name)) return bad_value("name", form.name);
    return form;
}

bool name_chars(std::string_view name, std::size_t max, bool blank) {
    return !name.empty() && name.size() <= max && std::all_of(name.begin(), name.end(), [&](char c) {
        // Plain ASCII ranges, so the locale has no say; quotes, slashes, control characters and
        // bytes above 127 are refused.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.' || (blank && c == ' ');
    });
}

}  // namespace

bool is_safe_adapter_name(std::string_view name) {
    // An interface name: at most 15 bytes; "." and ".." are no names.
    return name_chars(name, 15, false) && name != "." && name != "..";
}

bool is_safe_rule_name(std::string_view name) {
    return name_chars(name, 64, true);
}

NetshForm parse_netsh(const std::vector<std::string>& args) {
    if (starts_with_words(args, {"interface", "ipv4", "set", "dnsservers"})) return set_dns(args);
    if (starts_with_words(args, {"advfirewall", "firewall", "add", "rule"})) return add_rule(args);
    if (starts_with_words(args, {"advfirewall", "firewall", "delete", "rule"})) return delete_rule(args);
    return unknown(args);
}

}  // namespace platform
