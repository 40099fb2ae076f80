/*
 * Turns the text of a padding scheme into a table of size ranges, draws sizes from it for one
 * packet, and cuts an encoded frame into writes of those sizes. The three steps pass plain values
 * along: parse_padding_scheme gives the table, packet_sizes the draw, shape_frame the writes.
 * Neither of the last two looks at `stop`, so the caller has to compare the packet index with it.
 * All padding bytes come from one random buffer, filled on first use and only read afterwards, so
 * calls from several threads need no lock.
 */
#include "anytls/padding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "crypto/random.hpp"

namespace tessel::anytls {

namespace {

constexpr std::size_t kPoolSize = 65536;

// The result is a view into the same text and copies nothing, so it is valid only as long as that
// text.
std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Decimal, an optional leading "+" (and "-" for signed types), nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    // from_chars takes a minus but no plus, so the plus is removed here. Without the second test
    // "+-5" would then pass as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must use up the whole text: "12x" is refused, and so is a value too large for the
    // type.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<PaddingItem> parse_item(std::string_view item) {
    if (item == "c") return PaddingItem{.check_mark = true};
    // The first dash splits the item. "-5-10" thus has an empty lower half and is refused, while
    // "5--10" parses with an upper bound of -10 and is dropped later by packet_sizes. The halves
    // are not trimmed, so "5 - 10" is refused too.
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto lo = parse_decimal<std::int64_t>(item.substr(0, dash));
    auto hi = parse_decimal<std::int64_t>(item.substr(dash + 1));
    if (!lo || !hi) return std::nullopt;
    return PaddingItem{.check_mark = false, .lo = *lo, .hi = *hi};
}

// The static initialiser runs once even when threads race to it. The array is never freed, so it
// stays valid for code still running while the process exits.
const std::array<std::uint8_t, kPoolSize>& padding_pool() {
    static const auto* pool = [] {
        auto* p = new std::array<std::uint8_t, kPoolSize>();
        crypto::random_fill(*p);
        return p;
    }();
    return *pool;
}

// The argument counts payload only: 100 gives a frame of 107 bytes. The cap keeps encode_frame
// from throwing on an oversized payload.
Bytes padding_frame(std::size_t padding) {
    AnyTLSFrame frame{.payload = padding_bytes(std::min(padding, kMaxFramePayload)),
                      .stream_id = 0,
                      .command = cmd::kPadding};
    return encode_frame(frame);
}

}  // namespace

std::optional<PaddingScheme> parse_padding_scheme(std::string_view text) {
    PaddingScheme scheme;
    std::optional<std::uint32_t> stop;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // A last line without a newline leaves the rest empty, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (key == "stop") {
            stop = parse_decimal<std::uint32_t>(value);
            continue;
        }
        const auto index = parse_decimal<std::uint32_t>(key);
        if (!index) continue;
        std::vector<PaddingItem> items;
        while (true) {
            const auto comma = value.find(',');
            // A bad item is skipped without losing its line: "400-500,x,c" keeps the range and the
            // check mark.
            if (auto item = parse_item(trim(value.substr(0, comma)))) items.push_back(*item);
            if (comma == std::string_view::npos) break;
            value = value.substr(comma + 1);
        }
        // A later line for the same index replaces the earlier one, unless it has no valid item,
        // in which case the earlier one stays.
        if (!items.empty()) scheme.packets[*index] = std::move(items);
    }
    if (!stop) return std::nullopt;
    scheme.stop = *stop;
    return scheme;
}

std::vector<PacketSize> packet_sizes(const PaddingScheme& scheme, std::uint32_t packet_index) {
    std::vector<PacketSize> out;
    const auto it = scheme.packets.find(packet_index);
    if (it == scheme.packets.end()) return out;
    for (const auto& item : it->second) {
        if (item.check_mark) {
            out.push_back({.check_mark = true});
            continue;
        }
        if (item.lo <= 0 || item.hi <= 0) continue;
        const auto a = static_cast<std::uint64_t>(std::min(item.lo, item.hi));
        const auto b = static_cast<std::uint64_t>(std::max(item.lo, item.hi));
        // The upper bound is excluded: 100-400 gives 100 to 399. Equal bounds such as 30-30 give
        // exactly 30 and must skip the modulo, which would divide by zero.
        const std::uint64_t size = a == b ? a : a + crypto::random_u64() % (b - a);
        // Capped before narrowing; a plain cast would wrap a size just above the 32-bit range to a
        // tiny one.
        out.push_back({.check_mark = false,
                       .size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX))});
    }
    return out;
}

Bytes padding_bytes(std::size_t n) {
    if (n == 0) return {};
    const auto& pool = padding_pool();
    const std::size_t m = std::min(n, kPoolSize);
    // For 100 bytes the offset is 0 to 65435, so the slice ends inside the buffer. A request for
    // the full buffer has just one possible offset, and the modulo would divide by zero.
    const std::size_t offset = m < kPoolSize ? crypto::random_u32() % (kPoolSize - m) : 0;
    return Bytes(pool.begin() + static_cast<std::ptrdiff_t>(offset),
                 pool.begin() + static_cast<std::ptrdiff_t>(offset + m));
}

// Example: 700 bytes with sizes 400, c, 600, c, 500. The first write takes 400 bytes and the first
// mark passes, as 300 are left. The second write carries those 300 plus a padding frame of 300,
// and the second mark then stops before the 500 is used.
std::vector<Bytes> shape_frame(ByteView encoded, const std::vector<PacketSize>& sizes) {
    std::vector<Bytes> writes;
    const std::size_t total = encoded.size();
    std::size_t offset = 0;
    for (const auto& entry : sizes) {
        if (entry.check_mark) {
            if (offset == total) break;
            continue;
        }
        const std::size_t s = entry.size;
        const std::size_t r = total - offset;
        if (r > s) {
            writes.emplace_back(encoded.begin() + static_cast<std::ptrdiff_t>(offset),
                                encoded.begin() + static_cast<std::ptrdiff_t>(offset + s));
            offset += s;
        } else if (r > 0) {
            Bytes piece(encoded.begin() + static_cast<std::ptrdiff_t>(offset), encoded.end());
            const std::size_t gap = s - r;
            // Seven bytes go to the padding frame's header, so 8 is the smallest gap that leaves
            // room for a payload byte. A smaller gap leaves the piece short of its size.
            if (gap >= 8) {
                const Bytes pad = padding_frame(gap - kFrameHeaderSize);
                piece.insert(piece.end(), pad.begin(), pad.end());
            }
            writes.push_back(std::move(piece));
            offset = total;
        } else {
            // Here the size counts the payload alone, so a draw of 500 goes out as 507 bytes; in a
            // topped-up piece the header is part of the gap.
            writes.push_back(padding_frame(s));
        }
    }
    // With an empty size list this is the only write and carries the whole frame.
    if (offset < total)
        writes.emplace_back(encoded.begin() + static_cast<std::ptrdiff_t>(offset), encoded.end());
    return writes;
}

}  // namespace tessel::anytls
