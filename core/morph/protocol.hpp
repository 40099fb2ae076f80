#pragma once
// Morph wire formats as pure functions over bytes: the target block, the key schedule, the
// sealed first flight that rides in the WebSocket upgrade, the data-frame nonces and the
// request path and server-name choices. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/x25519.hpp"
#include "net/target.hpp"
#include "runtime/io_error.hpp"

namespace tessel::morph {

using Nonce = std::array<std::uint8_t, crypto::aead_nonce_size>;
using Key = std::array<std::uint8_t, crypto::aead_key_size>;

inline constexpr std::uint8_t kVersion = 0x01;
// Initial bytes beyond this are not carried in the first flight at all.
inline constexpr std::size_t kMaxCarriedInitial = 1500;
inline constexpr std::size_t kMaxSealedFirstFlight = 2048;
inline constexpr std::size_t kMaxHostLength = 253;
// The client's frames carry 1 to 32768 bytes; it accepts 0 to 65520 from the server.
inline constexpr std::size_t kMaxFramePlaintext = 32768;
inline constexpr std::size_t kMinIncomingMessage = crypto::aead_tag_size;
inline constexpr std::size_t kMaxIncomingMessage = 65536;
inline constexpr std::string_view kDefaultApiPath = "/api/v3/sync";

// ---- target ----

// The target block of the first flight: 0x01 + 4 bytes for IPv4, 0x02 + 16 bytes for IPv6,
// else 0x03 + length + name; each followed by the port, big-endian. A name loses its leading
// white space, and one that then reads as a dotted-quad IPv4 (at most 15 bytes) or an IPv6
// literal takes that address's block. "host too long" (invalid input) for a name of more than
// kMaxHostLength bytes.
Result<Bytes> encode_target_block(const net::Target& target);

// "empty", "ip" or "domain", for log lines.
std::string_view target_kind_name(const net::Target& target);

// ---- key schedule ----

struct SessionKeys {
    Key c2s_key{};
    Key s2c_key{};
    Nonce c2s_nonce{};
    Nonce s2c_nonce{};

    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;
    SessionKeys(SessionKeys&&) = default;
    SessionKeys& operator=(SessionKeys&&) = default;
    ~SessionKeys();
};

// PRK = HMAC-SHA256(key = E, data = Z); each key and nonce its own HKDF-Expand of PRK. The
// shared secret is used as it is, also when it is all zeros.
SessionKeys derive_session_keys(const crypto::X25519Key& ephemeral_public,
                                const crypto::X25519Key& shared_secret);

// ---- data frames ----

// Base nonce with bytes 4..11 XORed with the counter written big-endian.
Nonce frame_nonce(const Nonce& base, std::uint64_t counter);

// Seals one direction's frames with consecutive counters.
class FrameSealer {
  public:
    static Result<FrameSealer> create(const Key& key, const Nonce& base, std::uint64_t first_counter);

    // `out` is exactly plaintext + 16 bytes. The counter moves only on success.
    Status seal_into(ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
    std::uint64_t counter() const { return counter_; }

  private:
    FrameSealer(crypto::Aead aead, const Nonce& base, std::uint64_t counter)
        : aead_(std::move(aead)), base_(base), counter_(counter) {}
    crypto::Aead aead_;
    Nonce base_;
    std::uint64_t counter_;
};

// Opens the server's frames. Invalid data: "frame too short" (below 16 bytes), "frame too
// large" (above 65536), "s2c aead open" (the tag does not verify; the counter stays).
class FrameOpener {
  public:
    static Result<FrameOpener> create(const Key& key, const Nonce& base, std::uint64_t first_counter);

    // Opens `message` in place; the plaintext is its first size - 16 bytes.
    Result<std::size_t> open_in_place(std::span<std::uint8_t> message);
    std::uint64_t counter() const { return counter_; }

  private:
    FrameOpener(crypto::Aead aead, const Nonce& base, std::uint64_t counter)
        : aead_(std::move(aead)), base_(base), counter_(counter) {}
    crypto::Aead aead_;
    Nonce base_;
    std::uint64_t counter_;
};

// ---- first flight ----

// L: the whole initial length when it is at most 1500, else 0.
std::size_t carried_initial_length(std::size_t initial_length);

// P from one random byte: r mod 65 when initial bytes are carried, else r mod 255.
std::size_t padding_length(std::uint8_t r, bool carries_initial);

// timestamp(8) auth_id(4) version(1) P(1) padding target-block [L(2) initial] — big-endian.
Bytes first_flight_plaintext(std::uint64_t timestamp, std::uint32_t auth_id, ByteView padding,
                             ByteView target_block, ByteView carried_initial);

struct SealedFirstFlight {
    Bytes wire;          // 0x01, E, ciphertext, tag
    FrameSealer sealer;  // c2s, already past counter 0 (the first flight)
    FrameOpener opener;  // s2c, at counter 0
};

// Derives the keys from the given ephemeral secret and the node's static key, seals the
// plaintext under c2s counter 0 with the version byte and E as associated data, and keys the
// two directions. Errors: "aead seal first flight" (other), "first flight sealed too large"
// (invalid input). Every working copy of secret material is wiped before it returns.
Result<SealedFirstFlight> seal_first_flight(const crypto::X25519Key& ephemeral_secret,
                                            const crypto::X25519Key& static_pub, ByteView plaintext);

// RFC 4648 section 5, without padding.
std::string base64url_encode(ByteView data);

// ---- upgrade request and server name ----

// base + "/" + 16 lower-case hex digits of `random`, then "?" + query when there is one;
// `api_path` is split at its first "?".
std::string request_path(std::string_view api_path, std::uint64_t random);

// `sni`, else `morph_sni_root`, else `server`: the host of the upgrade URL, unchanged.
std::string_view url_host(std::string_view sni, std::string_view morph_sni_root, std::string_view server);

// A root with a dot gets a fresh 7-hex-digit label (from the low 28 bits of `random`); a root
// without one is used as it is; then `sni`, then `server`.
std::string tls_server_name(std::string_view morph_sni_root, std::string_view sni, std::string_view server,
                            std::uint32_t random);

// Empty when the TLS client accepts the name (a DNS name or an IP address), else the reason.
std::string server_name_problem(std::string_view name);

// The deterministic 0..49 ms stagger of an upgrade that had to queue for a permit.
std::uint64_t upgrade_spread_ms(std::uint64_t elapsed_ns);

}  // namespace tessel::morph
