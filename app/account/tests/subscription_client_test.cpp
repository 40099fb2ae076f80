/*
 * Runs the subscription client against a local HTTPS mock on several loopback hosts, and checks
 * which hosts it asks, what it sends them and which answer or error comes back. With a stored
 * session a fetch first asks for a grant and then for the subscription; without one it goes
 * straight to the subscription bases. The body is then decrypted, parsed and cached. Environment
 * settings point the client at the mock, so they must be in place before it is built. Answers
 * arrive through the event loop, and the fetch() helper waits for them.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "foundation/secure_values.hpp"
#include "account/subscription_cache.hpp"
#include "account/subscription_client.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;

// Given both to the mock's encryptor and to the client's settings; if the two differed, encrypted
// bodies would not open.
const char* kKeyMaterial = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The project's own test nodes, one per protocol.
QJsonArray testNodes() {
    // The order counts: one test reads index 2 as SG Morph, and the large-body test expects its
    // added node at index 3.
    return QJsonArray{
        QJsonObject{
            {"name", "HK ovra2"}, {"type", "ovra_v2"}, {"server", "127.0.0.1"}, {"server_port", 9443}},
        QJsonObject{{"name", "JP AnyTLS"},
                    {"type", "anytls"},
                    {"server", "127.0.0.1"},
                    {"server_port", 9444},
                    {"password", "secret"}},
        QJsonObject{{"name", "SG Morph"}, {"type", "morph"}, {"server", "127.0.0.1"}, {"server_port", 9445}},
    };
}

class SubscriptionClientTest : public ::testing::Test {
  protected:
    // The members below are built in this order and depend on it: the mock uses this folder, the
    // settings use the mock's address and certificate, and the client comes after the settings.
    BackendState state;
    // Two subscription bases on one port (127.0.0.1 and .2) and a host only a link names (.3).
    MockBackend mock{state.dir.filePath("mock").toStdString(), {{"0", "127.0.0.2:@0", "127.0.0.3:@0"}, {}}};
    // All the mock's hosts share this port, so one port setting fits both bases and a host taken
    // from a link.
    QString port = QString::number(mock.httpsPort(0));
    // The direct host ends in .invalid, a reserved name that does not resolve, so no request can
    // leave for a real server by that way.
    ScopedBackendEnv env{{
        {"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()},
        {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()},
        {"BRENLOW_SUBSCRIBE_PORT", port.toUtf8()},
        {"BRENLOW_SUBSCRIBE_BASE_1", mock.httpsBase(0).toUtf8()},
        {"BRENLOW_SUBSCRIBE_BASE_2", mock.httpsBase(1).toUtf8()},
        {"BRENLOW_DIRECT_API_HOST", "direct.invalid"},
        {"BRENLOW_SUB_KEY_MATERIAL", kKeyMaterial},
    }};
    SubscriptionClient client{state.prefs, *state.secrets, state.clock};

    void SetUp() override {
        // A fixed time zone and language keep the request addresses the same on every machine.
        client.queryContext = [] { return SubscribeQueryContext{8, "zh_CN"}; };
    }

    // Each account is found by its authorization value and has its own token, which lets a test
    // see whose grant was used.
    QJsonObject baseScript() {
        return QJsonObject{
            {"accounts", QJsonObject{{"Bearer A", QJsonObject{{"token", "tokA"}}},
                                     {"Bearer B", QJsonObject{{"token", "tokB"}}}}},
            {"subscription",
             QJsonObject{{"nodes", testNodes()}, {"encrypt", "hkdf"}, {"key_material", kKeyMaterial}}},
        };
    }

    FetchResult fetch(const QString& input) {
        std::optional<FetchResult> out;
        client.fetchNodeConfig(input, [&](FetchResult r) { out = std::move(r); });
        EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
        // After a timeout there is no result, so an empty failure is returned and the caller's own
        // checks fail instead of reading an empty optional.
        return out.value_or(std::unexpected(SubscriptionFailure{}));
    }

    // Writes to the store that the client reads, so a login takes effect on the next fetch. A test
    // without this call runs without a session and asks for no grant.
    void login(const QString& auth) {
        SecureValues(state.prefs, *state.secrets).write("secure_auth_data", auth);
    }
};

TEST_F(SubscriptionClientTest, GrantThenEncryptedSubscriptionPerAccount) {
    mock.script(baseScript());
    login("Bearer A");
    auto a = fetch("tokA");
    ASSERT_TRUE(a.has_value()) << a.error().text().toStdString();
    const QJsonArray nodes = QJsonDocument::fromJson(a->toUtf8()).array();
    ASSERT_EQ(nodes.size(), 3);
    // The scripted nodes have only a name, so the tag was filled in on the way.
    EXPECT_EQ(nodes[2].toObject().value("tag").toString(), "SG Morph");
    EXPECT_EQ(client.readConfigCache(), *a);
    // The grant link holds the token: it is kept with the secrets, not in the preferences.
    EXPECT_FALSE(state.prefs.contains("last_subscribe_grant_url"));
    EXPECT_TRUE(state.secrets->read("last_subscribe_grant_url").value().has_value());
    auto grants = mock.requestsTo("/api/v1/user/getSubscribe");
    ASSERT_EQ(grants.size(), 1);
    EXPECT_EQ(grants[0].value("headers").toObject().value("authorization").toString(), "Bearer A");
    EXPECT_EQ(grants[0].value("headers").toObject().value("x-client-platform").toString(), "windows");
    auto subs = mock.requestsTo("/api/v1/client/subscribe");
    // With a grant just one address is asked; the error test, which has no session, counts a
    // request to each of the two bases.
    ASSERT_EQ(subs.size(), 1);
    EXPECT_EQ(subs[0].value("query").toObject().value("app_grant").toString(), "g-tokA");
    EXPECT_EQ(subs[0].value("query").toObject().value("skip_srs").toString(), "1");
    // The panel base of the winning subscription base, without the subscription port.
    const QString panel = state.prefs.getString("panel_base").value_or("");
    // Either base may serve the request, so both are accepted, but the port must be gone.
    EXPECT_TRUE(panel == "https://127.0.0.1" || panel == "https://127.0.0.2") << panel.toStdString();

    // Another account never gets the first account's grant.
    state.clock.advance(1000);
    // The first grant is only one second old, so the new grant request below is due to the change
    // of account and not to age.
    login("Bearer B");
    auto b = fetch("tokB");
    ASSERT_TRUE(b.has_value()) << b.error().text().toStdString();
    EXPECT_EQ(mock.requestsTo("/api/v1/user/getSubscribe").size(), 2);
    EXPECT_EQ(mock.requestsTo("/api/v1/client/subscribe")
                  .last()
                  .value("query")
                  .toObject()
                  .value("token")
                  .toString(),
              "tokB");

    // The same account within 8 minutes reuses its grant; after them it asks again.
    state.clock.advance(480000);
    // The grant is exactly 480000 ms old, which is 8 minutes and still valid.
    ASSERT_TRUE(fetch("tokB").has_value());
    EXPECT_EQ(mock.requestsTo("/api/v1/user/getSubscribe").size(), 2);
    // One millisecond more ends it. This also shows that reusing the grant did not renew its age.
    state.clock.advance(1);
    ASSERT_TRUE(fetch("tokB").has_value());
    EXPECT_EQ(mock.requestsTo("/api/v1/user/getSubscribe").size(), 3);
}

TEST_F(SubscriptionClientTest, AccountErrorOutranksSessionErrorAndBusyIsLast) {
    QJsonObject script = baseScript();
    // The bases fail in different ways, and the account error must win whichever answer comes
    // first. Its body is empty, so the message can only come from the error code in the header.
    script["rules"] = QJsonArray{
        QJsonObject{{"host", "127.0.0.1"},
                    {"path", "/api/v1/client/subscribe"},
                    {"status", 401},
                    {"json", QJsonObject{{"message", "token is error"}}}},
        QJsonObject{{"host", "127.0.0.2"},
                    {"path", "/api/v1/client/subscribe"},
                    {"status", 403},
                    {"headers", QJsonObject{{"x-ovra-error-code", "SUBSCRIPTION_EXPIRED"}}},
                    {"body", ""}},
    };
    mock.script(script);
    auto r = fetch("tokA");  // no session: the grant is skipped
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SubscriptionFailure::Kind::Account);
    EXPECT_EQ(r.error().message, "Subscription expired. Renew before connecting.");
    EXPECT_EQ(mock.requestsTo("/api/v1/client/subscribe").size(), 2);

    // The rule names no host, so both bases answer 401 and no account error is left to outrank the
    // session error.
    script["rules"] =
        QJsonArray{QJsonObject{{"path", "/api/v1/client/subscribe"}, {"status", 401}, {"body", ""}}};
    mock.script(script);
    r = fetch("tokA");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SubscriptionFailure::Kind::Session);
    EXPECT_TRUE(r.error().session.isSessionExpiredText());

    // With only server errors left, the busy text is the answer.
    script["rules"] =
        QJsonArray{QJsonObject{{"path", "/api/v1/client/subscribe"}, {"status", 500}, {"body", "x"}}};
    mock.script(script);
    r = fetch("tokA");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Server busy (500), please try later");
}

TEST_F(SubscriptionClientTest, FirstAnswerWinsWithoutWaitingForAStalledCandidate) {
    QJsonObject script = baseScript();
    script["subscription"] = QJsonObject{{"nodes", testNodes()}, {"encrypt", "none"}};
    // One base accepts the request and does not answer, while the other replies normally.
    script["rules"] =
        QJsonArray{QJsonObject{{"host", "127.0.0.1"}, {"path", "/api/v1/client/subscribe"}, {"stall", true}}};
    mock.script(script);
    // Twice the 30 s allowed below, so a client that waited for the stalled base to time out would
    // fail the elapsed check.
    httpLimits().subscribeMs = 60000;
    QElapsedTimer t;
    t.start();
    auto r = fetch("tokA");
    ASSERT_TRUE(r.has_value()) << r.error().text().toStdString();
    EXPECT_LT(t.elapsed(), 30000);
}

TEST_F(SubscriptionClientTest, LargeBodyIsDecryptedAndParsedByTheBackgroundWorker) {
    QJsonObject script = baseScript();
    QJsonArray nodes = testNodes();
    // The long note makes the body large, and its length is compared at the end to show that
    // nothing was cut off.
    nodes.append(QJsonObject{{"name", "padded"}, {"type", "anytls"}, {"note", QString(130000, 'p')}});
    script["subscription"] = QJsonObject{{"nodes", nodes}, {"encrypt", "hkdf"}, {"key_material", kKeyMaterial}};
    mock.script(script);
    auto r = fetch("tokA");
    ASSERT_TRUE(r.has_value()) << r.error().text().toStdString();
    const QJsonArray got = QJsonDocument::fromJson(r->toUtf8()).array();
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(got[3].toObject().value("note").toString().size(), 130000);
}

TEST_F(SubscriptionClientTest, CredentialsNeverGoToAHostFromALink) {
    QJsonObject script = baseScript();
    // The account's own grant request fails, so the grant written in the link is what remains to
    // be used.
    script["rules"] =
        QJsonArray{QJsonObject{{"path", "/api/v1/user/getSubscribe"}, {"status", 500}, {"body", ""}}};
    mock.script(script);
    login("Bearer A");
    // The link names a host outside the configured bases and gives no port; the request still
    // reaches the mock because the client puts in the configured subscription port.
    const QString link = "https://127.0.0.3/api/v1/client/subscribe?token=tokA&app_grant=user-link";
    auto r = fetch(link);
    ASSERT_TRUE(r.has_value()) << r.error().text().toStdString();
    const auto subs = mock.requestsTo("/api/v1/client/subscribe");
    ASSERT_EQ(subs.size(), 1);
    EXPECT_EQ(subs[0].value("host").toString(), "127.0.0.3");
    EXPECT_EQ(subs[0].value("query").toObject().value("app_grant").toString(), "user-link");
    // The link's host gets the token and grant that the link already held, but not the session's
    // authorization.
    EXPECT_FALSE(subs[0].value("headers").toObject().contains("authorization"));
    for (const auto& g : mock.requestsTo("/api/v1/user/getSubscribe"))
        EXPECT_NE(g.value("host").toString(), "127.0.0.3");
    // A host known only from a link is not remembered as the panel, even though its subscription
    // worked.
    EXPECT_FALSE(state.prefs.getString("panel_base").has_value());
}

TEST_F(SubscriptionClientTest, CandidatesFallBackToTheLastSubscribeOrigin) {
    qputenv("BRENLOW_SUBSCRIBE_BASE_1", "");
    qputenv("BRENLOW_SUBSCRIBE_BASE_2", "");
    // The settings were read when the fixture was built, so clearing the variables has no effect
    // until they are loaded again.
    reloadBackendSettings();
    // Only the origin of this address is used; its path /x gives way to the subscription path.
    state.prefs.setString("last_subscribe_url", mock.httpsBase(2) + "/x");
    // The time zone is read at each build: a long-running app crosses daylight saving time.
    int offset = 1;
    // Captures offset by reference, so the change at the end of each round reaches the client
    // without setting the callback again.
    client.queryContext = [&] { return SubscribeQueryContext{offset, "en_US"}; };
    for (const char* tz : {"1", "2"}) {
        std::optional<QStringList> c;
        client.buildSubscribeCandidates("tok", [&](QStringList l) { c = l; });
        ASSERT_TRUE(waitUntil([&] { return c.has_value(); }));
        // With both bases empty, the remembered origin is the single candidate left.
        ASSERT_EQ(c->size(), 1);
        EXPECT_EQ(QUrl(c->first()).host(), "127.0.0.3");
        const QUrlQuery q(QUrl(c->first()));
        EXPECT_EQ(q.queryItemValue("skip_srs"), "1");
        // The first round expects 1 and the second 2; a time zone kept from the first build would
        // fail the second.
        EXPECT_EQ(q.queryItemValue("tz"), tz);
        ++offset;
    }
}

}  // namespace
}  // namespace brenlow::account
