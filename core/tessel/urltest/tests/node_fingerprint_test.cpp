/*
 * Checks that a node gets the same key whether a config or a URL-test record describes it, and
 * that results stored under such keys expire by age. The hash values are pinned first, then the
 * key text that ends in them, then the store. The last test joins the parts: a result recorded
 * from a record must be found again through the key of the matching config. If the two ways of
 * building a key drift apart, that lookup misses although each still works alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/config.hpp"
#include "tessel/dial/node_key.hpp"
#include "tessel/urltest/node_fingerprint.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::uint64_t fp(std::vector<std::string_view> texts) {
    return tessel::node_fingerprint(texts);
}

const std::string kZeroEdgePsk(64, '0');

// Expected values from an independent SipHash-1-3 (checked against CPython's own siphash13,
// whose key is zero under PYTHONHASHSEED=0, and, with c=2/d=4, against the reference vector).
TEST(NodeFingerprint, KnownVectors) {
    auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(tessel::siphash13_zero_key(bytes("abc")), 13851880170939887858ULL);
    EXPECT_EQ(tessel::siphash13_zero_key(bytes("hello world, this is longer")), 14963448555708311481ULL);

    EXPECT_EQ(fp({}), 15130871412783076140ULL);
    EXPECT_EQ(fp({"a"}), 8186225505942432243ULL);
    // Four empty texts differ from no text at all, because each one still adds its terminator.
    EXPECT_EQ(fp({"", "", "", ""}), 5963905586759915234ULL);
    EXPECT_EQ(fp({"password", "psk", "edge", "pub"}), 17953289500305258235ULL);
    EXPECT_EQ(fp({std::string(20, 'x')}), 13401709812408664822ULL);
    // The same number ends the key in the next test: the password comes first, the edge key third,
    // and unused secrets stay in place as empty texts.
    EXPECT_EQ(fp({"hunter2", "", kZeroEdgePsk, ""}), 11724611020928818155ULL);
    // The 0xFF terminators keep texts apart: moving a byte across a boundary changes the value.
    EXPECT_NE(fp({"ab", "c"}), fp({"a", "bc"}));
}

tessel::config::Config ovra2_config() {
    tessel::config::Config c;
    c.type = "ovra_v2";
    c.node_id = 7;
    c.server = "n.example";
    c.server_port = 443;
    c.sni = "s";
    c.password = "hunter2";
    c.ovra_v2_edge_psk = kZeroEdgePsk;
    return c;
}

TEST(NodeKey, ConfigAndUrlTestRecordOfOneNodeAgree) {
    const auto key = tessel::config_node_key(ovra2_config());
    EXPECT_EQ(key, "ovra_v2|7|n.example|443|s|||11724611020928818155");

    // Each spelling of the edge key is tried alone and must give the config's key; the extra mode
    // field must not change it.
    for (const char* edge_name : {"psk", "ovra_v2_edge_psk", "edge_psk"}) {
        json::object record{{"type", "ovra_v2"},
                            {"node_id", 7},
                            {"server", "n.example"},
                            {"server_port", 443},
                            {"sni", "s"},
                            {"password", "hunter2"},
                            {edge_name, kZeroEdgePsk},
                            {"mode", "not a secret"}};
        EXPECT_EQ(tessel::node_key_json(record, "ovra_v2", "n.example", 443), key) << edge_name;
    }

    auto other = ovra2_config();
    other.type = "OVRA_V2";
    // The type is matched by exact case, so this one is keyed as ovra. Five characters are enough
    // to tell: ovra_v2 would give "ovra_" here.
    EXPECT_EQ(tessel::config_node_key(other).substr(0, 5), "ovra|");
}

TEST(NodeKey, RecordFieldsReadStrictly) {
    auto key = [](json::object o) { return tessel::node_key_json(o, "morph", "h", 1); };
    const std::string tail = "|" + std::to_string(fp({"", "", "", ""}));
    // A quoted number is not a number, so node_id falls back to 0. The literal already ends in the
    // last separator, hence substr(1) on the tail.
    EXPECT_EQ(key({{"node_id", "7"}}), "morph|0|h|1||||" + tail.substr(1));
    EXPECT_EQ(key({{"node_id", -3}}), key({}));
    EXPECT_EQ(key({{"node_id", 12.5}}), key({}));
    // The full 64-bit range is kept: 6 characters for "morph|", 20 digits and one separator make
    // 27.
    EXPECT_EQ(key({{"node_id", 18446744073709551615ULL}}).substr(0, 27), "morph|18446744073709551615|");
    // A present morph_api_path that is not a string hides api_path.
    EXPECT_EQ(key({{"morph_api_path", nullptr}, {"api_path", "/p"}}), key({}));
    EXPECT_EQ(key({{"api_path", "/p"}}), "morph|0|h|1|||/p" + tail);
    EXPECT_EQ(tessel::node_key_json(json::value("not an object"), "ovra", "", 443),
              "ovra|0||443||||" + tail.substr(1));

    // Records that differ in one secret differ only in the fingerprint.
    const auto a = key({{"static_pub", "aa"}, {"sni", "x"}});
    const auto b = key({{"static_pub", "bb"}, {"sni", "x"}});
    ASSERT_NE(a, b);
    // The fingerprint is the last field and holds digits only, so cutting at the last separator
    // leaves the readable part.
    EXPECT_EQ(a.substr(0, a.rfind('|')), b.substr(0, b.rfind('|')));
}

TEST(RecentUrlTests, ReplacesAndPurgesByAge) {
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    // The store reads the time through this reference to now, so adding to now ages the entries
    // without sleeping.
    tessel::RecentUrlTests store([&] { return now; });

    store.note("a", 80, 0);
    now += 10s;
    store.note("a", 60, 0);
    ASSERT_TRUE(store.fresh("a"));
    EXPECT_EQ(store.fresh("a")->latency_ms, 60);

    now += 10s;
    store.note("b", 90, 5);
    now += 19s;
    EXPECT_TRUE(store.fresh("a")) << "29 s old";
    now += 1s;
    EXPECT_FALSE(store.fresh("a")) << "30 s old is no longer fresh";
    EXPECT_EQ(store.size(), 2u) << "nothing is purged until a store";
    now += 1s;
    store.note("c", 10, 0);
    // The two entries left are b and the new c.
    EXPECT_EQ(store.size(), 2u) << "a (31 s) purged, b (21 s) kept";
    ASSERT_TRUE(store.fresh("b"));
    EXPECT_EQ(store.fresh("b")->extra, 5u);
}

TEST(RecentUrlTests, SuccessfulTestIsRecordedUnderTheSwitchKey) {
    tessel::RecentUrlTests store;
    // The record has no type, server or port; the call below passes them, and they must still lead
    // to the config's key.
    json::object record{{"node_id", 7}, {"sni", "s"}, {"password", "hunter2"}, {"edge_psk", kZeroEdgePsk}};
    tessel::node_fingerprint_json(record, "ovra_v2", "n.example", 443, 42, 0, store);
    auto hit = store.fresh(tessel::config_node_key(ovra2_config()));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->latency_ms, 42);
}

}  // namespace
