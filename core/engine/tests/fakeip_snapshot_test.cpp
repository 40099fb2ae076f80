/*
 * Checks the JSON form of a fake-address pool's snapshot in both directions.
 * encode_fakeip_snapshot has one fixed output, compared byte for byte, while
 * decode_fakeip_snapshot is wider and also takes other member orders, unknown members and
 * positional arrays. Decoding judges syntax, types and number ranges; whether a version, slot or
 * name suits the pool is decided later. A refused text gives an error message instead of a
 * snapshot.
 */
#include "engine/fakeip_snapshot.hpp"

#include <gtest/gtest.h>

namespace tessel::engine {
namespace {

TEST(FakeIpSnapshotCodec, WritesCompactMembersInOrderAndReadsThemBack) {
    FakeIpSnapshot s;
    s.cursor = 7;
    s.entries = {{2, "a.test", true}, {258, "q\"b\\c\n\x01\xc3\xa9.test", false}};
    const std::string text = encode_fakeip_snapshot(s);
    EXPECT_EQ(
        text,
        R"({"version":1,"slots":65536,"cursor":7,"entries":[{"slot":2,"domain":"a.test","referenced":true},)"
        R"({"slot":258,"domain":"q\"b\\c\n\u0001)"
        "\xc3\xa9"
        R"(.test","referenced":false}]})");
    auto back = decode_fakeip_snapshot(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);

    // An empty snapshot starts with cursor 2, the first slot that a pool hands out.
    EXPECT_EQ(encode_fakeip_snapshot({}), R"({"version":1,"slots":65536,"cursor":2,"entries":[]})");
}

TEST(FakeIpSnapshotCodec, AcceptsOtherMemberOrdersUnknownMembersAndArrayForms) {
    struct Case {
        const char* text;
        FakeIpSnapshot want;
    };
    // In array form the position gives the meaning: version, slots, cursor, entries, and within an
    // entry slot, domain and an optional mark that defaults to false. Both entry forms may stand
    // in one list. The last row holds the largest 32-bit and 64-bit values; one more is refused in
    // the next test.
    const Case cases[] = {
        {R"( { "entries" : [ ] , "cursor" : 9, "slots":65536, "version":1 } )", {1, 65536, 9, {}}},
        {R"({"x":{"deep":[1,{"y":null}]},"version":1,"slots":65536,"cursor":2,"entries":[],"z":-1.5})",
         {1, 65536, 2, {}}},
        {R"([1,65536,3,[[5,"a"],[6,"b",true],{"domain":"c","slot":7,"extra":[]}]])",
         {1, 65536, 3, {{5, "a", false}, {6, "b", true}, {7, "c", false}}}},
        // Values the pool refuses later still read: they are skipped one by one there.
        {R"({"version":2,"slots":5,"cursor":99999,"entries":[{"slot":0,"domain":""}]})",
         {2, 5, 99999, {{0, "", false}}}},
        {R"({"version":4294967295,"slots":18446744073709551615,"cursor":0,"entries":[]})",
         {4294967295u, 18446744073709551615ull, 0, {}}},
    };
    for (const auto& c : cases) {
        auto got = decode_fakeip_snapshot(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(FakeIpSnapshotCodec, RefusesWhatTheFormatDoesNotAllow) {
    // Numbers must be written as plain unsigned integers, so 1.0, 6.5e4 and -0 fail whatever their
    // value. Slot 65536 does not fit 16 bits. A known member may not appear twice, and
    // "referenced" may be left out but not be null. Text after the closing brace and bytes that
    // are not UTF-8 are refused too.
    const char* cases[] = {
        "",
        "{",
        "not json",
        "5",
        R"("text")",
        R"({"version":1,"slots":65536,"cursor":2})",
        R"({"version":1,"version":1,"slots":65536,"cursor":2,"entries":[]})",
        R"({"version":1.0,"slots":65536,"cursor":2,"entries":[]})",
        R"({"version":1,"slots":6.5e4,"cursor":2,"entries":[]})",
        R"({"version":-1,"slots":65536,"cursor":2,"entries":[]})",
        R"({"version":1,"slots":65536,"cursor":-0,"entries":[]})",
        R"({"version":4294967296,"slots":65536,"cursor":2,"entries":[]})",
        R"({"version":1,"slots":18446744073709551616,"cursor":2,"entries":[]})",
        R"({"version":"1","slots":65536,"cursor":2,"entries":[]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":{}})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[{"slot":65536,"domain":"a"}]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[{"slot":2}]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[{"slot":2,"domain":"a","slot":3}]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[{"slot":2,"domain":"a","referenced":null}]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[{"slot":2,"domain":5}]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[[2]]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[[2,"a",true,1]]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[3]})",
        R"([1,65536,2])",
        R"([1,65536,2,[],0])",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[]} x)",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[]}{})",
        "{\"version\":1,\"slots\":65536,\"cursor\":2,\"entries\":[{\"slot\":2,\"domain\":\"\xff\"}]}",
    };
    for (const char* c : cases) {
        auto got = decode_fakeip_snapshot(c);
        EXPECT_FALSE(got) << "accepted: " << c;
        // EXPECT_FALSE does not stop the test, and error() may be read only when there is no
        // value.
        if (!got) {
            EXPECT_FALSE(got.error().empty()) << c;
        }
    }
}

}  // namespace
}  // namespace tessel::engine
