/*
 * Fixed inputs pin down the target hash, the flow counters, the errors built from them, the
 * speed-test check and the progress threshold. The error tests follow one path:
 * wrap_uot_flow_error attaches counters to an error, and classify_uot_failure turns the result
 * into a flow outcome. Each test builds its own values, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tessel/udp/speed_observation.hpp"
#include "tessel/udp/uot_lanes.hpp"
#include "tessel/udp/uot_records.hpp"

namespace tessel::udp {
namespace {

TEST(TargetHash, IsTheDigestPrefixOfTheTrimmedLowerCasedTarget) {
    const std::string expected = "2d92752e69614799";  // SHA-256 of "example.com:443"
    EXPECT_EQ(target_hash("example.com:443"), expected);
    EXPECT_EQ(target_hash(""), "e3b0c44298fc1c14");  // the digest of no bytes
    EXPECT_EQ(target_hash("abc"), "ba7816bf8f01cfea");
    // The last spelling is padded with a no-break space and an em space, so trimming has to cover
    // Unicode white space too.
    for (const char* same : {"  example.com:443\t", "EXAMPLE.com:443", "\u00a0Example.COM:443\u2003"})
        EXPECT_EQ(target_hash(same), expected) << same;
    EXPECT_NE(target_hash("example.org:443"), expected);
    // Only ASCII letters are folded.
    EXPECT_NE(target_hash("\u00c9x.com:1"), target_hash("\u00e9x.com:1"));
}

TEST(UotFlowError, DisplaysItsCountersAndKeepsTheKind) {
    const UotFlowStats stats{1, 2, 30, 40};
    UotError wrapped = wrap_uot_flow_error(IoError{ErrorKind::BrokenPipe, "stream closed"}, stats);
    EXPECT_EQ(wrapped.kind(), ErrorKind::BrokenPipe);
    EXPECT_EQ(wrapped.display(),
              "stream closed (uot inbound_packets=1 outbound_packets=2 inbound_bytes=30 outbound_bytes=40)");
    ASSERT_TRUE(wrapped.payload);
    // The payload keeps the text from before wrapping, without the counters that display() adds.
    EXPECT_EQ(wrapped.payload->message, "stream closed");
    EXPECT_EQ(wrapped.payload->stats, stats);
    EXPECT_EQ(wrapped.payload->debug(),
              "UotFlowError { message: \"stream closed\", stats: UotFlowStats { inbound_packets: 1, "
              "outbound_packets: 2, inbound_bytes: 30, outbound_bytes: 40 } }");
}

TEST(UotFlowStats, OutboundCountsSaturate) {
    UotFlowStats stats;
    stats.outbound_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
    stats.outbound_packets = std::numeric_limits<std::uint32_t>::max();
    // Only 1 byte of room is left, so adding 100 stops at the maximum, and the packet counter,
    // already full, stays put instead of wrapping to 0.
    stats.count_outbound(100);
    EXPECT_EQ(stats.outbound_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(stats.outbound_packets, std::numeric_limits<std::uint32_t>::max());
    stats.count_outbound(1);
    EXPECT_EQ(stats.outbound_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(ClassifyUotFailure, OnlyEarlyWrappedErrorsAreEstablishmentFailures) {
    struct Case {
        std::optional<UotFlowStats> stats;  // none: the error is not wrapped
        bool failed;
    };
    // Packets decide, not bytes: 500 bytes in one outbound packet still count as early, while one
    // inbound packet of 0 bytes does not. A second outbound packet also rules out an establishment
    // failure.
    const Case cases[] = {
        {UotFlowStats{0, 0, 0, 0}, true},   {UotFlowStats{0, 1, 0, 500}, true},
        {UotFlowStats{0, 2, 0, 10}, false}, {UotFlowStats{1, 0, 20, 0}, false},
        {UotFlowStats{1, 1, 0, 0}, false},  {std::nullopt, false},
    };
    for (const Case& c : cases) {
        UotError error(IoError{ErrorKind::TimedOut, "dial timed out"});
        if (c.stats) error = wrap_uot_flow_error(std::move(error), *c.stats);
        // Copied after wrapping, so it includes any counters, and before the error is moved away
        // below.
        const std::string text = error.display();
        ProxyFlowOutcome outcome = classify_uot_failure(std::move(error));
        ASSERT_TRUE(outcome.end_error);
        EXPECT_EQ(outcome.end_error->kind, ErrorKind::TimedOut);
        EXPECT_EQ(outcome.end_error->text, text);
        EXPECT_EQ(outcome.failed, c.failed) << text;
        EXPECT_EQ(outcome.failure, c.failed ? std::optional(text) : std::nullopt) << text;
    }
    ProxyFlowOutcome clean = classify_uot_failure(std::nullopt);
    EXPECT_FALSE(clean.failure || clean.end_error || clean.failed);
}

TEST(SpeedTestTarget, PortOrKeyword) {
    // The port has to be exactly 8080 after a colon, so 18080, 80800 and a bare 8080 fail.
    // Keywords match in either letter case.
    const std::pair<const char*, bool> cases[] = {
        {"198.51.100.4:8080", true},
        {"a:8080", true},
        {":8080", true},
        {"8080", false},
        {"example.com:18080", false},
        {"example.com:80800", false},
        {"SpeedTest.example.net:5060", true},
        {"x.OOKLA.example:3478", true},
        {"cdn.nperf.example:443", true},
        {"cellrebel.example:1", true},
        {"mirror.LibreSpeed.example:443", true},
        {"example.com:443", false},
        {"speed.example.com:443", false},
    };
    for (const auto& [target, want] : cases)
        EXPECT_EQ(is_speed_test_target(target), want) << target;
}

TEST(ProgressThreshold, DoublesPastTheTotalAndTopsOut) {
    struct Case {
        std::uint64_t start, total, next;
    };
    // The threshold moves once the total reaches it, doubling until it is above: a total of
    // 2097153 takes 262144 through 524288, 1048576 and 2097152 to 4194304. Doubling 2^63 would
    // overflow, so the maximum is expected there.
    const Case cases[] = {
        {262144, 262144, 524288},
        {262144, 300000, 524288},
        {262144, 2 * 1048576 + 1, 4 * 1048576},  // one packet across several steps: one line
        {262144, 100, 262144},
        {std::uint64_t{1} << 62, std::uint64_t{1} << 62, std::uint64_t{1} << 63},
        {std::uint64_t{1} << 63, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        ProgressThreshold t{c.start};
        t.step(c.total);
        EXPECT_EQ(t.next, c.next) << c.start << " " << c.total;
    }
}

}  // namespace
}  // namespace tessel::udp
