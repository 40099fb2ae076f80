/*
 * Tests how the node for a start is chosen. Pool helpers narrow the nodes and decide whether a
 * pre-rank is needed, and a ladder of rules then picks one tag from manual choice, earlier winner,
 * cached latencies, pre-rank results and the previous selection. Every input is a plain value, so
 * no clock, network or store takes part. The cases also pin the priority names and the JSON form
 * of a decision, including which keys are left out.
 */
#include "connection/nodes/start_node.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using foundation::NodeStatus;

// The defaults describe a healthy candidate of the most used type and region, so a test spells out
// only what differs. Server and port are the same for every node; the tag alone tells them apart.
ServerNode node(const char* tag, const char* type = "anytls", const char* region = "HK",
                NodeStatus status = NodeStatus::unknown) {
    ServerNode n;
    n.name = tag;
    n.type = type;
    n.region = region;
    n.server = "198.51.100.1";
    n.port = 443;
    n.status = status;
    return n;
}

QStringList tags(const std::vector<ServerNode>& nodes) {
    QStringList out;
    for (const auto& n : nodes)
        out << n.name;
    return out;
}

TEST(StartPool, GlobalAutoPoolPrefersAsiaNodes) {
    const std::vector<ServerNode> mixed{node("us", "anytls", "US"), node("hk", "anytls", "HK"),
                                        node("de", "ovra_v2", "DE"), node("sg", "morph", "SG")};
    // The order of the input is kept. Nodes of other regions are dropped only while an Asian one
    // exists; the next check has none and gets the whole list back.
    EXPECT_EQ(tags(globalAutoPool(mixed)), (QStringList{"hk", "sg"}));
    EXPECT_EQ(tags(globalAutoPool({node("us", "anytls", "US"), node("de", "morph", "DE")})),
              (QStringList{"us", "de"}));
}

TEST(StartPool, PreRankCandidatesTakeRegionsThenCacheThenTheRest) {
    // Source is the ovra and AnyTLS nodes; morph is left out while they exist.
    const std::vector<ServerNode> pool{node("hk1"),
                                       node("hk2"),
                                       node("jp1", "ovra_v2", "JP"),
                                       node("sg1", "anytls", "SG"),
                                       node("tw1", "anytls", "TW"),
                                       node("m", "morph", "HK"),
                                       node("jp2", "anytls", "JP"),
                                       node("hk3"),
                                       node("hk4")};
    // Only hk3 and hk4 have usable values: 5 ms is too low and 900 ms too high. If jp2's 5 ms
    // counted, it would come ahead of both. The remaining two are ordered by latency, not by their
    // place in the pool.
    const LatencyMap cache{{"hk4", 30}, {"hk3", 20}, {"jp2", 5}, {"hk2", 900}};
    // First per region (hk1, tw1, jp1, sg1), then the best cached ones (hk3, hk4), cut at 6.
    EXPECT_EQ(tags(preRankCandidatesOf(pool, cache)),
              (QStringList{"hk1", "tw1", "jp1", "sg1", "hk3", "hk4"}));
    // Without usable cache entries the other region members follow.
    EXPECT_EQ(tags(preRankCandidatesOf(pool, {})), (QStringList{"hk1", "tw1", "jp1", "sg1", "hk2", "hk3"}));
    // Only morph nodes: they are the source.
    EXPECT_EQ(tags(preRankCandidatesOf({node("m1", "morph"), node("m2", "morph", "US")}, {})),
              (QStringList{"m1", "m2"}));
}

TEST(StartPool, WinnerVouchedForByTheCacheNeedsNoPreRank) {
    const std::vector<ServerNode> nodes{node("a"), node("b"), node("c")};
    struct Case {
        const char* name;
        LatencyMap cache;
        std::optional<QString> winner;
        bool winnerInPool, cacheCold, shouldPreRank;
    };
    // A cache is cold only when it is empty. With just a 5 ms entry it is not cold, yet it vouches
    // for nobody, so the whole pool serves as reference and b counts as in the pool. With a usable
    // entry for a alone, the same winner b is outside the vouched set and a pre-rank is due.
    const Case cases[] = {
        {"winner with usable cache", {{"a", 50}, {"b", 60}}, QString("a"), true, false, false},
        {"winner not among the vouched nodes", {{"a", 50}}, QString("b"), false, false, true},
        {"no usable cache: every pool node is a reference", {{"a", 5}}, QString("b"), true, false, false},
        {"cold cache without winner", {}, std::nullopt, false, true, true},
        {"winner outside the pool", {}, QString("zz"), false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StartPool pool = buildStartPool(c.cache, c.winner, nodes);
        EXPECT_EQ(pool.winnerInPool, c.winnerInPool);
        EXPECT_EQ(pool.needsCacheColdAssist, c.cacheCold);
        // The guard is the exact opposite of winnerInPool in each of these cases.
        EXPECT_EQ(pool.needsStaleCacheGuard, !c.winnerInPool);
        EXPECT_EQ(pool.shouldPreRank, c.shouldPreRank);
        EXPECT_TRUE(pool.preRankFairEligible);
        EXPECT_TRUE(pool.needsPreRank);
    }
    // Mixing node types makes the comparison unfair, and the morph node is kept out of the tags to
    // measure.
    const StartPool mixed = buildStartPool({}, std::nullopt, {node("a"), node("m", "morph")});
    EXPECT_FALSE(mixed.preRankFairEligible);
    EXPECT_EQ(mixed.preRankTags, (QSet<QString>{"a"}));
}

TEST(StartPick, LadderTakesTheFirstRuleThatApplies) {
    // The failed node stays in the pool for every case, so a rule that names it has to fall
    // through to the next one.
    const std::vector<ServerNode> pool{node("a"), node("b"), node("c"),
                                       node("bad", "anytls", "HK", NodeStatus::fail)};
    struct Case {
        const char* name;
        StartPickInput in;
        const char* chosen;
        const char* priority;
        // Empty when the rule that decided has no latency to report; -1 when a winner was chosen
        // although none is known for it.
        std::optional<qint64> winnerMs;
    };
    // Builds each case from a fresh input holding the shared pool, so a case lists only the fields
    // that matter to it and nothing leaks from one to the next.
    auto with = [&](auto&& edit) {
        StartPickInput in;
        in.poolNodes = pool;
        edit(in);
        return in;
    };
    const Case cases[] = {
        {"manual switch",
         with([](auto& in) {
             // Both tags are healthy candidates, so the result shows that the manual choice ranks
             // above the winner.
             in.manualTag = "c";
             in.winner = "a";
         }),
         "c",
         "recent_manual_switch",
         {}},
        {"manual to a failed node is passed over",
         with([](auto& in) { in.manualTag = "bad"; }),
         "a",
         "first_candidate",
         {}},
        {"winner with usable latency", with([](auto& in) {
             in.winner = "b";
             in.cache = {{"b", 120}};
         }),
         "b", "cached_winner", 120},
        {"winner with a 900 ms latency still wins, unverified", with([](auto& in) {
             in.winner = "b";
             in.cache = {{"b", 900}, {"a", 50}};
         }),
         "b", "cached_winner_verified", 900},
        {"winner without latency", with([](auto& in) { in.winner = "b"; }), "b", "cached_winner_verified",
         -1},
        {"failed winner is passed over", with([](auto& in) {
             in.winner = "bad";
             in.cache = {{"c", 70}};
         }),
         "c", "cached_latency", 70},
        {"preferred pre-rank beats the cache", with([](auto& in) {
             in.preferPreRank = true;
             // The failed result of a is numerically the smallest, but must not be taken as the
             // fastest.
             in.preRank = {{"b", 30}, {"a", -1}};
             in.cache = {{"c", 20}};
         }),
         "b", "pre_rank", 30},
        {"cache before a pre-rank that is not preferred", with([](auto& in) {
             // Without the preference flag the order of the two sources is reversed, so the cache
             // wins here although a pre-rank result exists.
             in.preRank = {{"b", 30}};
             in.cache = {{"c", 20}};
         }),
         "c", "cached_latency", 20},
        {"5 ms and 801 ms are not usable, the pre-rank decides", with([](auto& in) {
             in.preRank = {{"b", 30}};
             // Usable latencies lie strictly above 5 ms and at most at 800 ms or so; these two
             // values sit outside on either side.
             in.cache = {{"a", 5}, {"c", 801}};
         }),
         "b", "pre_rank", 30},
        {"a 0 ms pre-rank result is not reachable",
         with([](auto& in) {
             in.preRank = {{"b", 0}};
             in.previousTag = "c";
         }),
         "c",
         "previous_selected",
         {}},
        {"first candidate", with([](auto&) {}), "a", "first_candidate", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StartDecision d = pickStartTag(c.in);
        EXPECT_EQ(d.chosen, QString(c.chosen));
        EXPECT_EQ(d.priority, QString(c.priority));
        EXPECT_EQ(d.winnerMs, c.winnerMs);
        // The failed node is still counted, although the rules pass it over.
        EXPECT_EQ(d.candidateCount, 4);
    }
}

TEST(StartPick, PreRankNeedsOneNodeTypeUnlessHinted) {
    StartPickInput in;
    // Two node types make the pre-rank ineligible, so m's 40 ms loses to a's cached 300 ms even
    // though pre-rank is preferred. The hint set further down lifts that restriction.
    in.poolNodes = {node("a"), node("m", "morph")};
    in.preRank = {{"m", 40}};
    in.cache = {{"a", 300}};
    in.preferPreRank = true;
    EXPECT_EQ(pickStartTag(in).priority, QString("cached_latency"));
    in.preRankEligibleHint = true;
    EXPECT_EQ(pickStartTag(in).priority, QString("pre_rank"));
    EXPECT_EQ(pickStartTag(in).chosen, QString("m"));
}

TEST(StartPick, AllFailedNodesAreStillCandidates) {
    StartPickInput in;
    // With no healthy node left, failed ones are accepted again, and timeout and fail are treated
    // alike. The previous selection is then honoured even though its own status is fail.
    in.poolNodes = {node("a", "anytls", "HK", NodeStatus::timeout),
                    node("b", "anytls", "HK", NodeStatus::fail)};
    in.previousTag = "b";
    const StartDecision d = pickStartTag(in);
    EXPECT_EQ(d.chosen, QString("b"));
    EXPECT_EQ(d.priority, QString("previous_selected"));
}

TEST(StartPick, EmptyAndExhaustedPoolsChooseNothing) {
    EXPECT_EQ(
        boost::json::serialize(pickStartTag({}).toJson()),
        R"({"chosen":"","priority":"empty_pool","preRankEligible":false,"candidateCount":0,"candidates":[]})");

    StartPickInput in;
    in.poolNodes = {node("a"), node("b"), node("c")};
    // The tags are not in alphabetical order, which lets the JSON check prove that excludeTags
    // keeps the order given.
    in.excluded = {"b", "a", "c"};
    const StartDecision d = pickStartTag(in);
    EXPECT_EQ(d.chosen, QString());
    EXPECT_EQ(d.priority, QString("all_excluded"));
    EXPECT_EQ(boost::json::serialize(d.toJson()),
              R"({"chosen":"","priority":"all_excluded","preRankEligible":true,"excludeTags":["b","a","c"],)"
              R"("candidateCount":0,"candidates":[]})");

    // Excluding only a leaves two candidates. The cached 44 ms of b beats the faster 12 ms of c,
    // because the pre-rank is not preferred here.
    in.excluded = {"a"};
    in.cache = {{"b", 44}};
    in.preRank = {{"c", 12}};
    const StartDecision fallback = pickStartTag(in);
    EXPECT_EQ(fallback.chosen, QString("b"));
    // Each candidate carries only the measurement it has, cachedMs or preRankMs, and winnerMs
    // appears because the deciding rule has a latency. No excludeTags key is expected once a node
    // was chosen, even though a was excluded.
    EXPECT_EQ(
        boost::json::serialize(fallback.toJson()),
        R"({"chosen":"b","priority":"cached_latency","preRankEligible":true,"candidateCount":2,"candidates":[)"
        R"({"tag":"b","type":"anytls","region":"HK","cachedMs":44},)"
        R"({"tag":"c","type":"anytls","region":"HK","preRankMs":12}],"winnerMs":44})");
}

}  // namespace
}  // namespace brenlow::connection
