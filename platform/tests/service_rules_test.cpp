// The pure rules behind the service manager: failure actions.

#include <gtest/gtest.h>

#include "../linux/failure_policy.hpp"
#include "platform/service_manager.hpp"

namespace platform {
namespace {

using Args = std::vector<std::string>;

// One counter runs through the whole test, so each expected delay depends on the failures recorded
// before it.
TEST(FailurePolicy, CountsFailuresAndResetsAfterThePeriod) {
    FailureActions fa;
    fa.reset_period_s = 600;
    fa.actions = {
        {ScActionType::Restart, 1000}, {ScActionType::Restart, 2000}, {ScActionType::Restart, 5000}};
    // The second argument scales the period: 600 s * 1000 * 1.0 gives 600000 ms.
    const std::int64_t reset = reset_period_ms(fa, 1.0);
    ASSERT_EQ(reset, 600000);

    FailureCounter counter;
    std::int64_t t = 1'000'000;
    // The last action repeats for every later failure.
    for (std::uint32_t want : {1000u, 2000u, 5000u, 5000u, 5000u}) {
        // Failures come 10 s apart, far inside the 600 s period, so the count climbs and picks the
        // 1st, 2nd, then 3rd action.
        ScAction a = record_failure(fa, counter, t, reset);
        EXPECT_EQ(a.type, ScActionType::Restart);
        EXPECT_EQ(a.delay_ms, want);
        t += 10'000;
    }
    EXPECT_EQ(counter.count, 5u);

    // Exactly the period after the last failure the count still holds; beyond it, it resets.
    t = counter.last_failure_ms + reset;
    EXPECT_EQ(record_failure(fa, counter, t, reset).delay_ms, 5000u);
    // The call above stamped its own t as the last failure, so this gap is 600001 ms, one past the
    // limit.
    t += reset + 1;
    EXPECT_EQ(record_failure(fa, counter, t, reset).delay_ms, 1000u);
    EXPECT_EQ(counter.count, 1u);
    // The failure that reset the count was itself number one, so this one takes the second action.
    EXPECT_EQ(record_failure(fa, counter, t + 1, reset).delay_ms, 2000u);
}

TEST(FailurePolicy, NoActionsAndInfinitePeriod) {
    FailureActions none;
    FailureCounter counter;
    // A failure is counted even when there is no action to take.
    EXPECT_EQ(record_failure(none, counter, 5, -1).type, ScActionType::None);
    EXPECT_EQ(counter.count, 1u);

    FailureActions fa;
    fa.reset_period_s = kInfinite;
    fa.actions = {{ScActionType::Restart, 10}, {ScActionType::None, 0}};
    // An infinite period becomes -1 whatever the scale, and -1 means the count never expires.
    EXPECT_EQ(reset_period_ms(fa, 0.5), -1);
    FailureCounter c;
    EXPECT_EQ(record_failure(fa, c, 0, -1).type, ScActionType::Restart);
    // With a finite period this long gap could reset the count and give Restart again; None shows
    // it is still the second failure.
    EXPECT_EQ(record_failure(fa, c, 1'000'000'000, -1).type, ScActionType::None);
    EXPECT_EQ(reset_period_ms(FailureActions{600, "", "", {}}, 0.01), 6000);
}

// Only codes 5 and 120 map to a specific kind here; the service codes stay Other and are told
// apart by os_code.
TEST(ServiceError, TextIsTheSystemMessageWithTheCode) {
    struct Case {
        std::uint32_t code;
        const char* text;
        tessel::ErrorKind kind;
    };
    const Case cases[] = {
        {5, "Access is denied. (os error 5)", tessel::ErrorKind::PermissionDenied},
        {1056, "An instance of the service is already running. (os error 1056)", tessel::ErrorKind::Other},
        {1060, "The specified service does not exist as an installed service. (os error 1060)",
         tessel::ErrorKind::Other},
        {1062, "The service has not been started. (os error 1062)", tessel::ErrorKind::Other},
        {1063, "The service process could not connect to the service controller. (os error 1063)",
         tessel::ErrorKind::Other},
        {1073, "The specified service already exists. (os error 1073)", tessel::ErrorKind::Other},
        {120, "This function is not supported on this system. (os error 120)",
         tessel::ErrorKind::Unsupported},
    };
    for (const auto& c : cases) {
        tessel::IoError e = service_error(c.code);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.os_code, static_cast<int>(c.code));
        // Kinds print poorly on a mismatch, so the code names the failing row.
        EXPECT_EQ(e.kind, c.kind) << c.code;
    }
}

}  // namespace
}  // namespace platform
