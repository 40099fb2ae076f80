/*
 * Checks the cache that maps names to IPv4 addresses and back, using a clock the tests move by
 * hand. Inserts go in under one spelling of a name and are read back from both directions, because
 * the two maps must agree after each replacement, removal, expiry and eviction. No test sleeps:
 * lifetimes are crossed by setting the clock's time point.
 */
#include "engine/dns_answer_cache.hpp"

#include <gtest/gtest.h>

#include "test_values.hpp"

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;

Ipv4 nth(std::uint32_t n) {
    return Ipv4(0x0A000000u + n);
}  // 10.x.y.z

// The function from fn() reads now through this, so the object must stay in place and outlive the
// cache that holds the function.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    DnsAnswerCache::Clock fn() {
        return [this] { return now; };
    }
};

class DnsAnswerCacheTest : public ::testing::Test {
  protected:
    // Declared before cache, which takes its time source from it during construction.
    ManualClock clock;
    DnsAnswerCache cache{clock.fn()};
};

TEST_F(DnsAnswerCacheTest, NeverStoresSpecialAndFakeAddresses) {
    for (const char* a :
         {"198.18.0.7", "198.18.255.255", "224.0.0.251", "239.1.2.3", "0.0.0.0", "255.255.255.255"}) {
        // The lifetime is an ordinary 300 s, so only the address can be the reason that nothing is
        // stored.
        dns_cache_insert(cache, "special.test", ip(a), true, 300);
        EXPECT_FALSE(dns_cache_reverse_lookup(cache, ip(a))) << a;
    }
    EXPECT_EQ(cache.address_count(), 0u);
    for (const char* a : {"198.19.0.1", "198.17.255.255", "223.255.255.255", "240.0.0.1"}) {
        dns_cache_insert(cache, "ordinary.test", ip(a), true, 300);
        EXPECT_EQ(dns_cache_get(cache, "ordinary.test"), ip(a)) << a;
    }
}

TEST_F(DnsAnswerCacheTest, NamesShareOneKeyForm) {
    // The key drops surrounding white space, including the no-break space U+00A0, then the
    // trailing dots, and lower-cases the rest.
    dns_cache_insert(cache, " \u00a0Www.Example.TEST..\t", ip("192.0.2.1"), true, 300);
    for (const char* form : {"www.example.test", "WWW.EXAMPLE.TEST.", "  www.example.test \u3000"})
        EXPECT_EQ(dns_cache_get(cache, form), ip("192.0.2.1")) << form;
    // The reverse direction returns the key form, not the spelling that was inserted.
    EXPECT_EQ(dns_cache_reverse_lookup(cache, ip("192.0.2.1")), "www.example.test");

    // Each of these shrinks to an empty key, and an empty key is neither stored nor found.
    for (const char* empty : {"...", "   ", "", " . "}) {
        dns_cache_insert(cache, empty, ip("192.0.2.2"), true, 300);
        EXPECT_FALSE(dns_cache_get(cache, empty)) << '"' << empty << '"';
    }
    EXPECT_FALSE(dns_cache_reverse_lookup(cache, ip("192.0.2.2")));
    EXPECT_EQ(dns_cache_key(" A.b. "), "a.b");
}

// A known TTL is clamped to 60 to 600 s, so 5 becomes 60 and 3600 becomes 600. An unknown TTL gets
// 600 s whatever number comes with it.
TEST_F(DnsAnswerCacheTest, LifetimeFollowsTheTtlWithinBounds) {
    struct Case {
        bool ttl_known;
        std::uint32_t ttl;
        std::chrono::seconds lifetime;
    } cases[] = {{true, 0, 60s},     {true, 5, 60s},      {true, 300, 300s},
                 {true, 3600, 600s}, {true, 86400, 600s}, {false, 5, 600s}};
    std::uint32_t n = 0;
    for (const auto& c : cases) {
        const auto start = clock.now;
        // A new address each round under the same name, so each insert replaces the expired entry
        // of the round before and one entry is left at the end.
        const Ipv4 addr = nth(++n);
        dns_cache_insert(cache, "ttl.test", addr, c.ttl_known, c.ttl);
        // An entry lives up to but not including its expiry: with TTL 5 it is found at 59.999 s
        // and gone at 60 s.
        clock.now = start + c.lifetime - 1ms;
        EXPECT_EQ(dns_cache_get(cache, "ttl.test"), addr) << c.ttl;
        EXPECT_TRUE(dns_cache_reverse_lookup(cache, addr)) << c.ttl;
        clock.now = start + c.lifetime;
        EXPECT_FALSE(dns_cache_get(cache, "ttl.test")) << c.ttl;
        EXPECT_FALSE(dns_cache_reverse_lookup(cache, addr)) << c.ttl;
    }
    // Expired entries stay until purged or replaced.
    EXPECT_EQ(cache.address_count(), 1u);
}

TEST_F(DnsAnswerCacheTest, KeepsNamesAndAddressesPairedOneToOne) {
    const Ipv4 x = ip("192.0.2.10");
    const Ipv4 y = ip("192.0.2.11");
    dns_cache_insert(cache, "a.test", x, true, 300);
    // Giving x to b.test must also drop a.test, or a.test would still lead to an address whose
    // reverse name is b.test.
    dns_cache_insert(cache, "b.test", x, true, 300);
    EXPECT_FALSE(dns_cache_get(cache, "a.test"));
    EXPECT_EQ(dns_cache_get(cache, "b.test"), x);
    EXPECT_EQ(dns_cache_reverse_lookup(cache, x), "b.test");
    EXPECT_EQ(cache.name_count(), 1u);

    // The other direction: a new address for a known name must release the old address x.
    dns_cache_insert(cache, "b.test", y, true, 300);
    EXPECT_FALSE(dns_cache_reverse_lookup(cache, x));
    EXPECT_EQ(dns_cache_reverse_lookup(cache, y), "b.test");
    EXPECT_EQ(dns_cache_get(cache, "b.test"), y);
    EXPECT_EQ(cache.address_count(), 1u);

    // Removal by address has to take the name's entry with it.
    dns_cache_remove_address(cache, y);
    EXPECT_FALSE(dns_cache_get(cache, "b.test"));
    EXPECT_EQ(cache.name_count(), 0u);
}

TEST_F(DnsAnswerCacheTest, FullCacheDropsTheEarliestExpiryWhenNothingExpired) {
    for (std::uint32_t i = 0; i < DnsAnswerCache::kCapacity; ++i) {
        dns_cache_insert(cache, "n" + std::to_string(i) + ".test", nth(i), true, 300);
        // Each entry expires 1 ms after the one before, which makes n0.test the single earliest.
        // The whole fill takes far less than 300 s, so nothing has expired yet.
        clock.now += 1ms;
    }
    ASSERT_EQ(cache.address_count(), DnsAnswerCache::kCapacity);
    dns_cache_insert(cache, "new.test", nth(100000), true, 300);
    EXPECT_EQ(cache.address_count(), DnsAnswerCache::kCapacity);
    EXPECT_EQ(cache.name_count(), DnsAnswerCache::kCapacity);
    EXPECT_FALSE(dns_cache_get(cache, "n0.test"));
    EXPECT_FALSE(dns_cache_reverse_lookup(cache, nth(0)));
    EXPECT_EQ(dns_cache_get(cache, "n1.test"), nth(1));
    EXPECT_EQ(dns_cache_get(cache, "new.test"), nth(100000));
}

TEST_F(DnsAnswerCacheTest, FullCachePurgesEveryExpiredEntry) {
    // The clock stands still here, so exactly the first ten entries, with 60 s, are expired 61 s
    // later and the others are not.
    for (std::uint32_t i = 0; i < DnsAnswerCache::kCapacity; ++i)
        dns_cache_insert(cache, "n" + std::to_string(i) + ".test", nth(i), true, i < 10 ? 60 : 600);
    clock.now += 61s;
    dns_cache_insert(cache, "new.test", nth(100000), true, 300);
    // All ten expired entries go, not just the one whose place is needed, and the new entry adds
    // one.
    EXPECT_EQ(cache.address_count(), DnsAnswerCache::kCapacity - 10 + 1);
    EXPECT_EQ(dns_cache_get(cache, "n10.test"), nth(10));
    EXPECT_EQ(dns_cache_reverse_lookup(cache, nth(4095)), "n4095.test");
}

TEST_F(DnsAnswerCacheTest, ClearEmptiesBothDirections) {
    // The return value is the number of entries dropped, so an empty cache gives 0.
    EXPECT_EQ(dns_cache_clear(cache), 0u);
    dns_cache_insert(cache, "a.test", ip("192.0.2.1"), true, 300);
    dns_cache_insert(cache, "b.test", ip("192.0.2.2"), false, 0);
    EXPECT_EQ(dns_cache_clear(cache), 2u);
    EXPECT_FALSE(dns_cache_get(cache, "a.test"));
    EXPECT_FALSE(dns_cache_reverse_lookup(cache, ip("192.0.2.2")));
    EXPECT_EQ(cache.name_count(), 0u);
}

}  // namespace
}  // namespace tessel::engine
