#pragma once
// The bytes inside one AnyTLS TLS connection: frames, the commands this client uses, the
// authentication preface that opens a session, the Settings text, and the target address of
// a stream's first data frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "net/bytes.hpp"
#include "net/target.hpp"
#include "runtime/io_error.hpp"

namespace tessel::anytls {

namespace cmd {
inline constexpr std::uint8_t kPadding = 0;
inline constexpr std::uint8_t kSyn = 1;
inline constexpr std::uint8_t kPsh = 2;
inline constexpr std::uint8_t kFin = 3;
inline constexpr std::uint8_t kSettings = 4;
inline constexpr std::uint8_t kAlert = 5;
inline constexpr std::uint8_t kHeartRequest = 8;
inline constexpr std::uint8_t kHeartReply = 9;
inline constexpr std::uint8_t kHalfClose = 12;
}  // namespace cmd

inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kMaxFramePayload = 65535;
inline constexpr std::size_t kAuthPrefaceSize = 64;
inline constexpr std::size_t kPrefacePadding = 30;
inline constexpr std::string_view kSettingsText = "v=2\npadding-md5=default";

// Command, stream id (0 for session-level frames) and payload; moved, never shared.
struct AnyTLSFrame {
    Bytes payload;
    std::uint32_t stream_id = 0;
    std::uint8_t command = 0;
};

using PasswordDigest = std::array<std::uint8_t, 32>;

// Wire form: command, stream id (4 bytes) and payload length (2 bytes), big-endian, then the
// payload. A payload above 65535 bytes is a programming error (callers cut their data).
Bytes encode_frame(const AnyTLSFrame& frame);
void append_frame(const AnyTLSFrame& frame, Bytes& buffer);

// The 64-byte preface: the password digest, the padding length 30, then 30 padding bytes.
void write_auth_preface(const PasswordDigest& digest, Bytes& buffer);

// The request form of a target: type 1 with 4 bytes, type 4 with 16 bytes, or type 3 with a
// length byte and the name; then the port. A name loses one pair of enclosing brackets, and one
// that then reads as an address takes the address's type. "invalid domain length" (invalid
// input) for an empty name or one longer than 255 bytes.
Result<Bytes> socks_addr_from_target(const net::Target& target);

}  // namespace tessel::anytls
