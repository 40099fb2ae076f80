/*
 * Tests how node choices and latencies are kept in the preference store: how long they stay valid,
 * which scope they belong to, and what forgetting or clearing removes. The caches and the tests
 * share one store, so a test can plant raw or damaged values under a key and check which keys
 * remain. Ages are produced by moving the wall time of a manual clock between saving and reading.
 */
#include "connection/nodes/selection_caches.hpp"

#include <gtest/gtest.h>

#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using foundation::ManualClock;
using foundation::PreferenceStore;

// The two scopes differ only in the engine part, so a read under the wrong one must fail on that
// difference alone.
const QString kTunRule = QStringLiteral("platform=windows|engine=tun|routing=rule");
const QString kProxyRule = QStringLiteral("platform=windows|engine=proxy|routing=rule");

// The caches work on prefs and clock, which are therefore declared first and outlive them.
struct Caches : ::testing::Test {
    PreferenceStore prefs;
    ManualClock clock;
    SelectionCaches caches{prefs, clock};
};

TEST_F(Caches, EntriesAreTrustedForThirtyMinutesAndOnlyInTheirScope) {
    struct Case {
        qint64 ageMs;
        bool fresh;
    };
    // The limit is inclusive: 30 × 60 000 = 1 800 000 ms is still fresh and one more millisecond
    // is not. The negative age puts the saved time one minute in the future, as after a clock set
    // back, and the entry still counts.
    for (const Case c : {Case{0, true}, Case{29 * 60'000, true}, Case{1'800'000, true},
                         Case{1'800'001, false}, Case{1'801'000, false}, Case{-60'000, true}}) {
        SCOPED_TRACE(c.ageMs);
        // Empties the store so that no entry of the previous case can satisfy this one.
        prefs = PreferenceStore();
        const qint64 now = clock.wallMs();
        clock.setWallMs(now - c.ageMs);
        caches.saveLatencyCache({{"a", 40}}, kTunRule);
        caches.saveFastPathWinner("a", kTunRule);
        caches.saveLastSelectedNode("a");
        clock.setWallMs(now);
        EXPECT_EQ(caches.readLatencyCache(kTunRule).size(), c.fresh ? 1u : 0u);
        EXPECT_EQ(caches.readFastPathWinner(kTunRule).has_value(), c.fresh);
        EXPECT_EQ(caches.readLastSelectedNode().has_value(), c.fresh);
        // The last selected node has no scope; the other two are bound to theirs.
        EXPECT_TRUE(caches.readLatencyCache(kProxyRule).empty());
        EXPECT_FALSE(caches.readFastPathWinner(kProxyRule));
    }
}

TEST_F(Caches, LatencyCacheKeepsNumericMembersOnlyAndNeverWritesAnEmptyMap) {
    // Strings and nulls are dropped member by member without rejecting the map, and 90.4 is read
    // as 90.
    prefs.setString("node_latency_cache_v1", R"({"A":40,"B":"fast","C":90.4,"D":null})");
    prefs.setString("node_latency_cache_scope_v1", kTunRule);
    prefs.setInt("node_latency_cache_at_ms_v1", clock.wallMs());
    EXPECT_EQ(caches.readLatencyCache(kTunRule), (LatencyMap{{"A", 40}, {"C", 90}}));

    // Covers valid JSON that is not an object as well as text that does not parse; both read as an
    // empty map.
    for (const char* bad : {"[1,2]", "not json", "\"text\""}) {
        prefs.setString("node_latency_cache_v1", bad);
        EXPECT_TRUE(caches.readLatencyCache(kTunRule).empty()) << bad;
    }

    caches.saveLatencyCache({{"x", 55}}, kTunRule);
    // Had the empty map been written, the scope would now be kProxyRule and the entry for x would
    // be lost.
    caches.saveLatencyCache({}, kProxyRule);
    EXPECT_EQ(caches.readLatencyCache(kTunRule), (LatencyMap{{"x", 55}}));
    EXPECT_EQ(prefs.getString("node_latency_cache_scope_v1"), kTunRule);
}

TEST_F(Caches, ForgettingANodeRenewsTheRestAndRemovesAnEmptiedCache) {
    const qint64 start = clock.wallMs();
    caches.saveLatencyCache({{"a", 40}, {"b", 70}}, kTunRule);
    clock.setWallMs(start + 20 * 60'000);
    caches.forgetCachedLatency("a");
    // Counted from the first save the entry would be 45 minutes old and expired; counted from the
    // forget it is 25 minutes old.
    clock.setWallMs(start + 45 * 60'000);  // fresh only because the forget renewed the time
    EXPECT_EQ(caches.readLatencyCache(kTunRule), (LatencyMap{{"b", 70}}));
    caches.forgetCachedLatency("nobody");
    EXPECT_EQ(caches.readLatencyCache(kTunRule), (LatencyMap{{"b", 70}}));
    // With b gone the map is empty, so the time and scope keys go along with it.
    caches.forgetCachedLatency("b");
    EXPECT_FALSE(prefs.contains("node_latency_cache_v1"));
    EXPECT_FALSE(prefs.contains("node_latency_cache_at_ms_v1"));
    EXPECT_FALSE(prefs.contains("node_latency_cache_scope_v1"));

    // A cache that cannot be parsed cannot be edited either, so forgetting any tag discards it
    // with its scope.
    prefs.setString("node_latency_cache_v1", "{broken");
    prefs.setString("node_latency_cache_scope_v1", kTunRule);
    caches.forgetCachedLatency("a");
    EXPECT_FALSE(prefs.contains("node_latency_cache_v1"));
    EXPECT_FALSE(prefs.contains("node_latency_cache_scope_v1"));
}

TEST_F(Caches, ForgetTouchesOnlyTheMatchingTagAndClearRemovesEveryKey) {
    caches.saveFastPathWinner("w", kTunRule);
    caches.saveLastSelectedNode("l");
    // The tags are crossed on purpose: each forget names the value held by the other cache, and
    // neither may disappear.
    caches.forgetFastPathWinner("l");
    caches.forgetLastSelectedNode("w");
    EXPECT_EQ(caches.readFastPathWinner(kTunRule), QString("w"));
    EXPECT_EQ(caches.readLastSelectedNode(), QString("l"));
    caches.forgetFastPathWinner("w");
    caches.forgetLastSelectedNode("l");
    EXPECT_FALSE(caches.readFastPathWinner(kTunRule));
    EXPECT_FALSE(caches.readLastSelectedNode());

    caches.saveFastPathWinner("w", kTunRule);
    caches.saveLastSelectedNode("l");
    caches.saveFastPathWinner("", kProxyRule);  // an empty tag writes nothing
    caches.saveLastSelectedNode("");
    EXPECT_EQ(caches.readLastSelectedNode(), QString("l"));
    caches.clearFastPathWinner();
    caches.clearLastSelectedNode();
    // Looks at the keys directly, because a read could return nothing while a time or scope key
    // was still left behind.
    for (const char* key :
         {"fast_path_winner_tag_v2", "fast_path_winner_at_ms_v2", "fast_path_winner_scope_v2",
          "last_selected_node_tag_v1", "last_selected_node_tag_at_ms_v1"})
        EXPECT_FALSE(prefs.contains(key)) << key;
}

TEST_F(Caches, SelectedRegionIsTrimmedAndBlankRemovesIt) {
    caches.saveSelectedRegion("  HK ");
    EXPECT_EQ(caches.getSelectedRegion(), QString("HK"));
    caches.saveSelectedRegion("   ");
    // Blank input removes the key itself instead of storing an empty string; the getter then
    // returns an empty string.
    EXPECT_FALSE(prefs.contains("selected_region_v1"));
    EXPECT_EQ(caches.getSelectedRegion(), QString());
}

}  // namespace
}  // namespace brenlow::connection
