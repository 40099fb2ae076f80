/*
 * Draws random bytes from OpenSSL and builds integers from them; a generator failure aborts the
 * process, so callers have no error to check.
 */
#include "crypto/random.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace tessel::crypto {

void random_fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes its length as an int, so larger buffers are filled in several chunks.
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            std::fputs("secure random generator failed\n", stderr);
            std::abort();
        }
        done += chunk;
    }
}

std::uint32_t random_u32() {
    const auto b = random_array<4>();
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

std::uint64_t random_u64() {
    const auto b = random_array<8>();
    std::uint64_t v = 0;
    // First byte ends up most significant, as in random_u32.
    for (auto byte : b)
        v = (v << 8) | byte;
    return v;
}

}  // namespace tessel::crypto
