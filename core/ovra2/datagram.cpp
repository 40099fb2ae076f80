/*
 * Builds and seals outbound UDP datagrams and checks and opens the replies. Sending writes the
 * plaintext hello, then the envelope header, then encrypts the hello directly into the output
 * buffer; receiving goes the other way through datagram_body, AeadKey::open and parse_udp_reply,
 * each checking lengths before it reads. A DatagramSealer keeps its cipher, hello buffer and
 * random pool between calls, while the one-shot functions keep nothing.
 */
#include "ovra2/datagram.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "ovra2/internal.hpp"
#include "ovra2/wire_bytes.hpp"

namespace tessel::ovra2 {

namespace {

// In write order: tag with its zero byte, version, node id, client id, session id, host length,
// port, payload length. The sum is 37 and must change together with write_udp_hello, whose closing
// assert compares the two.
constexpr std::size_t udp_hello_fixed = 4 + 1 + 2 + 16 + 8 + 2 + 2 + 2;
constexpr std::size_t nonce_size = crypto::aead_nonce_size;
constexpr std::array<std::uint8_t, 4> stun_cookie{0x21, 0x12, 0xa4, 0x42};
constexpr std::size_t kDatagramsPerDraw = 64;

bool has_prefix(std::span<const std::uint8_t> b, std::string_view tag) {
    // std::equal reads tag.size() bytes from b, so the size test has to come first.
    return b.size() >= tag.size() &&
           std::equal(tag.begin(), tag.end(), b.begin(),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

}  // namespace

AeadKey::AeadKey(std::span<const std::uint8_t> key) {
    // The span carries its length only at run time. A longer key would write past key_, and a
    // shorter one would leave part of it uninitialised.
    if (key.size() != key_.size()) {
        std::fputs("AES-256-GCM key\n", stderr);
        std::abort();
    }
    std::copy(key.begin(), key.end(), key_.begin());
}

AeadKey::~AeadKey() {
    // A plain fill of an object about to die may be optimised away, hence the dedicated wipe. Each
    // copy of a key wipes its own bytes.
    crypto::secure_zero(key_);
}

Result<std::vector<std::uint8_t>> AeadKey::seal_random(std::span<const std::uint8_t> plaintext) const {
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one and
    // puts it in front of the ciphertext for the receiver.
    const auto nonce = crypto::random_array<nonce_size>();
    auto sealed = crypto::aead_seal(crypto::AeadAlgorithm::Aes256Gcm, key_, nonce, plaintext);
    if (!sealed) return fail(ErrorKind::Other, "seal_random");
    std::vector<std::uint8_t> out(nonce_size + sealed->size());
    std::copy(nonce.begin(), nonce.end(), out.begin());
    std::copy(sealed->begin(), sealed->end(), out.begin() + nonce_size);
    return out;
}

Result<std::vector<std::uint8_t>> AeadKey::open(std::span<const std::uint8_t> sealed) const {
    // Guards the two slices below, which need at least a nonce. Exactly 28 bytes (12 of nonce, 16
    // of tag) is a valid message with empty plaintext.
    if (sealed.size() < sealed_overhead) return fail(ErrorKind::InvalidData, "ovra2 aead open failed");
    auto plain = crypto::aead_open(crypto::AeadAlgorithm::Aes256Gcm, key_, sealed.first(nonce_size),
                                   sealed.subspan(nonce_size));
    if (!plain) return fail(ErrorKind::InvalidData, "ovra2 aead open failed");
    return plain;
}

std::uint64_t random_session_id() {
    return crypto::random_u64();
}

namespace {

// The AU2 plaintext into `out` (resized to it); false when the host or the payload is too long.
bool write_udp_hello(const UdpHelloRequest& r, std::vector<std::uint8_t>& out) {
    // Both lengths travel as 16-bit fields; without this test the casts below would truncate them
    // silently.
    if (r.host.size() > max_u16 || r.payload.size() > max_u16) return false;
    // The exact size is set before writing: a 5-byte host and a 100-byte payload give 37 + 5 + 100
    // = 142 bytes.
    out.resize(udp_hello_fixed + r.host.size() + r.payload.size());
    wire::Writer w(out);
    w.text("AU2");
    w.u8(0);
    w.u8(2);
    w.u16(r.node_id);
    w.bytes(r.client_id);
    w.u64(r.session_id);
    w.u16(static_cast<std::uint16_t>(r.host.size()));
    w.text(r.host);
    w.u16(r.port);
    w.u16(static_cast<std::uint16_t>(r.payload.size()));
    w.bytes(r.payload);
    assert(w.position() == out.size());
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_udp_hello(const UdpHelloRequest& r) {
    std::vector<std::uint8_t> out;
    if (!write_udp_hello(r, out)) return std::nullopt;
    return out;
}

Result<std::vector<std::uint8_t>> seal_udp_datagram(const AeadKey& key, const UdpHelloRequest& request) {
    // A temporary sealer keeps the datagram layout in one place, at the price of a cipher setup
    // per call.
    DatagramSealer sealer(key);
    std::vector<std::uint8_t> out;
    if (auto sealed = sealer.seal(request, out); !sealed) return fail(std::move(sealed.error()));
    return out;
}

DatagramSealer::DatagramSealer(const AeadKey& key) {
    // A constructor cannot return a failure, so a failed setup leaves aead_ empty and seal reports
    // it on each call.
    if (auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes256Gcm, key.key_))
        aead_ = std::make_unique<crypto::Aead>(std::move(*aead));
}

// Defaulted here because the header only forward-declares crypto::Aead, and unique_ptr needs the
// complete type to delete it. A moved-from sealer has no cipher, so its seal fails.
DatagramSealer::DatagramSealer(DatagramSealer&&) noexcept = default;
DatagramSealer& DatagramSealer::operator=(DatagramSealer&&) noexcept = default;
DatagramSealer::~DatagramSealer() = default;

Status DatagramSealer::seal(const UdpHelloRequest& request, std::vector<std::uint8_t>& out) {
    if (!write_udp_hello(request, hello_)) return fail(ErrorKind::InvalidInput, "udp packet too large");
    // The leading 2 is the node id. A 142-byte hello gives a body of 172 and a datagram of 192.
    // The hello may be at most 65505 bytes, so host and payload together may not exceed 65468, a
    // tighter limit than write_udp_hello sets.
    const std::size_t body = 2 + hello_.size() + sealed_overhead;
    // Checked before sealing: an oversized datagram is never sent, so it need not be sealed.
    if (body > max_u16) return fail(ErrorKind::InvalidInput, "stun too large");
    if (!aead_) return fail(ErrorKind::Other, "seal_random");
    out.resize(envelope_header_size + body);
    wire::Writer w(out);
    w.u16(0x0001);
    w.u16(static_cast<std::uint16_t>(body));
    w.bytes(stun_cookie);
    // The transaction id and the nonce.
    constexpr std::size_t fresh_size = 12 + nonce_size;
    // The pool is empty on the first call and 24 bytes are drawn. The second call finds them used
    // up and draws 24 * 64 = 1536 bytes, enough for 64 datagrams.
    if (random_at_ + fresh_size > random_.size()) {
        // The first draw serves one datagram, so a one-shot seal draws no more than it uses; a
        // flow that goes on draws for many at once.
        random_.resize(fresh_size * (random_.empty() ? 1 : kDatagramsPerDraw));
        crypto::random_fill(random_);
        random_at_ = 0;
    }
    const auto fresh = std::span<const std::uint8_t>(random_).subspan(random_at_, fresh_size);
    // Advanced before sealing, so even a failed seal never hands the same nonce to the next
    // datagram.
    random_at_ += fresh_size;
    w.bytes(fresh.first(12));
    // Sent unencrypted and counted in the body length, unlike the node id inside the hello, which
    // is sealed.
    w.u16(request.node_id);
    const auto nonce = fresh.subspan(12);
    w.bytes(nonce);
    // Room for ciphertext and tag inside out itself, so sealing needs no intermediate buffer.
    auto sealed = w.reserve(hello_.size() + crypto::aead_tag_size);
    assert(w.position() == out.size());
    if (!aead_->seal_into(nonce, hello_, {}, sealed)) return fail(ErrorKind::Other, "seal_random");
    return {};
}

std::optional<std::span<const std::uint8_t>> datagram_body(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < envelope_header_size) return std::nullopt;
    if (!std::equal(stun_cookie.begin(), stun_cookie.end(), datagram.begin() + 4)) return std::nullopt;
    const std::size_t length = wire::read_u16(datagram, 2);
    // The announced length excludes the header: a 100-byte datagram may announce up to 80. The
    // returned span points into datagram and is valid only as long as that buffer.
    if (envelope_header_size + length > datagram.size()) return std::nullopt;
    return datagram.subspan(envelope_header_size, length);
}

std::optional<UdpReplyView> parse_udp_reply(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() < udp_reply_header_size) return std::nullopt;
    // The explicit length 4 keeps the zero byte in the tag; a view made from the literal alone
    // would stop before it.
    if (!has_prefix(plaintext, std::string_view("LU2\0", 4)) || plaintext[4] != 2) return std::nullopt;
    const std::size_t length = wire::read_u16(plaintext, 13);
    if (udp_reply_header_size + length > plaintext.size()) return std::nullopt;
    // Tag at 0, version at 4, session id at 5, payload length at 13, payload from 15. The payload
    // is a view into plaintext, not a copy.
    return UdpReplyView{wire::read_u64(plaintext, 5), plaintext.subspan(udp_reply_header_size, length)};
}

Result<UdpReply> open_udp_datagram(const AeadKey& key, std::span<const std::uint8_t> datagram) {
    const auto body = datagram_body(datagram);
    if (!body) return fail(ErrorKind::InvalidData, "bad ovra2 datagram envelope");
    auto plain = key.open(*body);
    if (!plain) return fail(plain.error());
    const auto reply = parse_udp_reply(*plain);
    if (!reply) return fail(ErrorKind::InvalidData, "bad ovra2 udp reply");
    UdpReply out;
    out.session_id = reply->session_id;
    // Stored as an offset, here 15, so that UdpReply can be copied or moved without leaving a span
    // into another object's buffer. It must be computed before the plaintext is moved out below.
    out.payload_offset = static_cast<std::size_t>(reply->payload.data() - plain->data());
    out.payload_size = reply->payload.size();
    out.plaintext = std::move(*plain);
    return out;
}

}  // namespace tessel::ovra2
