/*
 * Checks the count of failed sniffs kept per address and port against a clock the tests move by
 * hand. Each test gets an empty cache that reads this clock, so time passes only when clock.now is
 * changed and no test has to wait. The tests record failures, ask whether a sniff is to be
 * skipped, and read size() to see which entries are still held.
 */
#include "engine/sniff_failure_cache.hpp"

#include <gtest/gtest.h>

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    // The returned function keeps a pointer to this object, so the clock must stay in place and
    // outlive the cache that calls it.
    SniffFailureCache::Clock fn() {
        return [this] { return now; };
    }
};

class SniffFailureCacheTest : public ::testing::Test {
  protected:
    ManualClock clock;
    // Has to be declared after clock, because members are built in that order and destroyed in
    // reverse.
    SniffFailureCache cache{clock.fn()};
    const Ipv4 addr = boost::asio::ip::make_address_v4("203.0.113.5");
};

TEST_F(SniffFailureCacheTest, SkipsAfterThreeFailuresForTwoMinutes) {
    record_sniff_failure(cache, addr, 443);
    clock.now += 119s;
    record_sniff_failure(cache, addr, 443);
    EXPECT_FALSE(sniff_skip_cached(cache, addr, 443));
    // This puts the third failure 239 s after the first but only 120 s after the second, so the
    // count survives only if each failure restarts its time.
    clock.now += 120s;
    record_sniff_failure(cache, addr, 443);
    const auto third = clock.now;
    EXPECT_TRUE(sniff_skip_cached(cache, addr, 443));
    EXPECT_FALSE(sniff_skip_cached(cache, addr, 80));
    EXPECT_FALSE(sniff_skip_cached(cache, boost::asio::ip::make_address_v4("203.0.113.6"), 443));

    // Failures while skipped do not push the end out.
    clock.now = third + 60s;
    record_sniff_failure(cache, addr, 443);
    clock.now = third + 121s - 1ms;
    EXPECT_TRUE(sniff_skip_cached(cache, addr, 443));
    clock.now = third + 121s;
    EXPECT_FALSE(sniff_skip_cached(cache, addr, 443));
    // Nothing but lookups ran since the entry expired, so a lookup is enough to remove it.
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(SniffFailureCacheTest, ExpiredCountStartsOverAndClearForgets) {
    record_sniff_failure(cache, addr, 443);
    record_sniff_failure(cache, addr, 443);
    clock.now += 121s;
    record_sniff_failure(cache, addr, 443);
    record_sniff_failure(cache, addr, 443);
    // Four failures were recorded, but the two before the 121 s gap no longer count, so this is
    // two of three.
    EXPECT_FALSE(sniff_skip_cached(cache, addr, 443));
    record_sniff_failure(cache, addr, 443);
    EXPECT_TRUE(sniff_skip_cached(cache, addr, 443));

    clear_sniff_failure(cache, addr, 443);
    EXPECT_FALSE(sniff_skip_cached(cache, addr, 443));
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(SniffFailureCacheTest, ClockReadingEarlierKeepsEntriesLive) {
    for (int i = 0; i < 3; ++i)
        record_sniff_failure(cache, addr, 443);
    // The entry now carries a time one hour ahead of the clock, which must not be taken for a
    // great age.
    clock.now -= 1h;
    EXPECT_TRUE(sniff_skip_cached(cache, addr, 443));
}

TEST_F(SniffFailureCacheTest, StaysBoundedByEvictingTheOldest) {
    for (int i = 0; i < 3; ++i)
        record_sniff_failure(cache, addr, 443);
    for (std::uint32_t i = 0; i < SniffFailureCache::kMaxEntries + 100; ++i) {
        clock.now += 1ms;
        record_sniff_failure(cache, Ipv4(0x0A000000u + i), 443);
    }
    EXPECT_EQ(cache.size(), SniffFailureCache::kMaxEntries);
    EXPECT_FALSE(sniff_skip_cached(cache, addr, 443));

    // The newest entries survive the eviction.
    const Ipv4 last(0x0A000000u + SniffFailureCache::kMaxEntries + 99);
    // The loop already recorded one failure for this address, so two more reach three only if its
    // entry was kept.
    record_sniff_failure(cache, last, 443);
    record_sniff_failure(cache, last, 443);
    EXPECT_TRUE(sniff_skip_cached(cache, last, 443));
}

TEST_F(SniffFailureCacheTest, PeriodicPurgeDropsExpiredEntries) {
    for (std::uint32_t i = 0; i < 10; ++i)
        record_sniff_failure(cache, Ipv4(0x0A000000u + i), 443);
    clock.now += 121s;
    // 64 calls after the first, the whole map is swept.
    for (std::uint32_t i = 10; i < 64; ++i)
        record_sniff_failure(cache, addr, 443);
    // Calls 11 to 64 all went to addr, which leaves ten expired entries plus one live; call 65
    // sweeps out the ten.
    EXPECT_EQ(cache.size(), 11u);
    record_sniff_failure(cache, addr, 443);
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tessel::engine
