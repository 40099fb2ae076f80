#include "engine/dns_settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "engine/log_targets.hpp"
#include "engine/unicode_text.hpp"
#include "ovra/host_lookup.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {
namespace {

constexpr std::size_t kMaxDomestic = 4;
constexpr std::size_t kMaxDoh = 2;

std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = text.find(',');
        out.push_back(trim_unicode_space(text.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

bool is_ipv4_socket_address(std::string_view text) {
    const auto addr = ovra::parse_socket_addr(text);
    return addr && addr->address().is_v4();
}

}  // namespace

DnsSettings DnsSettings::builtin() {
    DnsSettings s;
    s.domestic_resolvers = {"223.5.5.5:53", "223.6.6.6:53", "119.29.29.29:53", "180.76.76.76:53"};
    s.doh_endpoints = {{"223.5.5.5:443", "dns.alidns.com"}, {"1.12.12.12:443", "doh.pub"}};
    return s;
}

DnsSettings DnsSettings::from_environment() {
    auto s = builtin();
    if (const char* v = std::getenv("BRENLOW_DOMESTIC_DNS"); v && *v) {
        if (auto parsed = parse_domestic_dns_override(v))
            s.domestic_resolvers = std::move(*parsed);
        else
            TLOG_WARN(kDnsLog, "[DNS] ignoring BRENLOW_DOMESTIC_DNS: {}", parsed.error());
    }
    if (const char* v = std::getenv("BRENLOW_DOH_ENDPOINTS"); v && *v) {
        if (auto parsed = parse_doh_endpoints_override(v))
            s.doh_endpoints = std::move(*parsed);
        else
            TLOG_WARN(kDnsLog, "[DNS] ignoring BRENLOW_DOH_ENDPOINTS: {}", parsed.error());
    }
    return s;
}

const DnsSettings& dns_settings() {
    static const DnsSettings* settings = new DnsSettings(DnsSettings::from_environment());
    return *settings;
}

std::string DnsSettings::default_primary() const {
    return domestic_resolvers.empty() ? std::string() : domestic_resolvers.front();
}

std::expected<std::vector<std::string>, std::string> parse_domestic_dns_override(std::string_view text) {
    std::vector<std::string> out;
    for (auto item : split_commas(text)) {
        auto server = normalize_dns_server(item);
        if (!is_ipv4_socket_address(server))
            return std::unexpected(fmt::format("not an IPv4 server: {:?}", item));
        out.push_back(std::move(server));
    }
    if (out.size() > kMaxDomestic) return std::unexpected(fmt::format("more than {} servers", kMaxDomestic));
    return out;
}

std::expected<std::vector<DohEndpoint>, std::string> parse_doh_endpoints_override(std::string_view text) {
    std::vector<DohEndpoint> out;
    for (auto item : split_commas(text)) {
        const auto hash = item.find('#');
        if (hash == std::string_view::npos) return std::unexpected(fmt::format("no #tls-name in {:?}", item));
        DohEndpoint ep{std::string(trim_unicode_space(item.substr(0, hash))),
                       std::string(trim_unicode_space(item.substr(hash + 1)))};
        if (!is_ipv4_socket_address(ep.address))
            return std::unexpected(fmt::format("not an IPv4 address and port: {:?}", ep.address));
        if (ep.tls_name.empty()) return std::unexpected(fmt::format("empty TLS name in {:?}", item));
        out.push_back(std::move(ep));
    }
    if (out.size() > kMaxDoh) return std::unexpected(fmt::format("more than {} endpoints", kMaxDoh));
    return out;
}

std::string normalize_dns_server(std::string_view text) {
    const auto trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return {};
    if (trimmed.find(':') == std::string_view::npos) return fmt::format("{}:53", trimmed);
    return std::string(trimmed);
}

}  // namespace tessel::engine
