/*
 * Turns address text into TCP endpoints, parsing literals itself and leaving other names to
 * getaddrinfo. Both lookups can end in resolve: lookup_host after trying a literal and splitting
 * off the port, lookup_name after ruling out a colon. The parsers report a mismatch as an empty
 * optional, and the lookups decide which error that becomes. Calls share no state except errno,
 * which resolver_error reads and which must therefore still be the one left by getaddrinfo.
 */
#include "ovra/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "net/ip_literal.hpp"
#include "net/target.hpp"

namespace tessel::ovra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A configured address is split at its last colon, brackets and all.
struct AddressText {
    std::string_view host;
    std::string_view port;
};

// Both views point into the caller's text and live no longer than it does. The host is not checked
// here: "fd00::1:443" gives "fd00::1" and "443".
std::optional<AddressText> split_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return AddressText{text.substr(0, colon), text.substr(colon + 1)};
}

// A configured address writes its port as one to five digits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Length alone refuses "000080"; "65536" gets past this line and is turned down by the digit
    // parser.
    if (text.size() > 5) return std::nullopt;
    return net::parse_port_digits(text);
}

std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
    unsigned long scope = 0;
    if (auto pct = text.find('%'); pct != std::string_view::npos) {
        auto digits = text.substr(pct + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character that is no digit, so "1x" yields 1 with `end`
        // short of the text; comparing `end` refuses it. A value too large for unsigned shows up
        // in `ec`.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        scope = value;
        text = text.substr(0, pct);
    }
    // inet_pton reads up to a terminating zero, which a view into longer text does not have.
    std::string host(text);
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), a.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes, scope);
}

IoError resolver_error(int code) {
    if (code == EAI_SYSTEM) return IoError::from_errno(errno);
    return {ErrorKind::Other, fmt::format("failed to lookup address information: {}", ::gai_strerror(code))};
}

// The system resolver's addresses of `host`, each with `port`.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once per type, which would put duplicates
    // into the result.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    // resolver_error reads errno for EAI_SYSTEM; clearing it keeps the value of an earlier call
    // from being reported as the cause.
    errno = 0;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw); rc != 0)
        return fail(resolver_error(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);

    std::vector<tcp::endpoint> out;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        // The length is checked before the copy reads a whole structure. Entries of other families
        // are skipped, so a successful result can still be empty.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sa;
            std::memcpy(&sa, ai->ai_addr, sizeof sa);
            out.emplace_back(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), port);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sa;
            std::memcpy(&sa, ai->ai_addr, sizeof sa);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), sa.sin6_addr.s6_addr, bytes.size());
            out.emplace_back(asio::ip::address_v6(bytes, sa.sin6_scope_id), port);
        }
    }
    return out;
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
    const auto split = split_address(text);
    if (!split) return std::nullopt;
    const auto port = parse_port(split->port);
    if (!port) return std::nullopt;
    const auto host = split->host;
    // The size test comes first because front() and back() need a non-empty host, which ":80" does
    // not give.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
        if (!v6) return std::nullopt;
        return tcp::endpoint(*v6, *port);
    }
    auto v4 = net::parse_ipv4(host);
    if (!v4) return std::nullopt;
    return tcp::endpoint(*v4, *port);
}

Result<std::vector<tcp::endpoint>> lookup_host(const std::string& target) {
    if (auto literal = parse_socket_addr(target)) return std::vector<tcp::endpoint>{*literal};
    // An empty result from parse_socket_addr does not say what was wrong, so the text is split
    // again to tell a missing colon ("localhost") from a bad port ("localhost:http").
    const auto split = split_address(target);
    if (!split) return fail(ErrorKind::InvalidInput, "invalid socket address");
    const auto port = parse_port(split->port);
    if (!port) return fail(ErrorKind::InvalidInput, "invalid port value");
    return resolve(std::string(split->host), *port);
}

Result<std::vector<tcp::endpoint>> lookup_name(const std::string& name, std::uint16_t port) {
    if (name.find(':') != std::string::npos) {
        if (auto v6 = parse_ipv6(name)) return std::vector<tcp::endpoint>{tcp::endpoint(*v6, port)};
        return fail(resolver_error(EAI_NONAME));
    }
    return resolve(name, port);
}

std::vector<tcp::endpoint> first_ipv4(const std::vector<tcp::endpoint>& all, std::size_t limit) {
    std::vector<tcp::endpoint> out;
    for (const auto& e : all) {
        if (out.size() >= limit) break;
        if (e.address().is_v4()) out.push_back(e);
    }
    return out;
}

}  // namespace tessel::ovra
