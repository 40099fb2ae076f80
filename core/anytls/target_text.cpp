#include "anytls/target_text.hpp"

#include <arpa/inet.h>

#include <string>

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

namespace {

// Four decimal octets, each 0 to 255 without leading zeros.
bool parse_dotted_quad(std::string_view text, Ipv4Bytes& out) {
    if (text.size() > 15) return false;
    std::size_t part = 0;
    std::size_t pos = 0;
    while (part < 4) {
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        const std::size_t len = end - pos;
        if (len == 0 || len > 3 || (len > 1 && text[pos] == '0')) return false;
        unsigned v = 0;
        for (std::size_t i = pos; i < end; ++i)
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        if (v > 255) return false;
        out[part++] = static_cast<std::uint8_t>(v);
        if (part < 4) {
            if (end >= text.size() || text[end] != '.') return false;
            pos = end + 1;
        } else if (end != text.size()) {
            return false;
        }
    }
    return true;
}

}  // namespace

TargetHost classify_host(std::string_view host) {
    Ipv4Bytes v4{};
    if (parse_dotted_quad(host, v4)) return v4;
    if (host.find(':') != std::string_view::npos && host.size() < INET6_ADDRSTRLEN) {
        const std::string text(host);
        Ipv6Bytes v6{};
        if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
    }
    return host;
}

}  // namespace tessel::anytls
