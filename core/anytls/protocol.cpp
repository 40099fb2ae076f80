/*
 * Serialises frames, the authentication preface and a stream's target address into byte buffers,
 * with multi-byte numbers in big-endian order. append_frame and write_auth_preface add to the end
 * of the caller's buffer, so several pieces can be laid out in one buffer in the order of the
 * calls. A bad target name comes back as an error result, while an oversized frame throws, since
 * it can only come from a caller that did not cut its data.
 */
#include "anytls/protocol.hpp"

#include <cstring>
#include <stdexcept>

#include "anytls/padding.hpp"
#include "anytls/target_text.hpp"

namespace tessel::anytls {

namespace {

void put_header(const AnyTLSFrame& frame, std::uint8_t* out) {
    // Tested before the cast to 16 bits: 65536 would be written as length 0, and the receiver
    // would read the payload as further frames.
    if (frame.payload.size() > kMaxFramePayload)
        throw std::logic_error("AnyTLS frame payload exceeds u16 wire limit");
    const auto id = frame.stream_id;
    const auto len = static_cast<std::uint16_t>(frame.payload.size());
    out[0] = frame.command;
    out[1] = static_cast<std::uint8_t>(id >> 24);
    out[2] = static_cast<std::uint8_t>(id >> 16);
    out[3] = static_cast<std::uint8_t>(id >> 8);
    out[4] = static_cast<std::uint8_t>(id);
    out[5] = static_cast<std::uint8_t>(len >> 8);
    out[6] = static_cast<std::uint8_t>(len);
}

}  // namespace

Bytes encode_frame(const AnyTLSFrame& frame) {
    Bytes out;
    append_frame(frame, out);
    return out;
}

void append_frame(const AnyTLSFrame& frame, Bytes& buffer) {
    // Kept as an offset because the resize may move the buffer and would invalidate a pointer
    // taken earlier.
    const std::size_t at = buffer.size();
    buffer.resize(at + kFrameHeaderSize + frame.payload.size());
    put_header(frame, buffer.data() + at);
    // An empty payload may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!frame.payload.empty())
        std::memcpy(buffer.data() + at + kFrameHeaderSize, frame.payload.data(), frame.payload.size());
}

void write_auth_preface(const PasswordDigest& digest, Bytes& buffer) {
    buffer.insert(buffer.end(), digest.begin(), digest.end());
    // The padding length takes two bytes, high byte first. Digest 32, length 2 and padding 30 add
    // up to the 64 bytes of the preface.
    buffer.push_back(0x00);
    buffer.push_back(static_cast<std::uint8_t>(kPrefacePadding));
    const Bytes padding = padding_bytes(kPrefacePadding);
    buffer.insert(buffer.end(), padding.begin(), padding.end());
}

Result<Bytes> socks_addr_from_target(const net::Target& target) {
    TargetHost kind;
    if (const auto* v4 = target.ipv4()) {
        kind = v4->to_bytes();
    } else if (const auto* v6 = target.ipv6()) {
        kind = v6->to_bytes();
    } else {
        std::string_view host = *target.name();
        // "[::1]" becomes "::1" and is then classified as an address. The size test comes first
        // because front and back are undefined on an empty view.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        kind = classify_host(host);
    }

    Bytes out;
    if (const auto* v4 = std::get_if<Ipv4Bytes>(&kind)) {
        out.push_back(1);
        out.insert(out.end(), v4->begin(), v4->end());
    } else if (const auto* v6 = std::get_if<Ipv6Bytes>(&kind)) {
        out.push_back(4);
        out.insert(out.end(), v6->begin(), v6->end());
    } else {
        const auto name = std::get<std::string_view>(kind);
        // The length has to fit the single byte written below, and the check runs after the
        // brackets are gone, so "[]" counts as empty.
        if (name.empty() || name.size() > 255) return fail(ErrorKind::InvalidInput, "invalid domain length");
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
    // Port 443 goes out as 1 and 187.
    out.push_back(static_cast<std::uint8_t>(target.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(target.port()));
    return out;
}

}  // namespace tessel::anytls
