#pragma once
// A connection target: the host (an IPv4 address, an IPv6 address or a name) and the port that a
// client asked for. Built once where the request is read, compared as a value, and written as
// text in one place.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tessel::net {

// Why a port a client wrote could not be read: none written, or a text that is no port.
enum class PortFault : std::uint8_t { None, Missing, Empty, InvalidDigit, TooLarge };

class Target {
  public:
    // A name is kept as the client wrote it: no case folding, trailing dots kept.
    using Host = std::variant<boost::asio::ip::address_v4, boost::asio::ip::address_v6, std::string>;

    // "host:port" or "[v6]:port". The host is a complete IPv4 literal, a complete IPv6 literal
    // (in brackets, or bare and split at the last colon), or a non-empty name without a colon
    // or bracket; the port is decimal, an optional "+" and leading zeros allowed, 0 to 65535.
    // Nothing for any other text.
    static std::optional<Target> parse(std::string_view text);
    // The address and port of an endpoint; an IPv6 scope is dropped.
    static Target of(const boost::asio::ip::tcp::endpoint& at);
    static Target of(const boost::asio::ip::address& address, std::uint16_t port);
    // A name as a client sent it; one that is a complete IPv4 or IPv6 literal is that address.
    static Target named(std::string name, std::uint16_t port);
    // A host whose port could not be read: port 0, which the Direct connect and the dials refuse,
    // with the fault that each protocol's refusal names.
    static Target unread_port(std::string host, PortFault fault);

    const Host& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    PortFault port_fault() const { return port_fault_; }

    const boost::asio::ip::address_v4* ipv4() const { return std::get_if<boost::asio::ip::address_v4>(&host_); }
    const boost::asio::ip::address_v6* ipv6() const { return std::get_if<boost::asio::ip::address_v6>(&host_); }
    const std::string* name() const { return std::get_if<std::string>(&host_); }
    // The address of an address target.
    std::optional<boost::asio::ip::address> address() const;

    // The host without brackets: the dotted quad, the compressed IPv6 form, or the name.
    std::string host_text() const;
    // The host and port joined by a colon, an IPv6 host and a name holding a colon in brackets:
    // for logs and wire fields.
    std::string text() const;

    bool operator==(const Target&) const = default;

  private:
    Target(Host host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

    Host host_;
    std::uint16_t port_ = 0;
    PortFault port_fault_ = PortFault::None;
};

// A host and port text as every reader of one splits it: a host in brackets is what the brackets
// hold, and the port is what follows a colon right after them (none when no colon follows);
// otherwise the text is split at its last colon (no port without one). Never fails.
struct HostPortText {
    std::string_view host;
    std::optional<std::string_view> port;
    bool bracketed = false;
};
HostPortText split_host_port_text(std::string_view text);

// The one port reader: decimal digits only, as many leading zeros as written, 0 to 65535. Nothing
// for an empty text or any other character. Each text form puts its own rules around it.
std::optional<std::uint16_t> parse_port_digits(std::string_view digits);
// A port as target texts write it: decimal digits after an optional "+", leading zeros allowed,
// 0 to 65535. Nothing for an empty text, a lone sign or any other character.
std::optional<std::uint16_t> parse_target_port(std::string_view text);
// Why parse_target_port reads no port from `text` (None when it reads one).
PortFault target_port_fault(std::string_view text);
// "empty text", "invalid digit" or "number too large"; "missing" or "" for the others.
std::string_view port_fault_reason(PortFault fault);

// The sixteen bytes in the compressed form of RFC 5952, IPv4-mapped ones as ::ffff:a.b.c.d.
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace tessel::net
