#pragma once
// X25519 (RFC 7748).

#include <array>
#include <cstdint>

namespace tessel::crypto {

inline constexpr std::size_t x25519_key_size = 32;
using X25519Key = std::array<std::uint8_t, x25519_key_size>;

struct X25519KeyPair {
    X25519Key private_key;
    X25519Key public_key;
};

// 32 fresh random bytes, clamped as the RFC prescribes.
X25519Key x25519_generate_private();
X25519KeyPair x25519_generate_keypair();

// X25519(scalar, 9).
X25519Key x25519_public_key(const X25519Key& private_key);

// X25519(scalar, u). The scalar is clamped and the top bit of u ignored, as the RFC decodes
// them. A low-order peer point gives all zeros, returned as it is: whether to refuse it is the
// protocol's decision.
X25519Key x25519(const X25519Key& private_key, const X25519Key& peer_public);

}  // namespace tessel::crypto
