/*
 * Computes SipHash-2-4 over a byte span under a 128-bit key, which the default constructor draws
 * at random. Hashes therefore agree only between objects with the same key and must not be stored
 * or compared across others.
 */
#include "engine/keyed_hash.hpp"

#include <bit>
#include <random>

#include <openssl/rand.h>

namespace tessel::engine {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    }
    // Mixes in one message word; the two rounds are the 2 in SipHash-2-4.
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// Reads byte by byte, so p needs no alignment and the result is the same on any host byte order.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        // The secure generator only fails when the system has no entropy source at all; the
        // key still has to differ per map, so fall back to the platform's random device.
        std::random_device rd;
        v = (std::uint64_t{rd()} << 32) ^ rd();
    }
    return v;
}

}  // namespace

KeyedHash::KeyedHash() : k0_(random_u64()), k1_(random_u64()) {}

std::uint64_t KeyedHash::hash(std::span<const std::uint8_t> bytes) const {
    SipState s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
               k1_ ^ 0x7465646279746573ULL};
    const std::size_t n = bytes.size();
    const std::uint8_t* p = bytes.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        s.absorb(load_le64(p + i));
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it. For 11 bytes, bytes 8 to 10 fill the low three and the top byte is 11.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (std::size_t j = 0; i + j < n; ++j)
        last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
    s.absorb(last);
    s.v2 ^= 0xFF;
    for (int r = 0; r < 4; ++r)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tessel::engine
