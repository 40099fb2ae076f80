/*
 * Exercises the ranking of API bases against a mock backend with three HTTPS bases. A ranking
 * probes the candidates, sorts them and locks the winner in the preferences together with its time
 * and latency; later calls answer from that lock and renew it in the background once it is too
 * old. Results come through callbacks, so a test either waits for one or checks that it had
 * already run when the call returned. The count of background runs is static and thus shared by
 * the sets in the process, so a test that starts one waits for it to drain.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "account/api_endpoint_set.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;

// Turns the callback into a return value by waiting for it. If the wait runs out, the failure is
// recorded and an empty list is returned, so the optional is not read while empty.
QList<ApiProbeResult> rank(ApiEndpointSet& set, const QStringList& candidates, const RankOptions& opts = {}) {
    std::optional<QList<ApiProbeResult>> out;
    set.fetchRankedApiBases(candidates, "panel", opts, [&](QList<ApiProbeResult> r) { out = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return out.value_or(QList<ApiProbeResult>{});
}

QStringList basesOf(const QList<ApiProbeResult>& r) {
    QStringList out;
    for (const auto& x : r)
        out << x.base;
    return out;
}

class ApiEndpointSetTest : public ::testing::Test {
  protected:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString(), {{"0", "0", "0"}, {}}};
    // The three mock bases become the default bases, so a ranking with an empty candidate list
    // still probes them.
    ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()},
         {"BRENLOW_API_BASES",
          (mock.httpsBase(0) + ',' + mock.httpsBase(1) + ',' + mock.httpsBase(2)).toUtf8()}}};
    ApiEndpointSet set{state.prefs, state.clock};

    // Counts requests on the base's port whatever their path, so a second probe at the bare base
    // is included. The comparison adds 1 or 0.
    int probesTo(int base) {
        int n = 0;
        for (const auto& r : mock.requests())
            n += r.value("port").toInt() == mock.httpsPort(base);
        return n;
    }
};

TEST_F(ApiEndpointSetTest, RanksLocksAndReusesTheFastestBase) {
    // Base 0 answers late, base 1 at once, base 2 only with 503 (also at its bare base).
    mock.script(QJsonObject{{"rules", QJsonArray{
                                          QJsonObject{{"port", mock.httpsPort(0)},
                                                      {"path", "/api/v1/guest/comm/config"},
                                                      {"delay_ms", 400},
                                                      {"json", QJsonObject{}}},
                                          QJsonObject{{"port", mock.httpsPort(2)}, {"status", 503}},
                                      }}});
    // No candidates are passed, so the three bases come from the defaults.
    const auto ranked = rank(set, {});
    ASSERT_EQ(ranked.size(), 3);
    // Reachable bases by latency (how fast a handshake is depends on the machine), then the other.
    EXPECT_TRUE(ranked[0].ok && ranked[1].ok);
    EXPECT_LE(ranked[0].latencyMs, ranked[1].latencyMs);
    // Base 0 is looked up by address, since its place in the ranking is not assumed. The scripted
    // delay gives a lower bound for its latency; an upper bound would depend on the machine.
    const auto& late = ranked[0].base == mock.httpsBase(0) ? ranked[0] : ranked[1];
    EXPECT_GE(late.latencyMs, 400);
    EXPECT_EQ(ranked[2], (ApiProbeResult{mock.httpsBase(2), 9999, false}));
    EXPECT_EQ(probesTo(2), 2);  // the probe path, then the bare base
    const QString winner = ranked[0].base;
    EXPECT_EQ(state.prefs.getString("panel_locked_base_v1"), winner);
    EXPECT_EQ(state.prefs.getInt("panel_locked_at_ms_v1"), state.clock.wallMs());
    EXPECT_EQ(state.prefs.getInt("panel_locked_latency_ms_v1"), ranked[0].latencyMs);

    // A fresh lock answers without a request.
    const auto before = mock.requests().size();
    // A lock exactly 300000 ms old still counts as fresh.
    state.clock.advance(300000);
    bool answered = false;
    // The callback runs before the call returns, which is why answered is checked without waiting.
    set.fetchRankedApiBases({}, "panel", {}, [&](QList<ApiProbeResult> r) {
        answered = true;
        EXPECT_EQ(r.first(), (ApiProbeResult{winner, ranked[0].latencyMs, true}));
        // Compares addresses from the second entry on, so the latency of 0 passed to
        // lockedBaseFirst, which affects its first entry alone, has no influence here.
        EXPECT_EQ(
            basesOf(r).mid(1),
            basesOf(lockedBaseFirst({mock.httpsBase(0), mock.httpsBase(1), mock.httpsBase(2)}, 0, winner))
                .mid(1));
        EXPECT_FALSE(r[1].ok);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(mock.requests().size(), before);

    // A stale lock still answers at once and starts one background re-rank per key.
    state.clock.advance(1);
    // The lock is now 300001 ms old, one past the limit. The old winner is still handed out at
    // once, so the caller does not wait for the new probes.
    answered = false;
    set.fetchRankedApiBases({}, "panel", {},
                            [&](QList<ApiProbeResult> r) { answered = r.first().base == winner; });
    EXPECT_TRUE(answered);
    EXPECT_EQ(ApiEndpointSet::rerunsInFlight(), 1);
    // A second call while the re-rank is running joins no new one: the count stays at 1.
    set.fetchRankedApiBases({}, "panel", {}, [](QList<ApiProbeResult>) {});
    EXPECT_EQ(ApiEndpointSet::rerunsInFlight(), 1);
    // Wait for the re-rank to end before the fixture goes away, as it still uses the mock. Its
    // finished run is also what sets the lock time checked next.
    ASSERT_TRUE(waitUntil([] { return ApiEndpointSet::rerunsInFlight() == 0; }));
    EXPECT_EQ(state.prefs.getInt("panel_locked_at_ms_v1"), state.clock.wallMs());
}

TEST_F(ApiEndpointSetTest, NoReachableBaseKeepsTheLockAndPutsItFirst) {
    mock.script(QJsonObject{{"rules", QJsonArray{QJsonObject{{"status", 500}}}}});
    // The lock is written by a separate temporary set and found by the fixture's set, because it
    // lives in the shared preferences. The "/ignored" path is dropped before storing.
    ApiEndpointSet(state.prefs, state.clock).rememberApiBase(mock.httpsBase(2) + "/ignored", "panel", 33);
    const qint64 lockedAt = state.clock.wallMs();
    state.clock.advance(10);
    RankOptions force;
    // The lock is just 10 ms old, so without a forced refresh the call would answer from it and
    // probe nothing.
    force.forceRefresh = true;
    const auto ranked = rank(set, {}, force);
    EXPECT_EQ(basesOf(ranked), (QStringList{mock.httpsBase(2), mock.httpsBase(0), mock.httpsBase(1)}));
    for (const auto& r : ranked)
        EXPECT_FALSE(r.ok);
    // A failed round leaves the lock time alone, so the lock does not appear newer than its last
    // success.
    EXPECT_EQ(state.prefs.getInt("panel_locked_at_ms_v1"), lockedAt);
}

TEST_F(ApiEndpointSetTest, ProbeCountsClientErrorsAsReachableAndSendsTheQueryAsAQuery) {
    mock.script(QJsonObject{{"rules", QJsonArray{QJsonObject{{"status", 404}}}}});
    RankOptions opts;
    // Without the defaults, base 0 is the single candidate, which makes the request count below
    // exact.
    opts.includeDefaults = false;
    opts.probePath = "/probe?x=1";
    const auto ranked = rank(set, {mock.httpsBase(0)}, opts);
    ASSERT_EQ(ranked.size(), 1);
    EXPECT_TRUE(ranked[0].ok);
    const auto reqs = mock.requests();
    // The 404 settles the probe with one request. The 503 in the ranking test led to a second one
    // at the bare base.
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0].value("path").toString(), "/probe");
    EXPECT_EQ(reqs[0].value("query").toObject().value("x"), QJsonValue("1"));
    EXPECT_EQ(reqs[0].value("headers").toObject().value("cache-control").toString(), "no-cache");
}

TEST_F(ApiEndpointSetTest, CertificateFromAnotherCaIsRefused) {
    // The certificate authority is switched between two probes of the same base and path. The
    // second probe is the control: its success shows that the first was refused for its
    // certificate and not for an unreachable server.
    qputenv("BRENLOW_EXTRA_CA", mock.otherCaPem().toUtf8());
    std::optional<ApiProbeResult> r;
    ApiEndpointSet::probeApiBase(mock.httpsBase(0), "/api/v1/guest/comm/config",
                                 [&](ApiProbeResult x) { r = x; });
    ASSERT_TRUE(waitUntil([&] { return r.has_value(); }));
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->latencyMs, 9999);
    // The refusal happens in the TLS handshake, so no HTTP request reaches the mock.
    EXPECT_TRUE(mock.requests().isEmpty());

    qputenv("BRENLOW_EXTRA_CA", mock.caPem().toUtf8());
    r.reset();
    ApiEndpointSet::probeApiBase(mock.httpsBase(0), "/api/v1/guest/comm/config",
                                 [&](ApiProbeResult x) { r = x; });
    ASSERT_TRUE(waitUntil([&] { return r.has_value(); }));
    EXPECT_TRUE(r->ok);
}

}  // namespace
}  // namespace brenlow::account
