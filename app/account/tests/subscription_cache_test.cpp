/*
 * Checks where secrets and the cached node list are kept, how long the cache lives and how its
 * text becomes nodes. SecureValues and SubscriptionCache work on the same preferences and secret
 * store, so a test writes through one object and looks into the stores directly. The cache text
 * goes to the secret store and its save time to the preferences, and these two must stay in step.
 * Age is measured on a clock that the tests move by hand.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "foundation/background.hpp"
#include "foundation/secure_values.hpp"
#include "foundation/stored_values.hpp"
#include "account/subscription_cache.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

using testing::BackendState;

TEST(SecureValues, VersionedSecretsAndOneTimeMoveOfScrambledPreferences) {
    BackendState s;
    SecureValues values(s.prefs, *s.secrets);
    // A short value reads back as written, never in a scrambled form.
    values.write("secure_token", "abc");
    EXPECT_EQ(values.read("secure_token"), QString("abc"));
    EXPECT_FALSE(s.prefs.contains("secure_token"));

    // An older version's scrambled preference is read once and moved.
    for (const QString& old : {QStringLiteral("Bearer long-session-value"), QStringLiteral("xy")}) {
        // The secret is removed as well, because the first round has already moved a value there,
        // which could be read in place of the one planted now.
        s.prefs.setString("secure_auth_data", scrambleStoredValue(old));
        (void)s.secrets->remove("secure_auth_data");
        EXPECT_EQ(values.readAuthData(), old);
        EXPECT_FALSE(s.prefs.contains("secure_auth_data"));
        // The preference is gone by now, so this second read can only succeed from the secret
        // store.
        EXPECT_EQ(values.readAuthData(), old);
    }
    s.prefs.setString("old_key", scrambleStoredValue("moved"));
    // The second argument names an older key, which is read when the new one is missing and then
    // removed.
    EXPECT_EQ(values.read("new_key", "old_key"), QString("moved"));
    EXPECT_FALSE(s.prefs.contains("old_key"));
    EXPECT_EQ(values.read("absent"), std::nullopt);
}

TEST(SubscriptionCache, LifetimeLegacyFallbackAndLogout) {
    BackendState s;
    SubscriptionCache cache(s.prefs, *s.secrets, s.clock);
    EXPECT_EQ(cache.loadConfigCache(), std::nullopt);
    // A text and time in the plain preferences, without any secret, still count as a cache until
    // the next save.
    s.prefs.setString("sub_config_cache_v1", R"([{"name":"legacy"}])");
    s.prefs.setInt("sub_config_cache_at_ms_v1", s.clock.wallMs());
    EXPECT_EQ(cache.loadConfigCache(), QString(R"([{"name":"legacy"}])"));

    cache.saveConfigCache(R"([{"name":"A","password":"p"}])");
    EXPECT_FALSE(s.prefs.contains("sub_config_cache_v1"));
    EXPECT_FALSE(s.prefs.contains("secure_sub_config_cache_v1"));  // only in the secret store
    // Exactly 24 hours, 86400000 ms, is still within the lifetime; the one millisecond added below
    // ends it.
    s.clock.advance(86400000);
    EXPECT_EQ(cache.readConfigCacheTime(), 86400000);
    EXPECT_EQ(cache.loadConfigCache(), QString(R"([{"name":"A","password":"p"}])"));
    s.clock.advance(1);
    EXPECT_EQ(cache.loadConfigCache(), std::nullopt);

    cache.saveConfigCache("[1]");
    s.prefs.setString("sub_config_cache_v1", "[2]");
    // Each value is planted both as a secret and as a plain preference, so a logout that cleared
    // only one place would leave the other to be found.
    SecureValues(s.prefs, *s.secrets).write("last_subscribe_grant_url", "https://h/?app_grant=g");
    s.prefs.setString("last_subscribe_grant_url", "https://h/?app_grant=old");
    s.prefs.setInt("last_subscribe_grant_at_ms", 1);
    cache.clearForLogout();
    EXPECT_EQ(cache.loadConfigCache(), std::nullopt);
    for (const char* key : {"sub_config_cache_at_ms_v1", "sub_config_cache_v1", "last_subscribe_grant_url",
                            "last_subscribe_grant_at_ms"}) {
        EXPECT_FALSE(s.prefs.contains(key)) << key;
    }
    // value() takes the result of a read that worked; the empty optional inside it says that the
    // entry is absent.
    EXPECT_EQ(s.secrets->read("secure_sub_config_cache_v1").value(), std::nullopt);
    EXPECT_EQ(s.secrets->read("last_subscribe_grant_url").value(), std::nullopt);
}

TEST(SubscriptionCache, RefusedWriteKeepsThePreviousCacheAndItsTime) {
    BackendState s;
    SubscriptionCache cache(s.prefs, *s.secrets, s.clock);
    cache.saveConfigCache("[1]");
    const qint64 savedAt = s.clock.wallMs();
    // 86000000 here and 400001 below make 86400001 ms, just past the lifetime of the first save.
    // Had the refused write renewed the time, the last load would still succeed.
    s.clock.advance(86000000);
    // A store whose folder cannot be made refuses every write.
    QFile blocker(s.dir.filePath("blocker"));
    // An ordinary file now stands where the store would need a folder.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    auto broken = platform::open_secret_store(s.dir.filePath("blocker/secrets").toStdString());
    // Shares the preferences with the first cache and differs only in its secret store, so a save
    // time written despite the refusal would show in the next check.
    SubscriptionCache(s.prefs, *broken, s.clock).saveConfigCache("[2]");
    EXPECT_EQ(s.prefs.getInt("sub_config_cache_at_ms_v1"), savedAt);
    EXPECT_EQ(cache.loadConfigCache(), QString("[1]"));
    s.clock.advance(400001);
    EXPECT_EQ(cache.loadConfigCache(), std::nullopt);
}

TEST(ParseSubscriptionConfig, NodesFromTextAndNothingFromGarbage) {
    std::optional<ParsedSubscription> small, bad;
    // A short text is parsed before the call returns, so the result is checked without waiting.
    // The port given as a string does not lose the node.
    parseSubscriptionConfig(R"([{"name":"HK1","type":"anytls","server":"h","server_port":"8443"}])",
                            [&](ParsedSubscription p) { small = std::move(p); });
    ASSERT_TRUE(small.has_value());
    ASSERT_EQ(small->nodes.size(), 1u);
    EXPECT_EQ(small->nodeMaps.size(), 1u);
    // The callback also runs for broken text, with empty lists, so a caller is not left waiting.
    parseSubscriptionConfig("{not json", [&](ParsedSubscription p) { bad = std::move(p); });
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->nodes.empty() && bad->nodeMaps.empty());

    // A large text is parsed by the background worker, with the same result.
    const QString pad(kBackgroundTextChars, ' ');
    std::optional<ParsedSubscription> large;
    // Trailing spaces are valid JSON, so they add length without changing the content.
    parseSubscriptionConfig(R"([{"name":"JP1","type":"morph"}])" + pad,
                            [&](ParsedSubscription p) { large = std::move(p); });
    // The callback must not have run yet: the worker's result arrives only once the event loop
    // runs.
    EXPECT_FALSE(large.has_value());
    ASSERT_TRUE(testing::waitUntil([&] { return large.has_value(); }));
    EXPECT_EQ(large->nodes.size(), 1u);
}

}  // namespace
}  // namespace brenlow::account
