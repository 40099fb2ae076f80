/*
 * Sorts a host text into IPv4 bytes, IPv6 bytes or a name; the name case returns a view, so the
 * caller's text must outlive it.
 */
#include "anytls/target_text.hpp"

#include <arpa/inet.h>

#include <string>

#include "net/ip_literal.hpp"

namespace tessel::anytls {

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
