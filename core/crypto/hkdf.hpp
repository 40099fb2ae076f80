#pragma once
// HKDF with HMAC-SHA256 (RFC 5869).

#include <cstddef>

#include "crypto/bytes.hpp"
#include "crypto/digest.hpp"
#include "runtime/io_error.hpp"

namespace tessel::crypto {

// The longest output one expansion can give: 255 blocks of the hash length.
inline constexpr std::size_t hkdf_sha256_max_length = 255 * sha256_size;

// PRK = HMAC(salt, ikm). An empty salt stands for 32 zero bytes, as the RFC says.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);

// `length` bytes of output keying material; longer than hkdf_sha256_max_length is invalid
// input.
Result<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);

// Extract, then expand.
Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace tessel::crypto
