#pragma once
// The 32-byte keys that the configuration holds as hexadecimal text.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessel::config {

// Exactly 64 hexadecimal digits (either case) to 32 bytes. The text is not trimmed. Read in
// two-byte pieces, first to last: a piece that is not a hexadecimal byte fails with "invalid
// digit found in string" (a plus sign and one digit is accepted as that digit), before the
// count is checked: "expected 32 bytes, got N".
std::expected<std::array<std::uint8_t, 32>, std::string> decode_hex32(std::string_view text);

}  // namespace tessel::config
