#pragma once
// The node's side of the Morph first flight: decode the offered subprotocol, derive the session
// keys from the client's ephemeral key and the node's static private key, open and parse it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/x25519.hpp"

namespace morph_node {

using tessel::Bytes;
using tessel::ByteView;
using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

struct Keys {
    Key c2s_key{};
    Key s2c_key{};
    Nonce c2s_nonce{};
    Nonce s2c_nonce{};
};

enum class HostKind : std::uint8_t { Ipv4 = 1, Ipv6 = 2, Domain = 3 };

struct Flight {
    tessel::crypto::X25519Key ephemeral{};  // E, the replay-cache key
    Keys keys;
    std::uint64_t timestamp = 0;
    std::uint32_t auth_id = 0;
    HostKind kind = HostKind::Domain;
    std::string host;  // dotted quad, IPv6 text or the name
    std::uint16_t port = 0;
    Bytes initial;
};

std::optional<Bytes> base64url_decode(std::string_view text);

// The keys both sides derive from E and the static secret.
Keys derive_keys(const tessel::crypto::X25519Key& ephemeral, const tessel::crypto::X25519Key& static_private);

// The nonce of frame `counter` in one direction.
Nonce nonce_for(const Nonce& base, std::uint64_t counter);

// Decodes and opens the subprotocol text. On failure `why` says what was wrong and, when at least
// E could be read, `keys_if_any` holds the keys derived from it (the wrong-key fault uses them).
std::optional<Flight> open_flight(std::string_view text, const tessel::crypto::X25519Key& static_private,
                                  std::string& why, std::optional<Keys>& keys_if_any);

}  // namespace morph_node
