/*
 * Opens a client's first message and extracts the destination and any early data it carries. The
 * base64url text decodes to a leading byte, a 32-byte X25519 public key and a ChaCha20-Poly1305
 * ciphertext. The key agreement yields a key and a base nonce for each direction, and the
 * client-to-server pair opens the ciphertext. Only then is the plaintext parsed, with a bounds
 * check ahead of each variable part.
 */
#include "first_flight.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "crypto/aead.hpp"
#include "crypto/hkdf.hpp"

namespace morph_node {

namespace crypto = tessel::crypto;

namespace {

// The URL alphabet has '-' and '_' in place of '+' and '/'. Padding with '=' also gives -1, so
// padded text is refused.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Different labels give independent outputs from the same `prk`. HKDF-SHA256 expands to at most
// 8160 bytes; N is 12 or 32 here.
template <std::size_t N>
std::array<std::uint8_t, N> okm(const crypto::Sha256Digest& prk, const char* label) {
    auto out = crypto::hkdf_sha256_expand(prk, crypto::as_bytes(label), N);
    std::array<std::uint8_t, N> a{};
    std::copy_n(out->begin(), N, a.begin());
    return a;
}

// Reads big-endian: 01 bb gives 443. More than eight bytes would push the first ones out of the
// result.
std::uint64_t be(ByteView b) {
    std::uint64_t v = 0;
    for (auto x : b)
        v = v << 8 | x;
    return v;
}

}  // namespace

std::optional<Bytes> base64url_decode(std::string_view text) {
    // A single character left over holds six bits, too few for a byte; two or three left over give
    // one or two bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The cast drops older bits still standing above this byte in `acc`. For "TW", 19 << 6
            // | 22 is 1238, and shifting out the 4 spare bits leaves 77, 'M'. Spare bits at the
            // end of the text are ignored.
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

Keys derive_keys(const crypto::X25519Key& ephemeral, const crypto::X25519Key& static_private) {
    const crypto::X25519Key shared = crypto::x25519(static_private, ephemeral);
    // Acts as HKDF's extract step, tying the derived keys to this ephemeral key as well as to the
    // shared secret.
    const auto prk = crypto::hmac_sha256(ephemeral, shared);
    Keys k;
    k.c2s_key = okm<32>(prk, "morph-g-c2s-v1");
    k.s2c_key = okm<32>(prk, "morph-g-s2c-v1");
    k.c2s_nonce = okm<12>(prk, "morph-g-nc-c2s-v1");
    k.s2c_nonce = okm<12>(prk, "morph-g-nc-s2c-v1");
    return k;
}

// XORs the counter big-endian into the last eight bytes, so each counter value gives a different
// nonce under one base. Counter 0 gives the base itself; 258 changes byte 10 by 1 and byte 11 by
// 2.
Nonce nonce_for(const Nonce& base, std::uint64_t counter) {
    Nonce n = base;
    for (int i = 0; i < 8; ++i)
        n[11 - i] ^= static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

std::optional<Flight> open_flight(std::string_view text, const crypto::X25519Key& static_private,
                                  std::string& why, std::optional<Keys>& keys_if_any) {
    auto wire = base64url_decode(text);
    if (!wire) {
        why = "first flight is not base64url";
        return std::nullopt;
    }
    // 33 bytes precede the ciphertext, which needs at least its 16-byte tag and may have at most
    // 2048 bytes.
    if (wire->size() < 33 + 16 || wire->size() > 33 + 2048 || (*wire)[0] != 0x01) {
        why = "first flight malformed";
        return std::nullopt;
    }
    Flight f;
    std::copy_n(wire->begin() + 1, 32, f.ephemeral.begin());
    f.keys = derive_keys(f.ephemeral, static_private);
    // Handed out before decryption, so the caller has the keys even when opening or parsing fails
    // afterwards.
    keys_if_any = f.keys;
    // The leading byte and the public key are authenticated too: a change to either makes the
    // opening fail.
    const ByteView aad(wire->data(), 33);
    auto plain = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, f.keys.c2s_key,
                                   nonce_for(f.keys.c2s_nonce, 0), ByteView(*wire).subspan(33), aad);
    if (!plain) {
        why = "first flight does not open";
        return std::nullopt;
    }
    const Bytes& p = *plain;
    // Set in advance for all the early returns below, and cleared on success.
    why = "first flight plaintext malformed";
    if (p.size() < 14 || p[12] != 0x01) return std::nullopt;
    f.timestamp = be(ByteView(p).subspan(0, 8));
    f.auth_id = static_cast<std::uint32_t>(be(ByteView(p).subspan(8, 4)));
    // Byte 13 counts bytes to skip before the address type: with 10 there, the type is at offset
    // 24.
    std::size_t at = 14 + p[13];
    if (at >= p.size()) return std::nullopt;
    const std::uint8_t type = p[at++];
    std::size_t host_len = 0;
    if (type == 1) {
        host_len = 4;
    } else if (type == 2) {
        host_len = 16;
    } else if (type == 3) {
        if (at >= p.size()) return std::nullopt;
        host_len = p[at++];
    } else {
        return std::nullopt;
    }
    // Covers the host and the two port bytes together, so both can be read without another check.
    if (at + host_len + 2 > p.size()) return std::nullopt;
    const ByteView host(p.data() + at, host_len);
    char buf[64] = {};
    if (type == 1) {
        f.kind = HostKind::Ipv4;
        ::inet_ntop(AF_INET, host.data(), buf, sizeof buf);
        f.host = buf;
    } else if (type == 2) {
        f.kind = HostKind::Ipv6;
        ::inet_ntop(AF_INET6, host.data(), buf, sizeof buf);
        f.host = buf;
    } else {
        f.kind = HostKind::Domain;
        f.host.assign(host.begin(), host.end());
    }
    at += host_len;
    f.port = static_cast<std::uint16_t>(be(ByteView(p).subspan(at, 2)));
    at += 2;
    // Data after the port is optional, but if present its two-byte length must be nonzero and
    // match the remaining bytes exactly.
    if (at < p.size()) {
        if (at + 2 > p.size()) return std::nullopt;
        const std::size_t len = be(ByteView(p).subspan(at, 2));
        at += 2;
        if (len == 0 || at + len != p.size()) return std::nullopt;
        f.initial.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    }
    why.clear();
    return f;
}

}  // namespace morph_node
