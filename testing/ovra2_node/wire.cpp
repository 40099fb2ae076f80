/*
 * Turns bytes received from a client into checked structs and builds the node's answers, with
 * every multi-byte integer in network byte order. On the stream side parse_client_hello yields the
 * authentication record that verify_client_auth checks, and the ClientAuth from that check is what
 * ReplayGuard takes; the session id goes back out through build_server_hello. A datagram is
 * handled in one call each way, open_client_datagram inwards and seal_reply_datagram outwards. The
 * parsed structs own copies of their data, so they may outlive the input buffer. Only ReplayGuard
 * keeps state between calls, behind its own mutex.
 */
#include "ovra2_node/wire.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"

namespace ovra2_node {

namespace {

using tessel::ErrorKind;
using tessel::fail;
namespace crypto = tessel::crypto;

// Each kind of record opens with its own four bytes, so a record of one kind is not accepted where
// another is expected. The trailing zero is part of the tag and is compared too.
constexpr std::uint8_t kAuthTag[4] = {'A', 'C', '2', 0};
constexpr std::uint8_t kTargetTag[4] = {'A', 'T', '2', 0};
constexpr std::uint8_t kUdpTag[4] = {'A', 'U', '2', 0};
constexpr std::uint8_t kReplyTag[4] = {'L', 'U', '2', 0};
constexpr std::uint8_t kPaddingTag[4] = {'A', '2', 'P', 'D'};
constexpr std::uint8_t kVersion = 2;
constexpr std::uint16_t kAuthExtension = 0xFFA5;
constexpr std::uint8_t kStunMagic[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kMacSize = 16;
// Bytes that sealing adds to a plaintext: the nonce sent in front and the tag behind.
constexpr std::size_t kSealOverhead = crypto::aead_nonce_size + crypto::aead_tag_size;

// The get helpers do no bounds check; callers must have established that at + 2, 3 or 8 bytes
// exist.
std::uint16_t get16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get24(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}
std::uint64_t get64(ByteView b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = (v << 8) | b[at + i];
    return v;
}
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// Writes the low 24 bits; anything above them is dropped.
void put24(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void append(Bytes& out, ByteView v) {
    out.insert(out.end(), v.begin(), v.end());
}
// Grows the buffer first and fills only the new tail, so bytes already written stay as they are.
// Growing may move the storage, so views taken earlier must not be used afterwards.
void append_random(Bytes& out, std::size_t n) {
    auto at = out.size();
    out.resize(at + n);
    crypto::random_fill(std::span(out).subspan(at));
}

// The size test comes first because memcmp would otherwise read past a short view; fewer than four
// bytes is simply no match.
bool starts_with(ByteView b, const std::uint8_t (&tag)[4]) {
    return b.size() >= 4 && std::memcmp(b.data(), tag, 4) == 0;
}

// Subtracts the smaller from the larger because the values are unsigned: 1000 - 1300 would wrap to
// a huge number instead of giving 300.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

// An empty client list matches nobody, so a policy without clients rejects every id.
bool known_client(const AuthPolicy& policy, ByteView id) {
    return std::any_of(policy.clients.begin(), policy.clients.end(),
                       [&](const ClientId& c) { return crypto::constant_time_equal(c, id); });
}

// Strict on purpose of a single spelling: the text must be exactly two digits per output byte, and
// uppercase digits fail. "a5" becomes 10 << 4 | 5 = 165. On failure `out` may already be partly
// written, so callers must discard it.
bool decode_lower_hex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

// A clock set before 1970 gives 0 rather than a negative count wrapped into a huge unsigned value.
std::uint64_t unix_now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A wrong size is reported as InvalidInput because the caller must pass exactly the header; wrong
// bytes are InvalidData because they came from the peer. The body length is returned as read, with
// no upper limit beyond its 16 bits.
Result<RecordHeader> parse_record_header(ByteView h) {
    if (h.size() != record_header_size) return fail(ErrorKind::InvalidInput, "record header needs 5 bytes");
    if ((h[0] != record_type_handshake && h[0] != record_type_data) || h[1] != 0x03 || h[2] != 0x03)
        return fail(ErrorKind::InvalidData,
                    fmt::format("bad record header {:02x} {:02x} {:02x}", h[0], h[1], h[2]));
    return RecordHeader{h[0], get16(h, 3)};
}

// Looks at the body alone, so the caller has to know from the header that this is a data record.
bool is_padding_body(ByteView body) {
    return starts_with(body, kPaddingTag);
}

// Walks the hello with one cursor. Variable-length fields are skipped by adding their length
// unchecked, and the bounds test before the next read catches a length that ran past the end.
// Cipher suites and compression methods are not interpreted.
Result<ClientHello> parse_client_hello(ByteView b) {
    auto truncated = [] { return fail(ErrorKind::InvalidData, "truncated client hello"); };
    if (b.size() < 4 || b[0] != 0x01) return fail(ErrorKind::InvalidData, "not a client hello");
    // The 24-bit length excludes the type byte and itself, so a 200-byte body must announce 196.
    // Data after the hello is therefore refused as well.
    if (get24(b, 1) != b.size() - 4) return fail(ErrorKind::InvalidData, "bad client hello length");
    std::size_t pos = 4 + 2 + 32;  // version, random
    if (pos + 1 > b.size()) return truncated();
    std::size_t sid_len = b[pos++];
    if (sid_len > 32 || pos + sid_len > b.size()) return truncated();
    ClientHello out;
    out.session_id.assign(b.begin() + pos, b.begin() + pos + sid_len);
    pos += sid_len;
    if (pos + 2 > b.size()) return truncated();
    pos += 2 + get16(b, pos);  // cipher suites
    if (pos + 1 > b.size()) return truncated();
    pos += 1 + b[pos];  // compression methods
    if (pos + 2 > b.size()) return truncated();
    std::size_t ext_end = pos + 2 + get16(b, pos);
    pos += 2;
    // The extensions must end exactly where the body does, which lets the loop below use ext_end
    // as its only bound.
    if (ext_end != b.size()) return fail(ErrorKind::InvalidData, "bad client hello extensions length");
    bool found = false;
    while (pos < ext_end) {
        if (pos + 4 > ext_end) return truncated();
        std::uint16_t type = get16(b, pos), len = get16(b, pos + 2);
        pos += 4;
        if (pos + len > ext_end) return truncated();
        // Other extensions are stepped over. If this one occurs twice, the later content replaces
        // the earlier.
        if (type == kAuthExtension) {
            out.auth.assign(b.begin() + pos, b.begin() + pos + len);
            found = true;
        }
        pos += len;
    }
    if (!found) return fail(ErrorKind::InvalidData, "client hello without auth extension");
    return out;
}

ClientId client_id_of(std::string_view password) {
    auto digest = crypto::sha256(crypto::as_bytes(password));
    ClientId id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

// Layout of the 59 bytes: tag 0-3, version 4, node id 5-6, client id 7-22, time 23-30, nonce
// 31-42, MAC 43-58. The fixed size is checked first, which is what makes the constant offsets
// below valid.
Result<ClientAuth> verify_client_auth(ByteView a, const AuthPolicy& policy, std::uint64_t now_seconds) {
    if (a.size() != client_auth_size)
        return fail(ErrorKind::InvalidData, fmt::format("bad auth length {}", a.size()));
    if (!starts_with(a, kAuthTag) || a[4] != kVersion) return fail(ErrorKind::InvalidData, "bad auth tag");
    // The MAC covers everything before it, 59 - 16 = 43 bytes, and only the first 16 bytes of the
    // HMAC are sent and compared. It is checked before the fields are used, so the later errors
    // concern records made with the edge key.
    auto mac = crypto::hmac_sha256(policy.edge_psk, a.first(client_auth_size - kMacSize));
    if (!crypto::constant_time_equal(ByteView(mac).first(kMacSize), a.last(kMacSize)))
        return fail(ErrorKind::PermissionDenied, "bad auth mac");
    ClientAuth out;
    out.node_id = get16(a, 5);
    std::copy_n(a.begin() + 7, out.client_id.size(), out.client_id.begin());
    out.unix_seconds = get64(a, 23);
    std::copy_n(a.begin() + 31, out.nonce.size(), out.nonce.begin());
    if (out.node_id != policy.node_id)
        return fail(ErrorKind::PermissionDenied, fmt::format("wrong node id {}", out.node_id));
    if (!known_client(policy, out.client_id)) return fail(ErrorKind::PermissionDenied, "unknown client id");
    // The limit is inclusive and applies both ways: with a skew of 300, a record 300 seconds old
    // or ahead passes and 301 fails.
    if (distance(out.unix_seconds, now_seconds) > policy.max_skew_seconds)
        return fail(ErrorKind::PermissionDenied,
                    fmt::format("auth time off by {}s", distance(out.unix_seconds, now_seconds)));
    return out;
}

// Call this after verify_client_auth, since every pair passed in is stored. The window should be
// at least the policy's allowed skew; with a shorter one, an entry could be dropped while its
// record still passes the time check.
bool ReplayGuard::first_use(const ClientAuth& auth, std::uint64_t now_seconds) {
    std::lock_guard lock(mutex_);
    // Clamped at 0 so that a clock reading smaller than the window does not wrap.
    auto horizon = now_seconds > window_ ? now_seconds - window_ : 0;
    // Entries sort by time, then nonce, and the all-zero nonce is the lowest, so this removes
    // exactly the times below the horizon. At now 1000 with a window of 300, times up to 699 go
    // and 700 stays.
    seen_.erase(seen_.begin(), seen_.lower_bound(Entry{horizon, {}}));
    while (seen_.size() >= kMaxEntries)
        seen_.erase(seen_.begin());
    // The insertion is also the lookup: emplace reports false when the same pair is already in the
    // set.
    return seen_.emplace(auth.unix_seconds, auth.nonce).second;
}

// The session id must fit its one-byte length field. The extensions are built first because their
// total length precedes them. With a 32-byte id the body is 122 bytes, the patched handshake
// length 118 and the whole record 127.
Bytes build_server_hello(ByteView session_id) {
    Bytes ext;
    put16(ext, 0x002B);  // supported_versions: TLS 1.3
    put16(ext, 2);
    put16(ext, 0x0304);
    put16(ext, 0x0033);  // key_share: x25519
    put16(ext, 36);
    put16(ext, 0x001D);
    put16(ext, 32);
    // The key share is plain random bytes; no private key is kept for it, so no TLS key exchange
    // can follow from this hello.
    append_random(ext, 32);

    Bytes body;
    body.push_back(0x02);
    put24(body, 0);  // patched below
    put16(body, 0x0303);
    append_random(body, 32);
    body.push_back(static_cast<std::uint8_t>(session_id.size()));
    append(body, session_id);
    put16(body, 0x1301);
    body.push_back(0x00);
    put16(body, static_cast<std::uint16_t>(ext.size()));
    append(body, ext);
    auto hs_len = static_cast<std::uint32_t>(body.size() - 4);
    body[1] = static_cast<std::uint8_t>(hs_len >> 16);
    body[2] = static_cast<std::uint8_t>(hs_len >> 8);
    body[3] = static_cast<std::uint8_t>(hs_len);

    Bytes record{record_type_handshake, 0x03, 0x03};
    put16(record, static_cast<std::uint16_t>(body.size()));
    append(record, body);
    return record;
}

// After the tag, version and client id, the host length sits at 21 and the host at 23; later
// offsets shift with the host. For an 11-byte host the port is at 34, the data length at 36 and
// the data at 38. The 27 in the size check is the length with both host and data empty.
Result<TargetHello> parse_target_hello(ByteView b) {
    if (b.size() < 27 || !starts_with(b, kTargetTag) || b[4] != kVersion)
        return fail(ErrorKind::InvalidData, "bad target hello tag");
    TargetHello out;
    std::copy_n(b.begin() + 5, out.client_id.size(), out.client_id.begin());
    std::size_t host_len = get16(b, 21);
    // Ensures that the host, port and data length can be read; the data itself is checked once its
    // length is known.
    if (23 + host_len + 4 > b.size()) return fail(ErrorKind::InvalidData, "bad target hello length");
    out.host.assign(reinterpret_cast<const char*>(b.data()) + 23, host_len);
    out.port = get16(b, 23 + host_len);
    std::size_t data_len = get16(b, 25 + host_len);
    // The lengths must account for every byte, so trailing data is an error here.
    if (27 + host_len + data_len != b.size()) return fail(ErrorKind::InvalidData, "bad target hello length");
    if (out.host.empty()) return fail(ErrorKind::InvalidData, "empty target host");
    out.initial.assign(b.begin() + 27 + host_len, b.end());
    return out;
}

// Splits on colons, checks the form of each field, then the MAC, and the time last. Malformed
// tokens share one error message, while a wrong MAC and a wrong time have their own.
Status verify_sync_token(std::string_view token, const Key32& edge_psk, std::uint64_t now_seconds,
                         std::uint64_t max_skew_seconds) {
    auto bad = [] { return fail(ErrorKind::PermissionDenied, "bad sync token"); };
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        auto colon = token.find(':', start);
        // Without a further colon, npos as the count takes the rest of the token. Empty fields are
        // kept, so a doubled or trailing colon changes the count and fails the test for four.
        fields.push_back(token.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (fields.size() != 4 || fields[0] != "v1" || fields[1].empty()) return bad();
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), secs);
    // Requires the whole field to be digits: "17x" stops early and fails on `end`, and a number
    // beyond 64 bits fails on `ec`.
    if (ec != std::errc{} || end != fields[1].data() + fields[1].size()) return bad();
    std::array<std::uint8_t, 16> nonce;
    std::array<std::uint8_t, 32> mac;
    if (!decode_lower_hex(fields[2], nonce) || !decode_lower_hex(fields[3], mac)) return bad();
    // The signed text is taken from the token itself, not rebuilt from the parsed number. Position
    // 3 skips "v1:"; with a 10-digit time the length is 10 + 1 + 32 = 43.
    auto signed_len = fields[1].size() + 1 + fields[2].size();
    auto expect = crypto::hmac_sha256(edge_psk, crypto::as_bytes(token.substr(3, signed_len)));
    if (!crypto::constant_time_equal(expect, mac))
        return fail(ErrorKind::PermissionDenied, "bad sync token mac");
    if (distance(secs, now_seconds) > max_skew_seconds)
        return fail(ErrorKind::PermissionDenied,
                    fmt::format("sync token off by {}s", distance(secs, now_seconds)));
    return {};
}

// Trims both ends before looking at the slash, so " sync " becomes "/sync". Blanks inside the path
// stay.
std::string ws_path_normalized(std::string_view configured) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!configured.empty() && blank(configured.front()))
        configured.remove_prefix(1);
    while (!configured.empty() && blank(configured.back()))
        configured.remove_suffix(1);
    if (configured.empty()) return "/api/sync";
    if (configured.front() == '/') return std::string(configured);
    return "/" + std::string(configured);
}

// Peels the datagram from the outside in: envelope, clear node id, sealed record, then its fields.
// All failures come back as errors, and nothing from the record is returned unless it decrypted.
Result<UdpHello> open_client_datagram(crypto::Aead& key, ByteView d, const AuthPolicy& policy) {
    if (d.size() < envelope_header_size || get16(d, 0) != 0x0001 ||
        std::memcmp(d.data() + 4, kStunMagic, 4) != 0)
        return fail(ErrorKind::InvalidData, "not a binding request");
    std::size_t body_len = get16(d, 2);
    // The envelope may be shorter than the datagram; bytes after the announced body are ignored.
    if (envelope_header_size + body_len > d.size())
        return fail(ErrorKind::InvalidData, "envelope past datagram");
    auto body = d.subspan(envelope_header_size, body_len);
    if (body.size() < 2 + kSealOverhead) return fail(ErrorKind::InvalidData, "short datagram body");
    // This copy of the node id is readable without the key, so a datagram for another node is
    // dropped before any decryption. The copy inside the sealed record is compared again below.
    if (get16(body, 0) != policy.node_id)
        return fail(ErrorKind::PermissionDenied, fmt::format("wrong node id {}", get16(body, 0)));
    auto sealed = body.subspan(2);
    auto plain = key.open(sealed.first(crypto::aead_nonce_size), sealed.subspan(crypto::aead_nonce_size));
    if (!plain) return fail(ErrorKind::InvalidData, "datagram open failed");
    ByteView p(*plain);
    // 37 is the fixed part of the record, with host and payload both empty. The view points into
    // `plain`, which must stay alive until the fields are copied out.
    if (p.size() < 37 || !starts_with(p, kUdpTag) || p[4] != kVersion)
        return fail(ErrorKind::InvalidData, "bad udp hello tag");
    if (get16(p, 5) != policy.node_id)
        return fail(ErrorKind::PermissionDenied, fmt::format("wrong node id {}", get16(p, 5)));
    if (!known_client(policy, p.subspan(7, 16)))
        return fail(ErrorKind::PermissionDenied, "unknown client id");
    UdpHello out;
    std::copy_n(p.begin() + 7, out.client_id.size(), out.client_id.begin());
    out.session_id = get64(p, 23);
    std::size_t host_len = get16(p, 31);
    if (33 + host_len + 4 > p.size()) return fail(ErrorKind::InvalidData, "bad udp hello length");
    out.host.assign(reinterpret_cast<const char*>(p.data()) + 33, host_len);
    out.port = get16(p, 33 + host_len);
    std::size_t payload_len = get16(p, 35 + host_len);
    // Unlike the target hello, this allows bytes after the payload and leaves them out of the
    // result.
    if (37 + host_len + payload_len > p.size()) return fail(ErrorKind::InvalidData, "bad udp hello length");
    out.payload.assign(p.begin() + 37 + host_len, p.begin() + 37 + host_len + payload_len);
    return out;
}

Result<Bytes> seal_reply_datagram(crypto::Aead& key, std::uint64_t session_id, ByteView payload) {
    // The body length must fit the envelope's 16-bit field. 15 is the reply's own header: tag 4,
    // version 1, session id 8, payload length 2. Checking here keeps the narrowing casts below
    // lossless.
    if (15 + payload.size() + kSealOverhead > 0xFFFF) return fail(ErrorKind::InvalidInput, "reply too large");
    Bytes plain(kReplyTag, kReplyTag + 4);
    plain.push_back(kVersion);
    put64(plain, session_id);
    put16(plain, static_cast<std::uint16_t>(payload.size()));
    append(plain, payload);

    auto body_len = static_cast<std::uint16_t>(plain.size() + kSealOverhead);
    Bytes out;
    out.reserve(envelope_header_size + body_len);
    put16(out, 0x0101);  // shaped like a binding success response
    put16(out, body_len);
    append(out, kStunMagic);
    append_random(out, 12);
    auto nonce_at = out.size();
    append_random(out, crypto::aead_nonce_size);
    // The buffer reaches its final size before the views below are taken, because a later resize
    // could move the storage under them. The ciphertext and tag are then written straight into
    // place behind the nonce.
    out.resize(out.size() + plain.size() + crypto::aead_tag_size);
    auto nonce = ByteView(out).subspan(nonce_at, crypto::aead_nonce_size);
    auto sealed = std::span(out).subspan(nonce_at + crypto::aead_nonce_size);
    if (auto s = key.seal_into(nonce, plain, {}, sealed); !s) return fail(s.error());
    return out;
}

}  // namespace ovra2_node
