/*
 * Checks the helpers that API base handling rests on: reducing addresses to a canonical base,
 * dropping repeats, joining paths, and ordering probe results. Further tests cover the common
 * request headers, the backend settings with their environment overrides, and the scrambled form
 * of stored texts. The checks work on values alone and start no backend. The settings test is the
 * one that changes process-wide state, and it does so inside a scope that puts the environment
 * back.
 */
#include <gtest/gtest.h>

#include "account/api_bases.hpp"
#include "testing/backend_env.hpp"
#include "foundation/backend_settings.hpp"
#include "foundation/stored_values.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

TEST(NormalizeBaseUrl, KeepsSchemeHostAndExplicitPortOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  api.example.com ", "https://api.example.com"},
        {"https://API.Example.com/path?q=1#frag", "https://api.example.com"},
        {"https://api.example.com:8443/x", "https://api.example.com:8443"},
        {"https://user:pw@api.example.com", "https://api.example.com"},
        {"http://api.example.com", ""},
        {"http://localhost:8080/p", "http://localhost:8080"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"ftp://api.example.com", ""},
        {"", ""},
        {"https://", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeBaseUrl(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(NormalizeApiBases, DropsUnusableAndRepeatsKeepingFirstOrder) {
    EXPECT_EQ(normalizeApiBases(
                  {"b.example", "http://evil.example", "https://a.example/x", "https://b.example/", ""}),
              (QStringList{"https://b.example", "https://a.example"}));
}

// The first question mark splits path from query, and later ones belong to the query: "/a b?q=1?2"
// gives the path "/a%20b" and the query "q=1?2". Left in the path, the mark would be encoded as
// %3F and the server would see no query. A missing leading slash is added.
TEST(JoinApiPath, WhatFollowsTheQuestionMarkIsTheQuery) {
    const struct {
        const char* path;
        const char* url;
    } cases[] = {
        {"api/v1/x?y=1", "https://a.example:8443/api/v1/x?y=1"},
        {"/api/v1/guest/app/getVersion?platform=windows",
         "https://a.example:8443/api/v1/guest/app/getVersion?platform=windows"},
        {"/api/v1/guest/comm/config", "https://a.example:8443/api/v1/guest/comm/config"},
        {"/a b?q=1?2", "https://a.example:8443/a%20b?q=1?2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinApiPath("https://a.example:8443", c.path).toString(QUrl::FullyEncoded), c.url)
            << c.path;
    EXPECT_EQ(joinApiPath("https://a.example", "/v?platform=windows").query(), "platform=windows");
}

TEST(LockedBaseFirst, LockedBaseLeadsWithStoredLatencyOthersUnmeasured) {
    // A stored latency of 0 is reported as 1, while 57 further down is kept. The bases that are
    // not locked follow in their given order with 9999 and not ok, as nothing has measured them.
    const auto r = lockedBaseFirst({"https://a", "https://b", "https://c"}, 0, "https://b");
    ASSERT_EQ(r.size(), 3);
    EXPECT_EQ(r[0], (ApiProbeResult{"https://b", 1, true}));
    EXPECT_EQ(r[1], (ApiProbeResult{"https://a", 9999, false}));
    EXPECT_EQ(r[2], (ApiProbeResult{"https://c", 9999, false}));
    EXPECT_EQ(lockedBaseFirst({"https://a"}, 57, "https://a")[0].latencyMs, 57);
}

TEST(SortProbeResults, ReachableFirstThenLatencyTiesKeepOrder) {
    // Reachability outranks latency: "e" with 5 ms is unreachable and comes after "d" with 40 ms.
    // Latency still orders the unreachable ones, so "e" precedes "a", and the tie between "b" and
    // "d" keeps input order.
    QList<ApiProbeResult> r{
        {"a", 9999, false}, {"b", 40, true}, {"c", 12, true}, {"d", 40, true}, {"e", 5, false}};
    sortProbeResults(r);
    QStringList order;
    for (const auto& x : r)
        order << x.base;
    EXPECT_EQ(order, (QStringList{"c", "b", "d", "e", "a"}));
    EXPECT_EQ(probeSummary(r), "12ms, 40ms, 40ms");
}

TEST(CommonRequestHeaders, ExactEntriesInOrder) {
    const auto h = commonRequestHeaders();
    ASSERT_EQ(h.size(), 5);
    EXPECT_EQ(h[0], (std::pair<QByteArray, QByteArray>{"User-Agent", "Brenlow/1.0 (Windows)"}));
    EXPECT_EQ(h[1].first, "X-Client-Platform");
    EXPECT_EQ(h[2], (std::pair<QByteArray, QByteArray>{"X-App-Version", "1.1.1.15"}));
    EXPECT_EQ(h[3].first, "content-language");
    EXPECT_EQ(h[4].first, "Accept-Language");
    EXPECT_EQ(h[3].second, h[4].second);
    EXPECT_EQ(decodeJsonMap(R"({"a":1})").value("a").toInt(), 1);
    // Valid JSON that is not an object gives an empty map, just as malformed text does, so callers
    // cannot tell the two apart.
    EXPECT_TRUE(decodeJsonMap("[1]").isEmpty());
    EXPECT_TRUE(decodeJsonMap("{bad").isEmpty());
}

TEST(BackendSettings, BuiltInValuesRestoreAndYieldToTheEnvironment) {
    // Reload first, so that the baseline is read from the environment as it is now.
    reloadBackendSettings();
    const BackendSettings builtIn = backendSettings();
    ASSERT_EQ(builtIn.defaultApiBases.size(), 3);
    for (const QString& base :
         builtIn.defaultApiBases +
             QStringList{builtIn.firstSubscribeBase, builtIn.secondSubscribeBase, builtIn.orderPageBase}) {
        EXPECT_TRUE(base.startsWith("https://")) << base.toStdString();
        // Normalising must leave a built-in base unchanged, so none may carry a path, a trailing
        // slash or upper case in its host.
        EXPECT_EQ(normalizeBaseUrl(base), base);
    }
    EXPECT_FALSE(builtIn.directApiHost.isEmpty());
    EXPECT_EQ(builtIn.subscribeKeyMaterial.size(), 32);
    {
        // The inner scope ends the override before the last check, which expects the built-in
        // value to be back.
        testing::ScopedBackendEnv env{{{"BRENLOW_ORDER_PAGE_BASE", "https://orders.test"}}};
        EXPECT_EQ(backendSettings().orderPageBase, "https://orders.test");
    }
    EXPECT_EQ(backendSettings().orderPageBase, builtIn.orderPageBase);
}

TEST(StoredValues, ScrambledFormRoundTrips) {
    const QByteArray key = "0123456789abcdef";
    for (const QString& v :
         {QStringLiteral("Bearer eyJhbGciOi.long-token"), QStringLiteral("账号 token 12345678")}) {
        const QString stored = scrambleStoredValue(v, key);
        EXPECT_NE(stored, v);
        EXPECT_EQ(unscrambleStoredValue(stored, key), v);
    }
    // This form is hex text and reports bad input as nullopt, unlike unscrambleStoredValue, which
    // hands the text back.
    const StringUnscrambler u(key);
    EXPECT_EQ(u.unscramble(u.scramble("https://api.example")), QString("https://api.example"));
    EXPECT_EQ(u.unscramble("abc"), std::nullopt);   // odd length
    EXPECT_EQ(u.unscramble("zz00"), std::nullopt);  // not hex
}

// A text that cannot be unscrambled is returned as it is, so plain values can be read through the
// same call. The result does not tell the caller which of the two cases applied.
TEST(StoredValues, UnrestorableTextsComeBackUnchanged) {
    const QByteArray key = "0123456789abcdef";
    for (const char* t :
         {"1234567", "{\"a\":1}", "[1,2]", "https://x.example/abc", "user@example.com", "not base64!!"}) {
        EXPECT_EQ(unscrambleStoredValue(QString::fromUtf8(t), key), QString::fromUtf8(t)) << t;
    }
}

}  // namespace
}  // namespace brenlow::account
