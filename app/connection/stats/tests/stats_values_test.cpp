/*
 * Pins down the tolerant JSON readers, the display forms and the small text and node helpers. One
 * object holding awkward values is read as integer, real and flag through a table, so differences
 * between the three readers show side by side. The other tests compare plain inputs with exact
 * results.
 */
#include "connection/stats/stats_values.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

namespace json = boost::json;

TEST(StatsValues, ReadersTakeNumbersTextsAndFlagsLoosely) {
    const auto o = json::parse(R"({"i":7,"r":2.9,"neg":-3.7,"t":"42","bad":"x","big":1e30,
        "b":true,"one":"1","tr":"TRUE","sp":" true","zero":0,"n":null,"s":"  hi  ","arr":[1]})")
                       .as_object();
    struct Case {
        const char* key;
        qint64 asInt;
        double asReal;
        bool asFlag;
    };
    // Fractions are cut toward zero, so -3.7 gives -3. The text "42" is a number but not a flag,
    // true is a flag but reads as 0, and " true" fails because flag texts are not trimmed.
    const Case cases[] = {
        {"i", 7, 7.0, true},      {"r", 2, 2.9, true},        {"neg", -3, -3.7, true},
        {"t", 42, 42.0, false},   {"bad", 0, 0.0, false},     {"b", 0, 0.0, true},
        {"one", 1, 1.0, true},    {"tr", 0, 0.0, true},       {"sp", 0, 0.0, false},
        {"zero", 0, 0.0, false},  {"n", 0, 0.0, false},       {"arr", 0, 0.0, false},
        {"missing", 0, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(intMember(o, c.key), c.asInt);
        EXPECT_DOUBLE_EQ(realMember(o, c.key), c.asReal);
        EXPECT_EQ(flagMember(o, c.key), c.asFlag);
    }
    EXPECT_EQ(intMember(o, "big"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(textMember(o, "s"), "hi");
    EXPECT_EQ(textMember(o, "i"), "7");
    EXPECT_EQ(textMember(o, "n"), "");
    EXPECT_EQ(textMember(o, "missing"), "");
}

TEST(StatsValues, DisplayFormsChangeDecimalsWithSize) {
    // 1536 / 1024 gives 1.50 KB. Units end at TB, so 5 * 2^50 bytes stay 5120 TB.
    const std::pair<qint64, const char*> bytes[] = {
        {0, "0.00 B"},         {512, "512 B"},        {1536, "1.50 KB"},
        {10 * 1024, "10.0 KB"}, {150 * 1024 * 1024LL, "150 MB"}, {5LL << 50, "5120 TB"},
    };
    for (const auto& [n, text] : bytes)
        EXPECT_EQ(formatBytes(n), text) << n;
    EXPECT_EQ(formatMbps(0), "0.0");
    EXPECT_EQ(formatMbps(12.34), "12.3");
    EXPECT_EQ(formatMbps(123.6), "124");
}

TEST(StatsValues, DefaultRouteLinesAndTimedOutNode) {
    EXPECT_TRUE(isDefaultRouteLine("Network Destination\n          0.0.0.0          0.0.0.0   10.0.0.1  10.0.0.2  25\n"));
    // The first line starts with another destination, and in the second the address runs on with
    // ".1" where white space is required.
    EXPECT_FALSE(isDefaultRouteLine("  10.0.0.0  0.0.0.0  On-link\n  0.0.0.0.1 0.0.0.0 x"));
    EXPECT_EQ(countNonEmptyLines("a\n  \n b \n\n"), 2);

    foundation::ServerNode a, b;
    a.name = "a";
    a.status = foundation::NodeStatus::ok;
    a.latencyMs = 40;
    b.name = "b";
    b.latencyMs = 80;
    const auto out = markNodeTimedOut({a, b}, "a");
    EXPECT_EQ(out[0].status, foundation::NodeStatus::timeout);
    EXPECT_EQ(out[0].latencyMs, -1);
    EXPECT_EQ(out[1].latencyMs, 80);
}

}  // namespace
}  // namespace brenlow::connection
