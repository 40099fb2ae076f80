#include "anytls/uot.hpp"

#include "anytls/target_text.hpp"

namespace tessel::anytls {

Result<UotTarget> parse_uot_target(std::string_view target) {
    std::string_view host;
    std::string_view port_text;
    if (target.starts_with('[')) {
        const auto close = target.find(']');
        if (close == std::string_view::npos) return fail(ErrorKind::InvalidInput, "missing IPv6 bracket");
        host = target.substr(1, close - 1);
        if (close + 1 >= target.size() || target[close + 1] != ':')
            return fail(ErrorKind::InvalidInput, "missing port");
        port_text = target.substr(close + 2);
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return fail(ErrorKind::InvalidInput, "missing port");
        host = target.substr(0, colon);
        port_text = target.substr(colon + 1);
    }
    auto port = parse_target_port(port_text);
    if (!port) return fail(std::move(port.error()));

    UotTarget out;
    out.request.push_back(0x00);
    const TargetHost kind = classify_host(host);
    const auto both = [&out](std::uint8_t request_type, std::uint8_t packet_type, ByteView body) {
        out.request.push_back(request_type);
        out.request.insert(out.request.end(), body.begin(), body.end());
        out.packet_addr.push_back(packet_type);
        out.packet_addr.insert(out.packet_addr.end(), body.begin(), body.end());
    };
    if (const auto* v4 = std::get_if<Ipv4Bytes>(&kind)) {
        both(1, 0, *v4);
    } else if (const auto* v6 = std::get_if<Ipv6Bytes>(&kind)) {
        both(4, 1, *v6);
    } else {
        const auto name = std::get<std::string_view>(kind);
        if (name.empty() || name.size() > 255) return fail(ErrorKind::InvalidInput, "invalid domain length");
        Bytes body;
        body.reserve(1 + name.size());
        body.push_back(static_cast<std::uint8_t>(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        both(3, 2, body);
    }
    const std::uint8_t port_be[2] = {static_cast<std::uint8_t>(*port >> 8), static_cast<std::uint8_t>(*port)};
    out.request.insert(out.request.end(), port_be, port_be + 2);
    out.packet_addr.insert(out.packet_addr.end(), port_be, port_be + 2);
    return out;
}

Result<UotTarget> uot_target_from(const net::Target& target) {
    auto addr = socks_addr_from_target(target);
    if (!addr) return fail(std::move(addr.error()));
    UotTarget out;
    out.request.reserve(1 + addr->size());
    out.request.push_back(0x00);
    out.request.insert(out.request.end(), addr->begin(), addr->end());
    // The packet form numbers the same three kinds of address 0, 1 and 2.
    out.packet_addr = std::move(*addr);
    std::uint8_t& type = out.packet_addr[0];
    type = type == 1 ? 0 : type == 4 ? 1 : 2;
    return out;
}

Status encode_uot_packet(ByteView packet_addr, ByteView payload, Bytes& buffer) {
    if (payload.size() > kMaxUotPayload)
        return fail(ErrorKind::InvalidInput, "UoT packet payload exceeds u16 wire limit");
    buffer.reserve(buffer.size() + packet_addr.size() + 2 + payload.size());
    buffer.insert(buffer.end(), packet_addr.begin(), packet_addr.end());
    buffer.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    buffer.push_back(static_cast<std::uint8_t>(payload.size()));
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    return {};
}

}  // namespace tessel::anytls
