/*
 * Turns host and port text into a Target and writes it back. Target::parse splits the text, reads
 * the port, then classifies the host as an address or a name; the other factories skip the split
 * but share host_of, so an address compares equal however it arrived. Port reading is layered:
 * parse_port_digits takes bare digits, parse_target_port allows a sign before them, and
 * target_port_fault explains a refusal.
 */
#include "net/target.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "net/ip_literal.hpp"

namespace tessel::net {

namespace asio = boost::asio;

namespace {

// Rebuilding from the bytes alone leaves the scope id at 0, so fe80::1 with scope 3 equals plain
// fe80::1.
asio::ip::address_v6 without_scope(const asio::ip::address_v6& a) {
    return asio::ip::address_v6(a.to_bytes());
}

Target::Host host_of(const asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4();
    return without_scope(a.to_v6());
}

}  // namespace

HostPortText split_host_port_text(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close != std::string_view::npos) {
            const std::string_view after = text.substr(close + 1);
            // Anything but a colon after the bracket means no port: "[::1]x80" gives the host ::1
            // and drops "x80", and Target::parse then refuses it for the missing port.
            if (!after.starts_with(':')) return {text.substr(1, close - 1), std::nullopt, true};
            return {text.substr(1, close - 1), after.substr(1), true};
        }
    }
    // An opening bracket that is never closed lands here too: "[::1:443" splits into "[::1" and
    // "443", and Target::parse refuses that host for its bracket.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Checked digit by digit so that a long text cannot wrap around into range.
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // value is at most 65535 before this step, so it peaks at 65535 * 10 + 9 = 655359, well
        // within 32 bits.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parse_target_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_port_digits(text);
}

PortFault target_port_fault(std::string_view text) {
    if (text.empty()) return PortFault::Empty;
    // A lone sign has no digit to read.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return PortFault::InvalidDigit;
    for (char c : text)
        if (c < '0' || c > '9') return PortFault::InvalidDigit;
    // Only digits are left by now, so a failed read can only mean a value above 65535.
    return parse_target_port(text) ? PortFault::None : PortFault::TooLarge;
}

std::string_view port_fault_reason(PortFault fault) {
    switch (fault) {
        case PortFault::None: return "";
        case PortFault::Missing: return "missing";
        case PortFault::Empty: return "empty text";
        case PortFault::InvalidDigit: return "invalid digit";
        case PortFault::TooLarge: return "number too large";
    }
    return "";
}

std::optional<Target> Target::parse(std::string_view text) {
    const HostPortText split = split_host_port_text(text);
    if (!split.port) return std::nullopt;
    const auto port = parse_target_port(*split.port);
    if (!port) return std::nullopt;
    if (split.bracketed) {
        const auto literal = parse_ip_literal(split.host);
        if (!literal || !literal->is_v6()) return std::nullopt;
        return Target(host_of(*literal), *port);
    }
    if (split.host.empty()) return std::nullopt;
    // Literals come before the colon check because a bare IPv6 host holds colons itself: "::1:80"
    // becomes ::1 with port 80 here, while "a:b:80" falls through and is refused.
    if (const auto literal = parse_ip_literal(split.host)) return Target(host_of(*literal), *port);
    if (split.host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    return Target(std::string(split.host), *port);
}

Target Target::of(const asio::ip::tcp::endpoint& at) {
    return of(at.address(), at.port());
}

Target Target::of(const asio::ip::address& address, std::uint16_t port) {
    return Target(host_of(address), port);
}

Target Target::named(std::string name, std::uint16_t port) {
    // Unlike parse, this refuses nothing: an empty name or one with colons is stored as given.
    if (const auto literal = parse_ip_literal(name)) return Target(host_of(*literal), port);
    return Target(std::move(name), port);
}

Target Target::unread_port(std::string host, PortFault fault) {
    Target t = named(std::move(host), 0);
    t.port_fault_ = fault;
    return t;
}

std::optional<asio::ip::address> Target::address() const {
    if (const auto* v4 = ipv4()) return asio::ip::address(*v4);
    if (const auto* v6 = ipv6()) return asio::ip::address(*v6);
    return std::nullopt;
}

std::string Target::host_text() const {
    if (const auto* v4 = ipv4()) return v4->to_string();
    if (const auto* v6 = ipv6()) {
        const auto bytes = v6->to_bytes();
        return ipv6_text(bytes);
    }
    return *name();
}

std::string Target::text() const {
    // A name holding a colon (a zoned IPv6 address a client wrote) is bracketed as well, as the
    // client wrote it.
    const std::string* n = name();
    if (ipv6() || (n && n->find(':') != std::string::npos)) return fmt::format("[{}]:{}", host_text(), port_);
    return fmt::format("{}:{}", host_text(), port_);
}

std::string ipv6_text(std::span<const std::uint8_t, 16> b) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xffff;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    std::size_t best_at = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_at = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as "0". Index 8 is one the loop below never reaches, so no
    // "::" is written.
    if (best_len < 2) best_at = 8;

    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_at) {
            out += "::";
            // The loop's own ++i adds the last step. For 2001:db8::1 the run starts at 2 with
            // length 5, so i becomes 6 here and 7 on the next pass.
            i += best_len - 1;
            continue;
        }
        // No separator is due at the start or right after "::", which already ends in a colon.
        if (!out.empty() && !out.ends_with(':')) out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

}  // namespace tessel::net
