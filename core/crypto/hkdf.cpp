/*
 * Derives keying material in two steps built on hmac_sha256, extract and then expand, and wipes
 * the intermediate PRK and the last block.
 */
#include "crypto/hkdf.hpp"

#include <algorithm>
#include <array>

namespace tessel::crypto {

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
    // HMAC pads a short key with zeros, so an empty key and 32 zero bytes give the same PRK.
    return hmac_sha256(salt, ikm);
}

Result<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
    if (length > hkdf_sha256_max_length) return fail(ErrorKind::InvalidInput, "hkdf output too long");
    Bytes out;
    out.reserve(length);
    Sha256Digest block{};
    std::size_t block_len = 0;
    // The length check above caps the loop at 255 blocks, so the one-byte counter cannot wrap into
    // a repeated value while output is still needed.
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        const std::array<std::uint8_t, 1> counter_byte{counter};
        // block_len is 0 in the first round, so no previous block is fed in.
        block = hmac_sha256(prk, {ByteView(block.data(), block_len), info, counter_byte});
        block_len = block.size();
        // For length 42 the rounds take 32 and then 10 bytes.
        const std::size_t take = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    secure_zero(block);
    return out;
}

Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    auto prk = hkdf_sha256_extract(salt, ikm);
    auto out = hkdf_sha256_expand(prk, info, length);
    secure_zero(prk);
    return out;
}

}  // namespace tessel::crypto
