/*
 * These tests cover the request layer under the account calls: how base addresses are normalised,
 * how the next base is tried after a refusal, and how replies become a JSON object or an error.
 * The fixture runs one mock server with two HTTPS ports, and each scripted rule is tied to one of
 * them, so a test decides what either base answers. Requests are coroutines, which a helper starts
 * and waits for before the test looks at the result.
 */
#include "account/panel_request.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::account {
namespace {

using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;
namespace json = boost::json;

TEST(PanelBases, NormalisedDistinctCandidates) {
    // A missing scheme becomes https, and the path and port 8443 are dropped, while another port
    // such as 9443 is kept.
    EXPECT_EQ(normalizePanelBase("api.example:8443/x"), "https://api.example");
    EXPECT_EQ(normalizePanelBase("https://api.example:9443"), "https://api.example:9443");
    EXPECT_EQ(normalizePanelBase("not a url"), "");
    BackendState s;
    ApiEndpointSet endpoints(s.prefs, s.clock);
    PanelService svc{s.prefs, endpoints, foundation::LogService::instance(), {}, "https://api.example:8443"};
    s.prefs.setString("panel_base", "api.example");
    // The stored "api.example" and the built-in address with port 8443 normalise to the same text,
    // so only one candidate remains.
    EXPECT_EQ(svc.panelBaseCandidates(), QStringList{"https://api.example"});
    EXPECT_EQ(extractServerError(json::parse(R"({"status":"fail","message":7})").as_object()), "7");
    // An empty message does not hide the error field, whose text is trimmed. The line above shows
    // that a numeric message is turned into text.
    EXPECT_EQ(extractServerError(json::parse(R"({"message":"","error":" bad "})").as_object()), "bad");
}

// Members are built in declaration order, and that order matters: the mock supplies the
// certificate and ports for the environment, and the endpoints and the service come after both.
class PanelRequestTest : public ::testing::Test {
  protected:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString(), {{"0", "0"}, {}}};
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    ApiEndpointSet endpoints{state.prefs, state.clock};
    PanelService svc{state.prefs, endpoints, foundation::LogService::instance(), mock.httpsBase(1), mock.httpsBase(0)};

    // The tests count on base 0 being asked first although the service is given base 1 first; some
    // paths have a rule for base 0 only.
    void SetUp() override { endpoints.rememberApiBase(mock.httpsBase(0), "panel", 5); }

    PanelResult call(const QString& path, std::optional<QString> auth = std::nullopt) {
        std::optional<PanelResult> out;
        // The coroutine takes its inputs as parameters because its frame keeps them, while
        // captures would die with the temporary lambda. The result is written through a reference,
        // so the wait below must finish before this function returns. If it times out, a default
        // error is returned.
        [](PanelService& svc, QString path, std::optional<QString> auth, std::optional<PanelResult>& out) -> foundation::Task<void> {
            auto r = svc.accountRequest(getSender(), path, auth);
            out = co_await r;
        }(svc, path, auth, out);
        EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
        return out.value_or(std::unexpected(AccountError{}));
    }
    // Ties a reply to one base through its port. Text is sent as a raw body, which allows HTML
    // replies, and other values are sent as JSON.
    QJsonObject rule(int base, const char* path, int status, const QJsonValue& reply) {
        QJsonObject r{{"port", mock.httpsPort(base)}, {"path", path}, {"status", status}};
        if (reply.isString())
            r.insert("body", reply);
        else
            r.insert("json", reply);
        return r;
    }
};

TEST_F(PanelRequestTest, RefusedBaseThenSuccessAndReplyShapes) {
    mock.script(QJsonObject{{"rules", QJsonArray{
        rule(0, "/api/v1/user/info", 401, QJsonObject{}),
        rule(1, "/api/v1/user/info", 200, QJsonObject{{"status", "Success"}, {"data", QJsonObject{{"a", 1}}}}),
        rule(0, "/api/v1/true", 200, QJsonObject{{"status", "success"}, {"data", true}}),
        rule(0, "/api/v1/list", 200, QJsonObject{{"status", "success"}, {"data", QJsonArray{1, 2}}}),
        rule(0, "/api/v1/created", 201, QJsonObject{{"status", "success"}, {"message", "made"}}),
        rule(1, "/api/v1/created", 201, QJsonObject{{"status", "success"}, {"message", "made"}}),
    }}});
    const auto info = call("/api/v1/user/info", QStringLiteral("  "));
    ASSERT_TRUE(info.has_value()) << info.error().message;
    // Only the data part is returned, and the status word is matched without regard to case, as
    // "Success" shows.
    EXPECT_EQ(json::serialize(*info), R"({"a":1})");
    for (const auto& r : mock.requestsTo("/api/v1/user/info"))
        EXPECT_FALSE(r.value("headers").toObject().contains("authorization"));  // a blank value sends none
    // The result is always an object, so a bare true becomes {"ok":true} and an array becomes an
    // empty object.
    EXPECT_EQ(json::serialize(call("/api/v1/true").value()), R"({"ok":true})");
    EXPECT_EQ(json::serialize(call("/api/v1/list").value()), "{}");
    // A 201 counts as a failure even though its body says success, and the body's message becomes
    // the error text.
    const auto created = call("/api/v1/created");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message, "made (HTTP 201)");
}

TEST_F(PanelRequestTest, EveryBaseRefusedIsAnExpiredSessionAndHtmlIsANetworkFailure) {
    mock.script(QJsonObject{{"rules", QJsonArray{
        rule(0, "/api/v1/user/info", 403, QJsonObject{}),
        rule(1, "/api/v1/user/info", 403, QJsonObject{}),
        rule(0, "/api/v1/user/plan", 502, QStringLiteral("<html>bad gateway</html>")),
        rule(1, "/api/v1/user/plan", 502, QStringLiteral("<html>bad gateway</html>")),
    }}});
    const auto info = call("/api/v1/user/info", QStringLiteral("Bearer x"));
    ASSERT_FALSE(info.has_value());
    // The session counts as expired only because both bases refused; in the test above a single
    // refusal led to the other base.
    EXPECT_EQ(info.error().kind, AccountError::Kind::sessionExpired);
    EXPECT_EQ(info.error().message, "Session expired, please log in again");
    for (const auto& r : mock.requestsTo("/api/v1/user/info"))
        EXPECT_EQ(r.value("headers").toObject().value("authorization").toString(), "Bearer x");
    const auto plan = call("/api/v1/user/plan");
    ASSERT_FALSE(plan.has_value());
    // A gateway page says nothing about the session, so the kind stays an ordinary request failure
    // and the login is not blamed.
    EXPECT_EQ(plan.error().kind, AccountError::Kind::request);
    EXPECT_EQ(plan.error().message, "Request failed, please check your network (HTTP 502)");
}

}  // namespace
}  // namespace brenlow::account
