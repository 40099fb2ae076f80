/*
 * Picks DNS upstreams for names under a fixed table of suffixes, and separately tests whether a
 * name is shaped like a dotted host name. The lookup folds case, takes the first class with a
 * matching suffix and builds its upstream list from the settings passed in, so no result is cached
 * between calls. No match gives nullopt, which differs from a match whose list came out empty
 * because the settings lack the resolvers it needs.
 */
#include "engine/special_domains.hpp"

#include <algorithm>
#include <array>

#include "engine/unicode_text.hpp"

namespace tessel::engine {
namespace {

using Kind = DnsUpstream::Kind;

// D1 and D2 are the first and second entries of domestic_resolvers.
enum class Via : std::uint8_t { System, SystemAndD1, DohAndD1, SystemAndD2 };

// Suffixes must be lower case and without a leading dot, because matches compares them as they
// stand with a lower-cased name.
struct SpecialClass {
    std::vector<std::string_view> suffixes;
    Via via;
};

const std::array<SpecialClass, 6>& special_classes() {
    static const std::array<SpecialClass, 6> classes{{
        {{"lan", "local", "internal", "intranet", "corp", "home.arpa"}, Via::System},
        {{"router", "routerlogin.net", "tplinkwifi.net", "miwifi.com", "asusrouter.com"}, Via::System},
        {{"edu.cn", "ac.cn"}, Via::SystemAndD1},
        {{"connectivitycheck.gstatic.com", "connectivitycheck.android.com", "clients3.google.com",
          "captive.apple.com", "www.msftconnecttest.com", "www.msftncsi.com", "detectportal.firefox.com"},
         Via::System},
        {{"alicdn.com", "alipay.com"}, Via::DohAndD1},
        {{"pool.ntp.org"}, Via::SystemAndD2},
    }};
    return classes;
}

// The byte before the suffix must be a dot, so "nas.lan" falls under "lan" and "vlan" does not.
bool matches(std::string_view name, std::string_view suffix) {
    if (name == suffix) return true;
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name[name.size() - suffix.size() - 1] == '.';
}

// A resolver that is not configured is left out without an error.
void add_plain(std::vector<DnsUpstream>& out, const DnsSettings& s, std::size_t index) {
    if (index < s.domestic_resolvers.size()) out.push_back({Kind::Plain, s.domestic_resolvers[index], {}});
}

std::vector<DnsUpstream> upstreams_of(Via via, const DnsSettings& s) {
    std::vector<DnsUpstream> out;
    switch (via) {
        case Via::System:
            out.push_back({Kind::SystemDns, {}, {}});
            break;
        case Via::SystemAndD1:
            out.push_back({Kind::SystemDns, {}, {}});
            add_plain(out, s, 0);
            break;
        case Via::DohAndD1:
            // Without a DoH endpoint only the domestic resolver remains, and with neither the list
            // is empty.
            if (!s.doh_endpoints.empty())
                out.push_back({Kind::Doh, s.doh_endpoints[0].address, s.doh_endpoints[0].tls_name});
            add_plain(out, s, 0);
            break;
        case Via::SystemAndD2:
            out.push_back({Kind::SystemDns, {}, {}});
            add_plain(out, s, 1);
            break;
    }
    return out;
}

bool is_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::vector<DnsUpstream>> special_upstreams_for(const DnsSettings& settings,
                                                              std::string_view name) {
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    const std::string key = ascii_lower(name);
    for (const auto& c : special_classes())
        for (auto suffix : c.suffixes)
            if (matches(key, suffix)) return upstreams_of(c.via, settings);
    return std::nullopt;
}

bool is_global_domain_name(std::string_view name) {
    auto t = trim_unicode_space(name);
    while (!t.empty() && t.back() == '.')
        t.remove_suffix(1);
    // Trailing dots are already gone, so "example.com." passes while "localhost." has no dot left
    // and fails.
    if (t.find('.') == std::string_view::npos) return false;
    for (;;) {
        const auto dot = t.find('.');
        const auto label = t.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), is_label_byte)) return false;
        if (dot == std::string_view::npos) return true;
        t.remove_prefix(dot + 1);
    }
}

}  // namespace tessel::engine
