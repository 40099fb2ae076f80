#include "srs/ip_range_set.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>

namespace tessel::srs {

IpRangeSet normalize_ip_ranges(std::vector<IpRange> ranges) {
    std::erase_if(ranges, [](const IpRange& r) { return r.from > r.to; });
    std::sort(ranges.begin(), ranges.end(), [](const IpRange& a, const IpRange& b) {
        return std::tie(a.from, a.to) < std::tie(b.from, b.to);
    });
    IpRangeSet set;
    for (const IpRange& r : ranges) {
        // 64-bit so that a range ending at 255.255.255.255 absorbs its neighbours without wrapping.
        if (!set.ranges.empty() && std::uint64_t{r.from} <= std::uint64_t{set.ranges.back().to} + 1)
            set.ranges.back().to = std::max(set.ranges.back().to, r.to);
        else
            set.ranges.push_back(r);
    }
    set.ranges.shrink_to_fit();
    return set;
}

bool range_lookup(const IpRangeSet& set, std::uint32_t address) {
    if (set.ranges.empty()) return false;
    // Branch-free halving: `base` ends on the last range whose `from` is at most the address,
    // or on the first range when there is none.
    const IpRange* base = set.ranges.data();
    for (std::size_t n = set.ranges.size(); n > 1;) {
        const std::size_t half = n / 2;
        base = base[half].from <= address ? base + half : base;
        n -= half;
    }
    return base->from <= address && address <= base->to;
}

}  // namespace tessel::srs
