/*
 * Does the byte-level work of the protocol without any I/O: it encodes the target, lays out and
 * seals the first flight, derives the keys, seals and opens the later frames, and forms the names
 * and path of the request. The target block, padding and carried bytes pass through
 * first_flight_plaintext into seal_first_flight, which returns the wire bytes with a sealer and an
 * opener for what follows. Each direction has its own key, nonce base and counter. The counter is
 * not sent, so frames must be opened in the order they were sealed.
 */
#include "morph/protocol.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "crypto/hkdf.hpp"
#include "net/ip_literal.hpp"
#include "net/target.hpp"

namespace tessel::morph {

namespace {

// The code point starting at `s[i]` (UTF-8), and its length; a broken sequence reads as one
// byte that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // The caller keeps `i` below the size of `s`.
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        // -1 stands for both a missing byte and one that is not a continuation, so a sequence cut
        // off by the end of the text reads as broken.
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 >= 0) return {static_cast<char32_t>((b0 & 0x1F) << 6 | c1), 2};
    } else if ((b0 & 0xF0) == 0xE0) {
        // The bytes E3 80 80 give 3 << 12 | 0 | 0 = 0x3000, which counts as white space.
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>((b0 & 0x0F) << 12 | c1 << 6 | c2), 3};
    }
    // Four-byte sequences end here too. That loses nothing for trimming, as all the white space
    // tested for lies below 0x10000.
    return {0xFFFD, 1};
}

// The code points with the Unicode White_Space property; the zero-width space 0x200B is not one of
// them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_leading_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [c, len] = decode_at(s, begin);
        if (!is_white_space(c)) break;
        // Steps over the whole code point; a single byte would land inside a multi-byte space and
        // end the trimming early.
        begin += len;
    }
    return s.substr(begin);
}

// Most significant byte first: 443 in 2 bytes becomes 01 BB. Higher bytes that do not fit are
// dropped silently, so the caller must bound the value.
void put_be(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <std::size_t N>
std::array<std::uint8_t, N> expand(const crypto::Sha256Digest& prk, std::string_view label) {
    // Lengths 12 and 32 are far below the HKDF limit, so the expansion cannot fail.
    auto okm = crypto::hkdf_sha256_expand(prk, crypto::as_bytes(label), N);
    std::array<std::uint8_t, N> out{};
    std::copy_n(okm->begin(), N, out.begin());
    // Wipes the intermediate buffer. The returned array is the caller's to wipe, which SessionKeys
    // does in its destructor.
    crypto::secure_zero(*okm);
    return out;
}

}  // namespace

Result<Bytes> encode_target_block(const net::Target& target) {
    std::optional<boost::asio::ip::address> address = target.address();
    std::string_view name;
    if (!address) {
        // Without an address the target must have a name, since the pointer is dereferenced
        // unchecked. White space at the end is kept.
        name = trim_leading_white_space(*target.name());
        // The length is written as one byte below, so the limit must not exceed 255.
        if (name.size() > kMaxHostLength) return fail(ErrorKind::InvalidInput, "host too long");
        // A name that is really an IP literal is sent in the shorter address form, not as a
        // domain.
        address = net::parse_ip_literal(name);
    }
    Bytes out;
    // A type byte comes first and the port last in all three forms: 1 + 4 + 2 = 7 bytes for IPv4,
    // 1 + 16 + 2 = 19 for IPv6, and name length + 4 for a name, which also has a length byte.
    if (address && address->is_v4()) {
        const auto v4 = address->to_v4().to_bytes();
        out.reserve(7);
        out.push_back(0x01);
        out.insert(out.end(), v4.begin(), v4.end());
    } else if (address) {
        const auto v6 = address->to_v6().to_bytes();
        out.reserve(19);
        out.push_back(0x02);
        out.insert(out.end(), v6.begin(), v6.end());
    } else {
        out.reserve(name.size() + 4);
        out.push_back(0x03);
        out.push_back(static_cast<std::uint8_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
    put_be(out, target.port(), 2);
    return out;
}

// Gives log lines the kind of target without the host itself. Brackets are stripped first, so a
// bracketed IPv6 literal counts as "ip".
std::string_view target_kind_name(const net::Target& target) {
    const std::string* name = target.name();
    if (!name) return "ip";
    std::string_view host = *name;
    while (host.starts_with('['))
        host.remove_prefix(1);
    while (host.ends_with(']'))
        host.remove_suffix(1);
    if (host.empty()) return "empty";
    return net::parse_ip_literal(host) ? "ip" : "domain";
}

SessionKeys::~SessionKeys() {
    crypto::secure_zero(c2s_key);
    crypto::secure_zero(s2c_key);
    crypto::secure_zero(c2s_nonce);
    crypto::secure_zero(s2c_nonce);
}

SessionKeys derive_session_keys(const crypto::X25519Key& ephemeral_public,
                                const crypto::X25519Key& shared_secret) {
    auto prk = crypto::hkdf_sha256_extract(ephemeral_public, shared_secret);
    SessionKeys keys;
    // Different labels make the four outputs independent of each other. The node has to derive
    // with the same strings, so changing one breaks the connection with it.
    keys.c2s_key = expand<32>(prk, "morph-g-c2s-v1");
    keys.s2c_key = expand<32>(prk, "morph-g-s2c-v1");
    keys.c2s_nonce = expand<12>(prk, "morph-g-nc-c2s-v1");
    keys.s2c_nonce = expand<12>(prk, "morph-g-nc-s2c-v1");
    crypto::secure_zero(prk);
    return keys;
}

// XORs the counter, big-endian, into the last 8 of the 12 bytes; the first 4 stay as in the base.
// Counter 258 (0x0102) changes byte 10 by 01 and byte 11 by 02. Different counters thus give
// different nonces for one base.
Nonce frame_nonce(const Nonce& base, std::uint64_t counter) {
    Nonce n = base;
    for (int i = 0; i < 8; ++i)
        n[4 + i] ^= static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
    return n;
}

Result<FrameSealer> FrameSealer::create(const Key& key, const Nonce& base, std::uint64_t first_counter) {
    auto aead = crypto::Aead::create(crypto::AeadAlgorithm::ChaCha20Poly1305, key);
    if (!aead) return fail(std::move(aead.error()));
    return FrameSealer(std::move(*aead), base, first_counter);
}

Status FrameSealer::seal_into(ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
    const Nonce nonce = frame_nonce(base_, counter_);
    if (auto s = aead_.seal_into(nonce, plaintext, aad, out); !s) return s;
    // Advances after a successful seal only, so a failed one leaves no gap in the numbering that
    // the other end counts along with.
    ++counter_;
    return {};
}

Result<FrameOpener> FrameOpener::create(const Key& key, const Nonce& base, std::uint64_t first_counter) {
    auto aead = crypto::Aead::create(crypto::AeadAlgorithm::ChaCha20Poly1305, key);
    if (!aead) return fail(std::move(aead.error()));
    return FrameOpener(std::move(*aead), base, first_counter);
}

Result<std::size_t> FrameOpener::open_in_place(std::span<std::uint8_t> message) {
    // The minimum must be no smaller than the tag, or the subtraction below would wrap around.
    if (message.size() < kMinIncomingMessage) return fail(ErrorKind::InvalidData, "frame too short");
    if (message.size() > kMaxIncomingMessage) return fail(ErrorKind::InvalidData, "frame too large");
    const Nonce nonce = frame_nonce(base_, counter_);
    const std::size_t n = message.size() - crypto::aead_tag_size;
    // The plaintext overwrites the ciphertext at the front of the same buffer. These frames carry
    // no additional data, unlike the first flight.
    if (!aead_.open_into(nonce, message, {}, message.first(n)))
        return fail(ErrorKind::InvalidData, "s2c aead open");
    // A lost, repeated or reordered message meets the wrong nonce and fails to open; a failure
    // leaves the counter unchanged.
    ++counter_;
    return n;
}

// All or nothing: 1500 bytes are carried whole, while of 1501 none are. A result of 0 therefore
// means either no initial bytes or too many.
std::size_t carried_initial_length(std::size_t initial_length) {
    return initial_length <= kMaxCarriedInitial ? initial_length : 0;
}

// Yields 0 to 64 with carried bytes and 0 to 254 without. For r = 200 that is 200 - 3 * 65 = 5 or
// 200.
std::size_t padding_length(std::uint8_t r, bool carries_initial) {
    return carries_initial ? r % 65 : r % 255;
}

Bytes first_flight_plaintext(std::uint64_t timestamp, std::uint32_t auth_id, ByteView padding,
                             ByteView target_block, ByteView carried_initial) {
    Bytes out;
    // The fixed part is 8 + 4 + 1 + 1 = 14 bytes: timestamp, auth id, version and padding length.
    // The padding must be at most 255 bytes long for its length byte to be right.
    out.reserve(14 + padding.size() + target_block.size() +
                (carried_initial.empty() ? 0 : 2 + carried_initial.size()));
    put_be(out, timestamp, 8);
    put_be(out, auth_id, 4);
    out.push_back(kVersion);
    out.push_back(static_cast<std::uint8_t>(padding.size()));
    out.insert(out.end(), padding.begin(), padding.end());
    out.insert(out.end(), target_block.begin(), target_block.end());
    // With nothing carried, the length field is left out altogether and the plaintext ends with
    // the target's port.
    if (!carried_initial.empty()) {
        put_be(out, carried_initial.size(), 2);
        out.insert(out.end(), carried_initial.begin(), carried_initial.end());
    }
    return out;
}

Result<SealedFirstFlight> seal_first_flight(const crypto::X25519Key& ephemeral_secret,
                                            const crypto::X25519Key& static_pub, ByteView plaintext) {
    const crypto::X25519Key ephemeral_public = crypto::x25519_public_key(ephemeral_secret);
    crypto::X25519Key shared = crypto::x25519(ephemeral_secret, static_pub);
    SessionKeys keys = derive_session_keys(ephemeral_public, shared);
    crypto::secure_zero(shared);

    auto sealer = FrameSealer::create(keys.c2s_key, keys.c2s_nonce, 0);
    auto opener = FrameOpener::create(keys.s2c_key, keys.s2c_nonce, 0);
    if (!sealer || !opener) return fail(ErrorKind::Other, "aead seal first flight");

    constexpr std::size_t header = 1 + crypto::x25519_key_size;
    // The wire form is version, 32-byte public key, ciphertext and 16-byte tag; a plaintext of 100
    // bytes makes 33 + 100 + 16 = 149.
    Bytes wire(header + plaintext.size() + crypto::aead_tag_size);
    wire[0] = kVersion;
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), wire.begin() + 1);
    // The header travels in the clear but is authenticated, so both its fields must be filled in
    // before sealing.
    const ByteView aad(wire.data(), header);
    // Uses counter 0 of the client's direction, so the first data frame after the upgrade is
    // sealed as number 1. The opener stays at 0 for the node's first frame.
    if (!sealer->seal_into(plaintext, aad, std::span(wire).subspan(header)))
        return fail(ErrorKind::Other, "aead seal first flight");
    if (wire.size() - header > kMaxSealedFirstFlight)
        return fail(ErrorKind::InvalidInput, "first flight sealed too large");
    return SealedFirstFlight{std::move(wire), std::move(*sealer), std::move(*opener)};
}

// Uses the URL alphabet and no '=' padding, because '=' and '/' are not allowed in a WebSocket
// subprotocol token.
std::string base64url_encode(ByteView data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    // One leftover byte gives two characters and two give three. The missing low bits are zero: FF
    // alone becomes "_w".
    if (rest == 1) {
        const std::uint32_t v = data[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
    } else if (rest == 2) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
    }
    return out;
}

// Puts the random segment before any query: "/a?b=1" with 255 becomes "/a/00000000000000ff?b=1". A
// '?' with nothing after it is dropped.
std::string request_path(std::string_view api_path, std::uint64_t random) {
    const auto q = api_path.find('?');
    const std::string_view base = api_path.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : api_path.substr(q + 1);
    std::string path = fmt::format("{}/{:016x}", base, random);
    if (!query.empty()) {
        path += '?';
        path += query;
    }
    return path;
}

// Prefers `sni` to the root, the reverse of tls_server_name. With both set, the Host header and
// the TLS name come from different settings.
std::string_view url_host(std::string_view sni, std::string_view morph_sni_root, std::string_view server) {
    if (!sni.empty()) return sni;
    if (!morph_sni_root.empty()) return morph_sni_root;
    return server;
}

std::string tls_server_name(std::string_view morph_sni_root, std::string_view sni, std::string_view server,
                            std::uint32_t random) {
    if (!morph_sni_root.empty()) {
        // The mask keeps 28 bits, exactly 7 hex digits, so the label has a fixed length: F0000001
        // gives "0000001". A root without a dot is used unchanged.
        if (morph_sni_root.find('.') != std::string_view::npos)
            return fmt::format("{:07x}.{}", random & 0x0FFFFFFFu, morph_sni_root);
        return std::string(morph_sni_root);
    }
    if (!sni.empty()) return std::string(sni);
    return std::string(server);
}

std::string server_name_problem(std::string_view name) {
    if (net::parse_ip_literal(name)) return {};
    std::string_view n = name;
    // One final dot marks a fully qualified name and is accepted.
    if (n.ends_with('.')) n.remove_suffix(1);
    if (n.empty() || n.size() > kMaxHostLength) return "invalid dns name";
    std::size_t label_len = 0;
    bool label_numeric = true;
    char prev = '.';
    for (char c : n) {
        if (c == '.') {
            if (label_len == 0 || prev == '-') return "invalid dns name";
            label_len = 0;
            // A name that still ends in a dot after the cut above leaves this true, and the test
            // after the loop then refuses it.
            label_numeric = true;
        } else {
            // The underscore is accepted although strict host names exclude it.
            const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            const bool digit = c >= '0' && c <= '9';
            if (c == '-') {
                if (label_len == 0) return "invalid dns name";
                label_numeric = false;
            } else if (alpha) {
                label_numeric = false;
            } else if (!digit) {
                return "invalid dns name";
            }
            if (++label_len > 63) return "invalid dns name";
        }
        prev = c;
    }
    // A name ending in a hyphen or in an all-numeric label is neither a host name nor an address.
    if (prev == '-' || label_numeric) return "invalid dns name";
    return {};
}

// A multiplicative hash that spreads nearby times over 0 to 49. Unsigned overflow wraps by
// definition, and the shift keeps the upper bits, which the multiplication mixes best. An input of
// 0 gives 0.
std::uint64_t upgrade_spread_ms(std::uint64_t elapsed_ns) {
    const std::uint64_t x = elapsed_ns * 6364136223846793005ULL;
    return (x >> 33) % 50;
}

}  // namespace tessel::morph
