#include "anytls/target_text.hpp"

#include <arpa/inet.h>

#include <string>

#include "net/ip_literal.hpp"

namespace tessel::anytls {

Result<std::uint16_t> parse_target_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (text.empty()) return fail(ErrorKind::InvalidInput, "bad port: empty text");
    if (digits.empty()) return fail(ErrorKind::InvalidInput, "bad port: invalid digit");
    std::uint32_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(ErrorKind::InvalidInput, "bad port: invalid digit");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            too_large = true;
            value = 65536;
        }
    }
    if (too_large) return fail(ErrorKind::InvalidInput, "bad port: number too large");
    return static_cast<std::uint16_t>(value);
}

TargetHost classify_host(std::string_view host) {
    if (const auto v4 = net::parse_ipv4(host)) return v4->to_bytes();
    if (host.find(':') != std::string_view::npos && host.size() < INET6_ADDRSTRLEN) {
        const std::string text(host);
        Ipv6Bytes v6{};
        if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
    }
    return host;
}

}  // namespace tessel::anytls
