/*
 * Builds the byte records a client sends and a signed text token. The client auth block,
 * authenticated with the shared key, travels inside a record shaped like a TLS ClientHello; the
 * target hello and padding go out as application data records. Each builder works out the exact
 * size first, allocates once and fills the buffer front to back, so a size formula and its
 * sequence of writes must change together. Lengths that do not fit their 16-bit fields are refused
 * before anything is written.
 */
#include "ovra2/records.hpp"

#include <cassert>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "crypto/bytes.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "ovra2/internal.hpp"
#include "ovra2/wire_bytes.hpp"

namespace tessel::ovra2 {

namespace {

// Fixed part of the ClientHello body around the AC2 extension: version, random, session id,
// cipher suites, compression, extensions length, supported_groups and the private extension's
// type and length.
constexpr std::size_t hello_body_fixed = 2 + 32 + 1 + 32 + 2 + 4 + 1 + 1 + 2 + 8 + 2 + 2;
// A handshake message (4-byte header + body) must fit one record.
constexpr std::size_t max_hello_body = max_u16 - 4;

// Tag with its zero byte, the byte 2, client id, host length, port and data length: 27 bytes. A
// host of 11 bytes without initial data thus makes a hello of 38 bytes.
constexpr std::size_t target_hello_fixed = 4 + 1 + 16 + 2 + 2 + 2;

// The length covers the body only, without these five bytes. Callers must have checked that it
// fits 16 bits, as the cast would silently cut it.
void write_record_header(wire::Writer& w, std::uint8_t type, std::size_t length) {
    w.u8(type);
    w.u8(0x03);
    w.u8(0x03);
    w.u16(static_cast<std::uint16_t>(length));
}

// Both length casts rely on target_hello_fits having passed.
void write_target_hello(wire::Writer& w, const TargetHelloRequest& r) {
    w.text("AT2");
    w.u8(0);
    w.u8(2);
    w.bytes(r.client_id);
    w.u16(static_cast<std::uint16_t>(r.host.size()));
    w.text(r.host);
    w.u16(r.port);
    w.u16(static_cast<std::uint16_t>(r.initial_data.size()));
    w.bytes(r.initial_data);
}

// Checks each length field alone; the sum can still be too large for one record, which
// frame_target_hello checks itself.
bool target_hello_fits(const TargetHelloRequest& r) {
    return r.host.size() <= max_u16 && r.initial_data.size() <= max_u16;
}

// "1.5s", "2s": the clock's distance before 1970 in the error text. Taken as an unsigned
// magnitude: the earliest clock reading has no positive counterpart to negate to.
std::string duration_text(std::uint64_t nanoseconds) {
    const std::uint64_t secs = nanoseconds / 1'000'000'000;
    const std::uint64_t nanos = nanoseconds % 1'000'000'000;
    if (nanos == 0) return fmt::format("{}s", secs);
    // Padding to nine digits keeps leading zeros: 2,050,000,000 ns leaves 50,000,000, written
    // "050000000" and trimmed to "05", which gives "2.05s".
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0')
        frac.pop_back();
    return fmt::format("{}.{}s", secs, frac);
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // A clock before 1970 gives 0; the cast below would otherwise turn the negative count into a
    // huge one.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::array<std::uint8_t, client_auth_size> build_client_auth(const ClientAuthFields& fields,
                                                             const EdgeKey& edge_psk) {
    std::array<std::uint8_t, client_auth_size> out{};
    wire::Writer w(out);
    w.text("AC2");
    w.u8(0);
    w.u8(2);
    w.u16(fields.node_id);
    w.bytes(fields.client_id);
    w.u64(fields.unix_seconds);
    w.bytes(fields.random);
    // Covers every byte written so far, so it must come after all the fields; a field added behind
    // it would go unauthenticated.
    const auto mac = crypto::hmac_sha256(edge_psk, std::span(out).first(w.position()));
    // Only the first 16 of the 32 MAC bytes are sent.
    w.bytes(std::span(mac).first(16));
    assert(w.position() == out.size());
    return out;
}

Result<Bytes> wrap_client_hello(std::span<const std::uint8_t> client_auth) {
    // The fixed part is 89 bytes. An auth block of 100 bytes gives a body of 189, a handshake
    // message of 193 and a record of 198 bytes.
    const std::size_t body = hello_body_fixed + client_auth.size();
    // This bound also keeps the narrower length casts below from cutting anything.
    if (body > max_hello_body) return fail(ErrorKind::InvalidInput, "record too large");
    Bytes out(record_header_size + 4 + body);
    wire::Writer w(out);
    write_record_header(w, record_type_handshake, 4 + body);
    w.u8(0x01);  // ClientHello
    w.u24(static_cast<std::uint32_t>(body));
    w.u16(0x0303);
    crypto::random_fill(w.reserve(32));
    w.u8(0x20);
    crypto::random_fill(w.reserve(32));
    w.u16(4);
    w.u16(0x1301);
    w.u16(0x1303);
    w.u8(1);
    w.u8(0);
    // Eight bytes of supported_groups, then the private extension's type and length, then its
    // data: 112 for an auth block of 100 bytes.
    w.u16(static_cast<std::uint16_t>(8 + 4 + client_auth.size()));
    w.u16(0x000a);  // supported_groups: x25519
    w.u16(4);
    w.u16(2);
    w.u16(0x001d);
    w.u16(0xffa5);
    w.u16(static_cast<std::uint16_t>(client_auth.size()));
    w.bytes(client_auth);
    assert(w.position() == out.size());
    return out;
}

Bytes build_padding_record(std::uint16_t payload_length) {
    // A shorter payload could not hold the marker, and the subtraction below would wrap. Exactly 4
    // gives the marker alone.
    if (payload_length < min_padding_payload) throw std::invalid_argument("padding payload below 4 bytes");
    Bytes out(record_header_size + payload_length);
    wire::Writer w(out);
    write_record_header(w, record_type_application, payload_length);
    w.text("A2PD");
    crypto::random_fill(w.reserve(payload_length - min_padding_payload));
    return out;
}

std::uint16_t record_body_length(std::span<const std::uint8_t, record_header_size> header) {
    return wire::read_u16(header, 3);
}

// Gives the bare hello without a record header, so it may be longer than one record could carry.
std::optional<Bytes> build_target_hello(const TargetHelloRequest& request) {
    if (!target_hello_fits(request)) return std::nullopt;
    Bytes out(target_hello_fixed + request.host.size() + request.initial_data.size());
    wire::Writer w(out);
    write_target_hello(w, request);
    assert(w.position() == out.size());
    return out;
}

Result<Bytes> frame_target_hello(const TargetHelloRequest& request) {
    if (!target_hello_fits(request)) return fail(ErrorKind::InvalidInput, "target hello too large");
    const std::size_t length = target_hello_fixed + request.host.size() + request.initial_data.size();
    // Needed besides the check above: a host of 100 bytes and 65,500 bytes of data each fit, but
    // together make 65,627.
    if (length > max_u16) return fail(ErrorKind::InvalidInput, "record too large");
    // Built in place behind its header: one buffer, one write.
    Bytes out(record_header_size + length);
    wire::Writer w(out);
    write_record_header(w, record_type_application, length);
    write_target_hello(w, request);
    assert(w.position() == out.size());
    return out;
}

Result<std::string> sync_token_at(const EdgeKey& edge_psk, std::chrono::system_clock::time_point now,
                                  const std::array<std::uint8_t, 16>& nonce) {
    const auto since = now.time_since_epoch();
    // An error here, unlike the 0 from unix_seconds, so no token is signed with a made-up time.
    if (since.count() < 0) {
        const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        return fail(ErrorKind::Other,
                    "time before epoch: " + duration_text(0 - static_cast<std::uint64_t>(before)));
    }
    // The MAC covers the seconds and the nonce in hex, but not the "v1:" put in front afterwards.
    const std::string signed_text = fmt::format("{}:{}", unix_seconds(now), crypto::to_hex(nonce));
    const auto mac = crypto::hmac_sha256(edge_psk, crypto::as_bytes(signed_text));
    return fmt::format("v1:{}:{}", signed_text, crypto::to_hex(mac));
}

// Draws a new nonce for each call, so tokens made within the same second still differ.
Result<std::string> sync_token(const EdgeKey& edge_psk) {
    return sync_token_at(edge_psk, std::chrono::system_clock::now(), crypto::random_array<16>());
}

}  // namespace tessel::ovra2
