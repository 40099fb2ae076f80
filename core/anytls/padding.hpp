#pragma once
// The padding scheme that disguises the sizes of a session's first packets, the process-wide
// pool of padding bytes, and how one data frame is cut and padded by the scheme.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "anytls/protocol.hpp"

namespace tessel::anytls {

inline constexpr std::string_view DEFAULT_PADDING_SCHEME =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// One item of a packet's list: a size range, or the check mark ("c").
struct PaddingItem {
    bool check_mark = false;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};

struct PaddingScheme {
    // Packets with an index below `stop` are shaped.
    std::uint32_t stop = 0;
    std::unordered_map<std::uint32_t, std::vector<PaddingItem>> packets;
};

// None when the text has no valid stop line (a later unparsable stop line cancels an earlier one).
std::optional<PaddingScheme> parse_padding_scheme(std::string_view text);

// One entry of a packet's drawn sizes: a write size, or the check mark.
struct PacketSize {
    bool check_mark = false;
    std::uint32_t size = 0;
};

// Sizes drawn anew for every call: a range lo-hi yields lo..hi-1 (a reversed range is turned
// round, a range with a bound of 0 or below is dropped). An index without a line gives none.
std::vector<PacketSize> packet_sizes(const PaddingScheme& scheme, std::uint32_t packet_index);

// min(n, 65536) bytes from a fixed random buffer made once per process, at a random offset.
Bytes padding_bytes(std::size_t n);

// The writes that carry one encoded data frame under the sizes of its packet: the frame is cut
// at the sizes, a short last piece is topped up with a padding frame when the gap is at least 8
// bytes, a size with nothing left to carry becomes a padding frame of its own, and a check mark
// ends the shaping once the whole frame is out. What no size covers goes out as one last write.
std::vector<Bytes> shape_frame(ByteView encoded, const std::vector<PacketSize>& sizes);

}  // namespace tessel::anytls
