#pragma once
// AES-256-GCM and ChaCha20-Poly1305: 32-byte keys, 12-byte nonces, a 16-byte tag after the
// ciphertext. A sealed message here is always ciphertext || tag; where a protocol puts the
// nonce is the protocol's business.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/bytes.hpp"
#include "runtime/io_error.hpp"

namespace tessel::crypto {

enum class AeadAlgorithm : std::uint8_t {
    Aes256Gcm,
    ChaCha20Poly1305,
};

inline constexpr std::size_t aead_key_size = 32;
inline constexpr std::size_t aead_nonce_size = 12;
inline constexpr std::size_t aead_tag_size = 16;

// Longest plaintext each algorithm may seal under one nonce.
std::uint64_t aead_max_plaintext(AeadAlgorithm algorithm);

// A keyed cipher for many messages: the key schedule is computed once and the OpenSSL
// contexts are reused, so sealing a packet allocates nothing. It changes state while it works,
// so one owner uses it at a time. Dropping it wipes the key schedule.
//
// Failures: a key or nonce of the wrong size or a message beyond the algorithm's limit is
// invalid input; a sealed message shorter than the tag or a tag that does not verify is
// invalid data "aead open failed"; anything else OpenSSL refuses is "aead seal failed".
class Aead {
  public:
    static Result<Aead> create(AeadAlgorithm algorithm, ByteView key);

    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;
    ~Aead();

    AeadAlgorithm algorithm() const { return algorithm_; }

    // `out` must be exactly plaintext + tag long; it may start at the plaintext (in place).
    Status seal_into(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
    Result<Bytes> seal(ByteView nonce, ByteView plaintext, ByteView aad = {});

    // `out` must be exactly sealed - tag long; it may start at the sealed bytes (in place).
    // On failure `out` is zeroed: unauthenticated plaintext never leaves.
    Status open_into(ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out);
    Result<Bytes> open(ByteView nonce, ByteView sealed, ByteView aad = {});

  private:
    struct Contexts;
    Aead(AeadAlgorithm algorithm, std::unique_ptr<Contexts> contexts);

    AeadAlgorithm algorithm_;
    std::unique_ptr<Contexts> contexts_;
};

// One-shot forms, for keys that change from call to call or are shared between threads.
// Each thread keeps its own contexts and re-keys them, so these are safe to call concurrently
// and still do not allocate a context per message.
Result<Bytes> aead_seal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView plaintext,
                        ByteView aad = {});
Result<Bytes> aead_open(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView sealed,
                        ByteView aad = {});

}  // namespace tessel::crypto
