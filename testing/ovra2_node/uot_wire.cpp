/*
 * Reads and writes the address and packet layout of UDP carried over a stream. Both parsers go
 * through parse_address, with Form choosing the type codes. They keep no state between calls: on
 * an empty optional the caller tries again with the same bytes plus more, and consumed is set only
 * when a whole message was read.
 */
#include "ovra2_node/uot_wire.hpp"

#include <fmt/format.h>

namespace ovra2_node {

namespace {

using tessel::ErrorKind;
using tessel::fail;

enum class Form { Request, Packet };

// Type codes differ between the two forms; the address bytes do not.
enum class AddrKind { V4, V6, Domain, Unknown };
// The same code can mean different things: 1 is IPv4 in a request but IPv6 in a packet.
AddrKind kind_of(Form form, std::uint8_t type) {
    if (form == Form::Request) {
        if (type == 1) return AddrKind::V4;
        if (type == 4) return AddrKind::V6;
        if (type == 3) return AddrKind::Domain;
    } else {
        if (type == 0) return AddrKind::V4;
        if (type == 1) return AddrKind::V6;
        if (type == 2) return AddrKind::Domain;
    }
    return AddrKind::Unknown;
}

// pos enters at the type byte and leaves just past the port; on an error or missing bytes it stays
// unchanged.
Result<std::optional<UotAddress>> parse_address(Form form, ByteView b, std::size_t& pos) {
    if (pos >= b.size()) return std::optional<UotAddress>{};
    auto kind = kind_of(form, b[pos]);
    std::size_t need = 0, at = pos + 1;
    switch (kind) {
        case AddrKind::V4:
            need = 4;
            break;
        case AddrKind::V6:
            need = 16;
            break;
        case AddrKind::Domain:
            if (at >= b.size()) return std::optional<UotAddress>{};
            // For a name, a length byte comes before the text, so at moves one further: "dns.test"
            // gives need = 8 with the text starting at pos + 2.
            need = b[at++];
            if (need == 0) return fail(ErrorKind::InvalidData, "bad uot domain length");
            break;
        case AddrKind::Unknown:
            return fail(ErrorKind::InvalidData, fmt::format("bad uot address type {}", b[pos]));
    }
    // The two port bytes are included, so an IPv4 address needs 1 + 4 + 2 = 7 bytes before
    // anything is read from it.
    if (at + need + 2 > b.size()) return std::optional<UotAddress>{};
    UotAddress out;
    auto bytes = b.subspan(at, need);
    if (kind == AddrKind::V4) {
        boost::asio::ip::address_v4::bytes_type v4;
        std::copy(bytes.begin(), bytes.end(), v4.begin());
        out.host = boost::asio::ip::address_v4(v4).to_string();
    } else if (kind == AddrKind::V6) {
        boost::asio::ip::address_v6::bytes_type v6;
        std::copy(bytes.begin(), bytes.end(), v6.begin());
        out.host = boost::asio::ip::address_v6(v6).to_string();
    } else {
        out.host.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // High byte first: 0x14 and 0xE9 give 5353.
    out.port = static_cast<std::uint16_t>(b[at + need] << 8 | b[at + need + 1]);
    pos = at + need + 2;
    return std::optional<UotAddress>(std::move(out));
}

}  // namespace

Result<std::optional<UotAddress>> parse_uot_request(ByteView buf, std::size_t& consumed) {
    if (buf.empty()) return std::optional<UotAddress>{};
    // This leading zero byte belongs to requests alone; packets begin directly with the address
    // type.
    if (buf[0] != 0x00) return fail(ErrorKind::InvalidData, fmt::format("bad uot request byte {}", buf[0]));
    std::size_t pos = 1;
    auto addr = parse_address(Form::Request, buf, pos);
    if (addr && *addr) consumed = pos;
    return addr;
}

Result<std::optional<UotPacket>> parse_uot_packet(ByteView buf, std::size_t& consumed) {
    std::size_t pos = 0;
    auto addr = parse_address(Form::Packet, buf, pos);
    if (!addr) return fail(addr.error());
    if (!*addr || pos + 2 > buf.size()) return std::optional<UotPacket>{};
    std::size_t len = static_cast<std::size_t>(buf[pos] << 8 | buf[pos + 1]);
    // A length of zero passes and gives an empty payload, which is a valid packet.
    if (pos + 2 + len > buf.size()) return std::optional<UotPacket>{};
    consumed = pos + 2 + len;
    // The host is a copy, but the payload points into buf, so the caller must leave the buffer
    // alone while it uses the packet.
    return std::optional<UotPacket>(UotPacket{std::move(**addr), buf.subspan(pos + 2, len)});
}

void append_uot_packet(Bytes& out, const boost::asio::ip::address& from, std::uint16_t port,
                       ByteView payload) {
    auto addr = from;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v4()) {
        out.push_back(0);
        auto b = addr.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(1);
        auto b = addr.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    // The length field has two bytes, so a payload must not exceed 65535 bytes.
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace ovra2_node
