#pragma once
// SHA-256 and HMAC-SHA256.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "crypto/bytes.hpp"

namespace tessel::crypto {

inline constexpr std::size_t sha256_size = 32;
using Sha256Digest = std::array<std::uint8_t, sha256_size>;

Sha256Digest sha256(ByteView data);

// Incremental SHA-256, for inputs that arrive in pieces (files, streams).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(ByteView data);
    // The digest of everything fed so far; the object starts over afterwards.
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);
// HMAC over the concatenation of the parts, without joining them first.
Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

}  // namespace tessel::crypto
