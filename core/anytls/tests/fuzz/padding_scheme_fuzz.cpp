// The padding scheme parser on arbitrary text, then the sizes it yields and the shaping of one
// frame under sizes taken from the parsed ranges: the writes together must be the frame itself
// followed by nothing but whole padding frames.
#include <cstring>

#include "anytls/padding.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::anytls;
using tessel::Bytes;
using tessel::ByteView;
using testing_support::FuzzInput;

namespace {

// Bounds a drawn size must fall in, as the parser's ranges allow.
bool size_allowed(const PaddingItem& item, std::uint32_t size) {
    const auto a = static_cast<std::uint64_t>(std::min(item.lo, item.hi));
    const auto b = static_cast<std::uint64_t>(std::max(item.lo, item.hi));
    const std::uint64_t capped_a = std::min<std::uint64_t>(a, UINT32_MAX);
    if (a == b) return size == capped_a;
    return size >= capped_a && (size < b || size == UINT32_MAX);
}

void check_shaped(ByteView encoded, const std::vector<Bytes>& writes) {
    Bytes all;
    for (const auto& w : writes) {
        FUZZ_CHECK(!w.empty());
        all.insert(all.end(), w.begin(), w.end());
    }
    FUZZ_CHECK(all.size() >= encoded.size());
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), all.begin()));
    std::size_t at = encoded.size();
    while (at < all.size()) {
        FUZZ_CHECK(all.size() - at >= kFrameHeaderSize);
        const std::uint8_t* h = all.data() + at;
        FUZZ_CHECK(h[0] == cmd::kPadding);
        FUZZ_CHECK(h[1] == 0 && h[2] == 0 && h[3] == 0 && h[4] == 0);
        const std::size_t len = std::size_t{h[5]} << 8 | h[6];
        FUZZ_CHECK(all.size() - at - kFrameHeaderSize >= len);
        at += kFrameHeaderSize + len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto text = testing_support::as_text(in.piece());
    const auto scheme = parse_padding_scheme(text);
    if (!scheme) return 0;

    for (const auto& [index, items] : scheme->packets) {
        FUZZ_CHECK(!items.empty());
        const auto sizes = packet_sizes(*scheme, index);
        // Sizes keep the order of their items; items with a bound of 0 or below are dropped.
        std::size_t k = 0;
        for (const auto& item : items) {
            if (!item.check_mark && (item.lo <= 0 || item.hi <= 0)) continue;
            FUZZ_CHECK(k < sizes.size());
            FUZZ_CHECK(sizes[k].check_mark == item.check_mark);
            if (!item.check_mark) FUZZ_CHECK(size_allowed(item, sizes[k].size));
            ++k;
        }
        FUZZ_CHECK(k == sizes.size());
    }

    // Shaping under sizes the input picks, so the cut points are reproducible.
    std::vector<PacketSize> sizes;
    const std::size_t count = in.u8() % 16;
    for (std::size_t i = 0; i < count; ++i) {
        if (in.u8() % 4 == 0)
            sizes.push_back({.check_mark = true});
        else
            sizes.push_back({.check_mark = false, .size = std::uint32_t{in.u16()} + 1});
    }
    const auto payload = in.take(kMaxFramePayload);
    const Bytes encoded = encode_frame({.payload = Bytes(payload.begin(), payload.end()), .stream_id = 1, .command = cmd::kPsh});
    check_shaped(encoded, shape_frame(encoded, sizes));
    return 0;
}
