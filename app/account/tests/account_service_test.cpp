/*
 * Drives the account service against a local mock HTTPS backend and checks both what goes over the
 * wire and what is left in the stored state. A test scripts the mock's replies, runs a service
 * task to its end, then reads back the recorded requests and the saved session. The fixture's
 * parts share one preference store and one clock, so a session saved in one step changes what the
 * next request carries. Cache expiry is reached by advancing that clock, not by waiting.
 */
#include "account/account_service.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <boost/json/parse.hpp>

#include "no_machine_id.hpp"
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

const AccountDomains kServiceDomains{QStringLiteral("trial.example"), QStringLiteral("u.example"), QStringLiteral("g.example")};

class AccountServiceTest : public ::testing::Test {
  protected:
    // Declaration order matters here, as members are built from top to bottom. The mock keeps its
    // files under state.dir, env needs the mock's certificate and address, and the services below
    // are built from the ones above them while the environment is already set.
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    ApiEndpointSet endpoints{state.prefs, state.clock};
    foundation::LogService& log = foundation::LogService::instance();
    PanelService panel{state.prefs, endpoints, log, {}, mock.httpsBase(0)};
    SessionStore sessions{state.prefs, *state.secrets, kServiceDomains};
    testing_support::NoMachineId reg;
    DeviceIdService devices{state.prefs, log, reg};
    AccountService service{panel, sessions, devices, state.clock, log, getSender()};

    template <class T>
    T run(foundation::Task<T> task) {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A task that does not finish in time is therefore recorded as a failure
        // before result() is called.
        EXPECT_TRUE(waitUntil([&] { return task.done(); }));
        return task.result();
    }
    QJsonObject lastBody(const QString& path) {
        const auto reqs = mock.requestsTo(path);
        // With no request on record the object is empty, so the caller's value checks fail with a
        // readable message.
        if (reqs.isEmpty()) return {};
        return QJsonDocument::fromJson(reqs.back().value("body").toString().toUtf8()).object();
    }
    // Parsed with Boost.JSON, which iterates members in the order they were inserted, while
    // QJsonObject would return them sorted by key. There is no check for an empty list, so call it
    // only after a request to the path has been recorded.
    QStringList lastBodyKeys(const QString& path) {
        // Key order as sent: read the raw text.
        const auto reqs = mock.requestsTo(path);
        const json::object o = json::parse(reqs.back().value("body").toString().toStdString()).as_object();
        QStringList keys;
        for (const auto& kv : o) keys << QString::fromStdString(std::string(kv.key()));
        return keys;
    }
};

TEST_F(AccountServiceTest, LoginSendsItsMembersInOrderAndStoresTheSession) {
    mock.script(QJsonObject{{"accounts", QJsonObject{{"Bearer A", QJsonObject{{"token", "T1"}, {"email", "Me@Mail.example"},
                                                                             {"password", "pass1234"}}}}}});
    // The refused login runs first, while no session exists, so the check below shows that a
    // failure stores nothing.
    const auto bad = run(service.login(" me@mail.example ", "wrong"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Incorrect email or password (HTTP 400)");
    EXPECT_FALSE(sessions.loadSavedSession().has_value());

    const auto ok = run(service.login(" Me@Mail.example ", "pass1234"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(lastBodyKeys("/api/v1/passport/auth/login"), (QStringList{"email", "password", "device_id", "device_platform"}));
    const QJsonObject body = lastBody("/api/v1/passport/auth/login");
    EXPECT_EQ(body.value("email").toString(), "Me@Mail.example");
    EXPECT_EQ(body.value("device_platform").toString(), "windows");
    EXPECT_EQ(body.value("device_id").toString().size(), 64);
    const auto saved = sessions.loadSavedSession();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->token, "T1");
    EXPECT_EQ(saved->authData, "Bearer A");
}

TEST_F(AccountServiceTest, RegisterWithInviteLinkAndTrialClaim) {
    const QJsonObject reply{{"status", "success"}, {"data", QJsonObject{{"token", "T2"}, {"auth_data", "Bearer B"}}}};
    mock.script(QJsonObject{{"rules", QJsonArray{QJsonObject{{"path", "/api/v1/passport/auth/register"}, {"json", reply}}}}});
    // This saved trial session is what makes the registration below carry claim_ghost, with the
    // same credential in the body and in the authorization header.
    sessions.saveSession(foundation::AccountKind::trial, "Bearer ghost", std::nullopt, std::nullopt, "TG");
    const auto r = run(service.registerAccount(" New@Mail.example ", " 123456 ", "https://x.example/?invite=AbC123", "pass1234"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->email, std::optional<QString>("new@mail.example"));  // the reply had none: the typed one
    const QJsonObject body = lastBody("/api/v1/passport/auth/register");
    EXPECT_EQ(body.value("email").toString(), "new@mail.example");
    EXPECT_EQ(body.value("email_code").toString(), "123456");
    EXPECT_EQ(body.value("invite_code").toString(), "abc123");
    EXPECT_TRUE(body.value("claim_ghost").toBool());
    EXPECT_EQ(body.value("auth_data").toString(), "Bearer ghost");
    EXPECT_EQ(mock.requestsTo("/api/v1/passport/auth/register").back().value("headers").toObject().value("authorization").toString(),
              "Bearer ghost");
    // Now a regular account: no claim, and an invalid invite text sends no code.
    run(service.registerAccount("b@mail.example", "123456", "nope", "pass1234"));
    const QJsonObject second = lastBody("/api/v1/passport/auth/register");
    EXPECT_FALSE(second.contains("claim_ghost"));
    EXPECT_FALSE(second.contains("invite_code"));
    EXPECT_FALSE(mock.requestsTo("/api/v1/passport/auth/register").back().value("headers").toObject().contains("authorization"));
}

TEST_F(AccountServiceTest, UserInfoAndGuestConfigCache) {
    // Numbers may arrive as text: "100" up plus 50 down gives 150 used bytes, and "7" gives a
    // limit of 7. An expiry of 0 means no expiry date, a plan given as plain text yields no plan
    // name, and the absent exceeded flag reads as 0.
    const auto info = parseUserInfo(json::parse(R"({"email":"a@b.example","u":"100","d":50,"transfer_enable":1000,
        "expired_at":0,"plan":"basic","speed_limit":"7"})").as_object(), kServiceDomains);
    EXPECT_EQ(info.usedBytes, 150);
    EXPECT_EQ(info.totalBytes, 1000);
    EXPECT_FALSE(info.expiredAt.has_value());
    EXPECT_FALSE(info.planName.has_value());
    EXPECT_EQ(info.speedLimitExceeded, 0);
    EXPECT_EQ(info.speedLimit, 7);

    // Nothing has saved a session in this test, so the call ends in an error and error() may be
    // read directly.
    EXPECT_EQ(run(service.fetchUserInfo()).error().kind, AccountError::Kind::notLoggedIn);

    mock.script(QJsonObject{{"rules", QJsonArray{QJsonObject{
        {"path", "/api/v1/guest/comm/config"}, {"method", "GET"},
        {"json", QJsonObject{{"status", "success"}, {"data", QJsonObject{{"email_whitelist_suffix", "mail.example"},
                                                                          {"invite_trial_reward_hour", 36.9}}}}}}}}});
    const auto w = run(service.fetchEmailWhitelist());
    EXPECT_TRUE(w.enabled);
    const auto before = mock.requestsTo("/api/v1/guest/comm/config").size();
    run(service.fetchEmailWhitelist());  // within 300 s: no request
    EXPECT_EQ(mock.requestsTo("/api/v1/guest/comm/config").size(), before);
    // The scripted 36.9 comes back as 36: the fraction is dropped, not rounded.
    EXPECT_EQ(run(service.fetchInviteConfig()).rewardHours, 36);
    // Exactly 300000 ms, the 300 s limit itself, is already enough for the next fetch to go out
    // again.
    state.clock.advance(300000);
    run(service.fetchEmailWhitelist());
    EXPECT_GT(mock.requestsTo("/api/v1/guest/comm/config").size(), before);

    // The path form of a link works like the query form: ".../invite/QWE123" is kept as "qwe123".
    // Storing a code also locks it, and clearing it lifts the lock.
    service.storePendingInviteCode("https://x.example/invite/QWE123");
    EXPECT_EQ(service.readPendingInviteCode(), std::optional<QString>("qwe123"));
    EXPECT_TRUE(service.isPendingInviteCodeLocked());
    service.clearPendingInviteCode();
    EXPECT_FALSE(service.isPendingInviteCodeLocked());
}

}  // namespace
}  // namespace brenlow::account
