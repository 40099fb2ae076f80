#pragma once
// IPv4 ranges as host-order numbers (a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d), inclusive ends.

#include <cstdint>
#include <vector>

namespace tessel::srs {

struct IpRange {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    friend bool operator==(const IpRange&, const IpRange&) = default;
};

// Sorted by `from`, no empty range, no two ranges that overlap or touch.
struct IpRangeSet {
    std::vector<IpRange> ranges;
};

IpRangeSet normalize_ip_ranges(std::vector<IpRange> ranges);

// Binary search of a normalised set.
bool range_lookup(const IpRangeSet& set, std::uint32_t address);

}  // namespace tessel::srs
