// The datagram channel's two messages under a fixed key. AU2: a hello from fuzzed fields is
// sealed into a datagram and opened the way the node does (envelope, key, fields), and must give
// back every field. LU2: fuzzed plaintext is sealed with a fixed nonce and received; the result
// must agree with parsing that plaintext directly, and a flipped byte must make it fail.
#include "crypto/aead.hpp"
#include "ovra2/datagram.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::ovra2;
using testing_support::FuzzInput;

namespace {

// Fixed, so that a failing input gives the same key in every run.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 12> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// Reads two bytes, high one first: 0x12, 0x34 gives 0x1234. There is no bounds check, so callers
// must first establish that at + 1 is inside.
std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::size_t{b[at]} << 8 | b[at + 1];
}

std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | b[at + i];
    return v;
}

void hello(FuzzInput& in, const AeadKey& key) {
    UdpHelloRequest r;
    r.node_id = in.u16();
    r.client_id = in.array<16>();
    r.session_id = in.u64();
    r.port = in.u16();
    // Bit 0 builds host and payload from lengths instead of input bytes, so a tiny input reaches
    // huge sizes. Bits 1 and 2 add 0x10000 to one length each: 5 becomes 65541, which 16 bits
    // can't hold.
    const std::uint8_t shape = in.u8();
    std::string host;
    std::vector<std::uint8_t> payload;
    if (shape & 1) {
        // Lengths around the limits of the length fields and of the envelope.
        host.assign(std::size_t{in.u16()} + (shape & 2 ? 0x10000 : 0), 'n');
        payload.assign(std::size_t{in.u16()} + (shape & 4 ? 0x10000 : 0), 0x33);
    } else {
        const auto h = in.short_piece();
        host.assign(h.begin(), h.end());
        const auto p = in.rest();
        payload.assign(p.begin(), p.end());
    }
    r.host = host;
    r.payload = payload;

    const bool fits = host.size() <= 0xffff && payload.size() <= 0xffff;
    const auto sealed = seal_udp_datagram(key, r);
    // Tested before the envelope limit, since a field that is too long breaks both and the
    // expected text is that of the field.
    if (!fits) {
        FUZZ_CHECK(!sealed && sealed.error().text == "udp packet too large");
        return;
    }
    // The 37 fixed bytes are 5 of magic and version, 2 node id, 16 client id, 8 session id, and 2
    // each for host length, port and payload length.
    const std::size_t au2_size = 37 + host.size() + payload.size();
    // The envelope's length is 16 bits wide and also covers the clear node id, the 2 added here,
    // and the sealing overhead.
    if (2 + au2_size + sealed_overhead > 0xffff) {
        FUZZ_CHECK(!sealed && sealed.error().text == "stun too large");
        return;
    }
    FUZZ_CHECK(sealed.has_value());
    const auto& d = *sealed;
    FUZZ_CHECK(d.size() == envelope_header_size + 2 + au2_size + sealed_overhead);
    FUZZ_CHECK(be16(d, 0) == 1 && be16(d, 2) == d.size() - envelope_header_size);
    const auto body = datagram_body(d);
    FUZZ_CHECK(body.has_value());
    // The node id stands in clear before the sealed part, hence the subspan(2) below; the sealed
    // fields repeat it.
    FUZZ_CHECK(be16(*body, 0) == r.node_id);
    auto opened = key.open(body->subspan(2));
    FUZZ_CHECK(opened.has_value());
    const auto& p = *opened;
    // With the exact size settled, the fixed offsets below can't run past the end.
    FUZZ_CHECK(p.size() == au2_size);
    FUZZ_CHECK(p[0] == 'A' && p[1] == 'U' && p[2] == '2' && p[3] == 0 && p[4] == 2);
    FUZZ_CHECK(be16(p, 5) == r.node_id);
    FUZZ_CHECK(std::equal(r.client_id.begin(), r.client_id.end(), p.begin() + 7));
    FUZZ_CHECK(be64(p, 23) == r.session_id);
    FUZZ_CHECK(be16(p, 31) == host.size());
    FUZZ_CHECK(std::equal(host.begin(), host.end(), p.begin() + 33,
                          [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }));
    // Port and payload length follow the host, so their place moves with its size: a host of 10
    // bytes puts them at 43 and 45.
    const std::size_t at = 33 + host.size();
    FUZZ_CHECK(be16(p, at) == r.port && be16(p, at + 2) == payload.size());
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(at + 4)));
}

void reply(FuzzInput& in, const AeadKey& key) {
    // Has to be read before rest(), which takes all the remaining input.
    const std::uint8_t flip = in.u8();
    const auto plain = in.rest();
    auto sealed = tessel::crypto::aead_seal(tessel::crypto::AeadAlgorithm::Aes256Gcm, kKey, kNonce, plain);
    FUZZ_CHECK(sealed.has_value());
    std::vector<std::uint8_t> d(envelope_header_size);
    d[0] = 0x01;
    d[1] = 0x01;
    const std::size_t body = kNonce.size() + sealed->size();
    // The length field can't express a larger body, so such input is skipped.
    if (body > 0xffff) return;
    d[2] = static_cast<std::uint8_t>(body >> 8);
    d[3] = static_cast<std::uint8_t>(body);
    d[4] = 0x21, d[5] = 0x12, d[6] = 0xa4, d[7] = 0x42;
    d.insert(d.end(), kNonce.begin(), kNonce.end());
    d.insert(d.end(), sealed->begin(), sealed->end());

    const auto direct = parse_udp_reply(plain);
    const auto got = open_udp_datagram(key, d);
    // Sealing and opening may neither reject a plaintext the parser accepts nor let through one it
    // refuses.
    FUZZ_CHECK(got.has_value() == direct.has_value());
    if (got) {
        FUZZ_CHECK(got->session_id == direct->session_id);
        FUZZ_CHECK(got->payload_size == direct->payload.size());
        const auto pay = got->payload();
        FUZZ_CHECK(std::equal(pay.begin(), pay.end(), direct->payload.begin(), direct->payload.end()));
    } else {
        FUZZ_CHECK(got.error().text == "bad ovra2 udp reply");
    }
    if (direct) {
        FUZZ_CHECK(direct->payload.size() == be16(plain, 13));
        // At least, not exactly: bytes after the announced payload are allowed.
        FUZZ_CHECK(plain.size() >= udp_reply_header_size + direct->payload.size());
    }

    // Any changed byte of the sealed part must make the open fail.
    const std::size_t at = envelope_header_size + flip % (d.size() - envelope_header_size);
    d[at] ^= 0x80;
    const auto forged = open_udp_datagram(key, d);
    FUZZ_CHECK(!forged && forged.error().text == "ovra2 aead open failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const AeadKey key(kKey);
    // One input flag picks the direction, so a single corpus covers both messages.
    if (in.flag())
        hello(in, key);
    else
        reply(in, key);
    return 0;
}
