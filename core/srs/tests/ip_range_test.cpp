/*
 * Checks how address ranges are normalised, then how single addresses are looked up in the result.
 * Range ends are inclusive throughout, which is why ranges that merely touch can be merged.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "srs/ip_range_set.hpp"

using namespace tessel::srs;
using srs_test::ip;

TEST(IpRanges, NormaliseMergesOverlappingAndTouchingRanges) {
    const auto set = normalize_ip_ranges({{ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
                                          {ip(10, 0, 1, 0), ip(10, 0, 1, 255)},
                                          {ip(10, 0, 0, 128), ip(10, 0, 0, 200)}});
    EXPECT_EQ(set.ranges, (std::vector<IpRange>{{ip(10, 0, 0, 0), ip(10, 0, 1, 255)}}));
}

TEST(IpRanges, NormaliseDropsInvertedAndSortsAndHandlesTheTopAddress) {
    const auto set = normalize_ip_ranges({{ip(9, 0, 0, 0), ip(8, 0, 0, 0)},
                                          {ip(255, 255, 255, 0), 0xFFFFFFFF},
                                          {ip(1, 0, 0, 0), ip(1, 0, 0, 9)},
                                          {ip(255, 255, 0, 0), ip(255, 255, 254, 255)},
                                          {0xFFFFFFFF, 0xFFFFFFFF},
                                          {ip(1, 0, 0, 11), ip(1, 0, 0, 20)}});
    EXPECT_EQ(set.ranges, (std::vector<IpRange>{{ip(1, 0, 0, 0), ip(1, 0, 0, 9)},
                                                {ip(1, 0, 0, 11), ip(1, 0, 0, 20)},
                                                {ip(255, 255, 0, 0), 0xFFFFFFFF}}));
    EXPECT_TRUE(normalize_ip_ranges({{5, 4}}).ranges.empty());
}

TEST(IpRanges, LookupIsInclusiveAtBothEnds) {
    const auto set = normalize_ip_ranges({{ip(1, 2, 3, 0), ip(1, 2, 3, 255)},
                                          {ip(8, 0, 0, 0), ip(8, 0, 0, 0)},
                                          {ip(200, 0, 0, 0), 0xFFFFFFFF}});
    const std::pair<std::uint32_t, bool> cases[] = {
        {ip(1, 2, 3, 0), true},    {ip(1, 2, 3, 255), true},
        {ip(1, 2, 2, 255), false}, {ip(1, 2, 4, 0), false},
        {ip(8, 0, 0, 0), true},    {ip(7, 255, 255, 255), false},
        {ip(8, 0, 0, 1), false},   {0, false},
        {0xFFFFFFFF, true},        {ip(199, 255, 255, 255), false},
    };
    for (const auto& [address, inside] : cases)
        EXPECT_EQ(range_lookup(set, address), inside) << address;
    EXPECT_FALSE(range_lookup(IpRangeSet{}, 0));
    EXPECT_FALSE(range_lookup(IpRangeSet{}, ip(1, 2, 3, 4)));
}
