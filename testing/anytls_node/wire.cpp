/*
 * Writes frames and packet addresses to the end of a byte buffer and reads addresses from the
 * front of a span, with multi-byte numbers high byte first. Both address readers share one parser
 * and differ only in the type numbers they hand it. The parser reports how many bytes it consumed,
 * so the caller can go on with the data behind the address.
 */
#include "anytls_node/wire.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace anytls_node {

// The header is one command byte, four stream bytes and two length bytes; stream 258 is written as
// 00 00 01 02. Only the low 16 bits of the size reach the header, so a longer payload would put
// the reader out of step with the frames.
void put_frame(Bytes& out, std::uint8_t command, std::uint32_t stream,
               std::span<const std::uint8_t> payload) {
    const std::uint8_t head[kHeader] = {command,
                                        static_cast<std::uint8_t>(stream >> 24),
                                        static_cast<std::uint8_t>(stream >> 16),
                                        static_cast<std::uint8_t>(stream >> 8),
                                        static_cast<std::uint8_t>(stream),
                                        static_cast<std::uint8_t>(payload.size() >> 8),
                                        static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), head, head + kHeader);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::string Destination::text() const {
    // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" and 443 give
    // "[::1]:443".
    if (!is_name && host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

namespace {

std::optional<Destination> read_typed(std::span<const std::uint8_t> in, std::size_t& used, int v4, int v6,
                                      int name) {
    if (in.empty()) return std::nullopt;
    Destination d;
    std::size_t at = 1;
    const int type = in[0];
    char text[INET6_ADDRSTRLEN] = {};
    if (type == v4) {
        if (in.size() < at + 4 + 2) return std::nullopt;
        ::inet_ntop(AF_INET, in.data() + at, text, sizeof text);
        d.host = text;
        at += 4;
    } else if (type == v6) {
        if (in.size() < at + 16 + 2) return std::nullopt;
        ::inet_ntop(AF_INET6, in.data() + at, text, sizeof text);
        d.host = text;
        at += 16;
    } else if (type == name) {
        if (in.size() < at + 1) return std::nullopt;
        const std::size_t len = in[at++];
        // An empty name is refused here; `at` already points past the length byte.
        if (len == 0 || in.size() < at + len + 2) return std::nullopt;
        d.host.assign(reinterpret_cast<const char*>(in.data() + at), len);
        d.is_name = true;
        at += len;
    } else {
        return std::nullopt;
    }
    d.port = static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
    used = at + 2;
    return d;
}

}  // namespace

std::optional<Destination> read_destination(std::span<const std::uint8_t> in, std::size_t& used) {
    return read_typed(in, used, 1, 4, 3);
}

std::optional<Destination> read_packet_address(std::span<const std::uint8_t> in, std::size_t& used) {
    return read_typed(in, used, 0, 1, 2);
}

// The literal's form picks the type, using the same numbers as read_packet_address. Text that is
// neither IPv4 nor IPv6 goes out as a name with a one-byte length.
void put_packet_address(Bytes& out, const std::string& ip, std::uint16_t port) {
    std::uint8_t raw[16];
    if (::inet_pton(AF_INET, ip.c_str(), raw) == 1) {
        out.push_back(0);
        out.insert(out.end(), raw, raw + 4);
    } else if (::inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
        out.push_back(1);
        out.insert(out.end(), raw, raw + 16);
    } else {
        out.push_back(2);
        out.push_back(static_cast<std::uint8_t>(ip.size()));
        out.insert(out.end(), ip.begin(), ip.end());
    }
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
}

}  // namespace anytls_node
