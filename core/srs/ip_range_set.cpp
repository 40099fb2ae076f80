#include "srs/ip_range_set.hpp"

#include <algorithm>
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
    const auto it = std::upper_bound(set.ranges.begin(), set.ranges.end(), address,
                                     [](std::uint32_t a, const IpRange& r) { return a < r.from; });
    return it != set.ranges.begin() && address <= std::prev(it)->to;
}

}  // namespace tessel::srs
