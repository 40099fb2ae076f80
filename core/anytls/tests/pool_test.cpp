// The pool's slot count and the warm keeper's back-off.

#include <gtest/gtest.h>

#include "anytls/dialer.hpp"

namespace tessel::anytls {
namespace {

// Zero picks 16 slots; other sizes are kept as they are up to a ceiling of 32, so 33 and 1000 both
// give 32.
TEST(Pool, SlotCount) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 16},  {1, 1},   {4, 4},
                                                           {32, 32}, {33, 32}, {1000, 32}};
    for (auto [size, slots] : cases)
        EXPECT_EQ(slot_count_for(size), slots) << size;
}

// Two seconds double with each further failure, and the jitter scales the result in
// ten-thousandths: five failures give 32000 ms, times 0.85 is 27200. The minute caps the delay
// before and after the jitter: six failures make 64000, cut to 60000, which gives 51000 at 8500
// and stays 60000 at 11500. The largest count checks that the doubling does not overflow.
TEST(Pool, WarmBackoffDoublesUpToAMinute) {
    using std::chrono::milliseconds;
    // failures, jitter (8500..11500), delay
    const std::tuple<std::uint32_t, std::uint32_t, milliseconds> cases[] = {
        {1, 8500, milliseconds(1700)},           {1, 11500, milliseconds(2300)},
        {2, 10000, milliseconds(4000)},          {5, 8500, milliseconds(27200)},
        {5, 11500, milliseconds(36800)},         {6, 8500, milliseconds(51000)},
        {6, 11500, milliseconds(60000)},         {40, 10000, milliseconds(60000)},
        {UINT32_MAX, 8500, milliseconds(51000)},
    };
    for (auto [failures, jitter, delay] : cases)
        EXPECT_EQ(warm_backoff_delay(failures, jitter), delay) << failures;
}

TEST(Pool, BuildAndCancel) {
    AnyTLSConfig c;
    c.server = "node.example";
    c.password = "";
    c.pool_size = 0;
    auto pool = build_anytls_config(c);
    ASSERT_TRUE(pool) << pool.error().text;
    EXPECT_EQ((*pool)->slot_count(), 16u);
    // The digest of the empty password is that of the empty message.
    EXPECT_EQ((*pool)->password_digest[0], 0xe3);
    EXPECT_EQ((*pool)->password_digest[31], 0x55);
    EXPECT_EQ(landing_address((*pool)->config), "node.example:0");
    // Cancelling twice must be harmless and leave the flag set.
    anytls_cancel(**pool);
    anytls_cancel(**pool);
    EXPECT_TRUE((*pool)->cancelled.load());
}

}  // namespace
}  // namespace tessel::anytls
