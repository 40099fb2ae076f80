/*
 * Decides whether a host text is an IP address. A strict dotted-quad reader goes first, and only a
 * text with a colon and no zone is handed to Asio. Asio reports failure through an error code, so
 * a bad literal comes back as an empty result.
 */
#include "net/ip_literal.hpp"

#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/ip/address_v6.hpp>

namespace tessel::net {

namespace asio = boost::asio;

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view s) {
    if (s.size() > 15) return std::nullopt;
    std::array<unsigned char, 4> octets{};
    for (std::size_t part = 0; part < 4; ++part) {
        std::size_t n = 0;
        unsigned v = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9')
            v = v * 10 + static_cast<unsigned>(s[n++] - '0');
        // A long digit run may wrap v, but n > 3 rejects it anyway. "0" passes; "01" fails on its
        // leading zero.
        if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
        octets[part] = static_cast<unsigned char>(v);
        s.remove_prefix(n);
        if (part < 3) {
            if (s.empty() || s[0] != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return asio::ip::address_v4(octets);
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view host) {
    if (auto v4 = parse_ipv4(host)) return asio::ip::address(*v4);
    // A zone names an interface of this host, which no target may.
    if (host.find(':') == std::string_view::npos || host.find('%') != std::string_view::npos)
        return std::nullopt;
    boost::system::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
}

}  // namespace tessel::net
