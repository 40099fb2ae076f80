/*
 * Checks X25519 scalar multiplication, public keys and key generation against known values and
 * against each other. Keys are written as hex in the byte order the functions use. The agreement
 * tests rely on both sides reaching the same secret from their own private key and the other's
 * public key.
 */
#include "crypto/x25519.hpp"

#include <gtest/gtest.h>

#include "test_hex.hpp"

namespace tessel::crypto {
namespace {

using crypto_test::hex_array;

// Throws unless the text gives exactly as many bytes as the key type holds.
X25519Key key(std::string_view text) {
    return hex_array<X25519Key>(text);
}

// Coordinates are little-endian, so the value 9 sits in the first byte.
X25519Key base_point() {
    X25519Key u{};
    u[0] = 9;
    return u;
}

TEST(X25519, Rfc7748ScalarMultiplication) {
    struct Case {
        const char* name;
        X25519Key scalar, u, out;
    };
    const Case cases[] = {
        {"vector 1", key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
         key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
         key("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552")},
        // u has its top bit set, which must be ignored; the scalar needs clamping.
        {"vector 2", key("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
         key("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
         key("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(x25519(c.scalar, c.u), c.out);
    }
}

TEST(X25519, Rfc7748Iterations) {
    X25519Key k = base_point(), u = base_point();
    for (int i = 1; i <= 1000; ++i) {
        // The new value needs both old ones, so it is computed before u takes over the old scalar.
        // Each round's output becomes the next scalar, so one wrong result would spoil the final
        // value.
        const X25519Key next = x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(k, key("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(k, key("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748DiffieHellman) {
    const auto alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = x25519_public_key(alice);
    const auto bob_pub = x25519_public_key(bob);
    EXPECT_EQ(alice_pub, key("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob_pub, key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const auto shared = key("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(x25519(alice, bob_pub), shared);
    EXPECT_EQ(x25519(bob, alice_pub), shared);
    // A public key is the private scalar times the base point, so the general function must give
    // it too.
    EXPECT_EQ(x25519(alice, base_point()), alice_pub);
}

TEST(X25519, LowOrderPointsGiveZeros) {
    const auto scalar = key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    X25519Key one{};
    one[0] = 1;
    // Coordinates 0 and 1 are points of small order, for which a clamped scalar gives the all-zero
    // result.
    for (const auto& u : {X25519Key{}, one})
        EXPECT_EQ(x25519(scalar, u), X25519Key{});
    // The refusal inside OpenSSL must not leave the next call on this thread failing.
    EXPECT_NE(x25519(scalar, base_point()), X25519Key{});
}

TEST(X25519, GeneratedPairsAgree) {
    const auto a = x25519_generate_keypair(), b = x25519_generate_keypair();
    EXPECT_NE(a.private_key, b.private_key);
    for (const auto& pair : {a, b}) {
        // The private key must be stored already clamped: the low three bits of the first byte are
        // clear, and the top two bits of the last byte are 01.
        EXPECT_EQ(pair.private_key[0] & 7, 0);
        EXPECT_EQ(pair.private_key[31] & 0xc0, 0x40);
        EXPECT_EQ(pair.public_key, x25519_public_key(pair.private_key));
    }
    // Generated pairs have no known answer, so agreement between the two sides is the check.
    EXPECT_EQ(x25519(a.private_key, b.public_key), x25519(b.private_key, a.public_key));
}

}  // namespace
}  // namespace tessel::crypto
