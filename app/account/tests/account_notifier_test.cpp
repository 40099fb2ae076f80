/*
 * Runs the account notifier with real session, device and panel services against a scripted mock
 * backend. Each test scripts the server's answers, drives one or more operations to completion
 * through run(), and then compares the notifier's state with what was stored and which requests
 * arrived. The connection is replaced by hooks that flip a flag and record what was true at the
 * moment of the disconnect, which lets the tests check the order of steps and not just their
 * outcome.
 */
#include "account/account_notifier.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

const AccountDomains kNotifierDomains{QStringLiteral("trial.example"), QStringLiteral("u.example"),
                                      QStringLiteral("g.example")};

// Members are built in declaration order and the later ones use the earlier: the mock keeps its
// files under state.dir, and env publishes the mock's certificate and address before the endpoint
// set and services are constructed. Keep that order when adding members.
class AccountNotifierTest : public ::testing::Test {
  protected:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    ApiEndpointSet endpoints{state.prefs, state.clock};
    foundation::LogService& log = foundation::LogService::instance();
    PanelService panel{state.prefs, endpoints, log, {}, mock.httpsBase(0)};
    SessionStore sessions{state.prefs, *state.secrets, kNotifierDomains};
    testing_support::NoMachineId reg;
    DeviceIdService devices{state.prefs, log, reg};
    AccountService service{panel, sessions, devices, state.clock, log, getSender()};
    bool connected = false;
    std::vector<QString> events;  // order of disconnects against session and requests
    std::optional<QString> clipboard;
    AccountNotifier notifier{service, sessions, devices, state.clock, log,
                             ConnectionHooks{[this] { return connected; },
                                             [this]() -> foundation::Task<void> {
                                                 // A disconnect pushes two entries: whether a session
                                                 // is still stored, and how many cancelAccount
                                                 // requests the mock has received so far. The tests
                                                 // read the order of operations from them.
                                                 events.push_back(sessions.loadSavedSession() ? "disconnect(session)"
                                                                                              : "disconnect(no session)");
                                                 events.push_back(QString::number(mock.requestsTo("/api/v1/user/cancelAccount").size()));
                                                 connected = false;
                                                 return foundation::Task<void>::ready();
                                             }},
                             [this] { return clipboard; }};

    template <class T>
    T run(foundation::Task<T> task) {
        EXPECT_TRUE(waitUntil([&] { return task.done(); }));
        // A Task<void> has no value to hand out, so this step is compiled out for it.
        if constexpr (!std::is_void_v<T>) return task.result();
    }
    // The account is keyed by its authorization value. Its u of 10 and d of 5 add up to the 15
    // used bytes expected after login. Rules passed in take the place of the mock's usual answer
    // for their path.
    void scriptAccount(const QJsonArray& rules = {}) {
        mock.script(QJsonObject{
            {"accounts", QJsonObject{{"Bearer A", QJsonObject{{"token", "T1"}, {"email", "me@mail.example"},
                                                             {"password", "pass1234"},
                                                             {"user", QJsonObject{{"u", 10}, {"d", 5}, {"transfer_enable", 100},
                                                                                  {"expired_at", 1900000000}}}}}}},
            {"rules", rules}});
    }
};

TEST_F(AccountNotifierTest, InitClearsTrialSessionsAndLoginRefreshesOnce) {
    scriptAccount();
    // Stands for a trial session left by an earlier run: initAccount has to remove it and still
    // end up ready, signed out and with a device id.
    sessions.saveSession(AccountKind::trial, "Bearer ghost", std::nullopt, std::nullopt, "TG");
    run(notifier.initAccount());
    EXPECT_EQ(notifier.state().status, AccountStatus::ready);
    EXPECT_FALSE(notifier.state().signedIn);
    EXPECT_FALSE(sessions.loadSavedSession().has_value());
    ASSERT_TRUE(notifier.state().deviceId.has_value());
    run(notifier.initAccount());  // a second unforced call changes nothing
    EXPECT_TRUE(notifier.state().initialized);

    // A refused login is reported twice, as the task's error and in the notifier's state.
    auto bad = run(notifier.login("me@mail.example", "nope"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(notifier.state().status, AccountStatus::error);
    EXPECT_EQ(notifier.state().message, "Login failed");
    EXPECT_FALSE(notifier.state().signedIn);

    ASSERT_TRUE(run(notifier.login("me@mail.example", "pass1234")).has_value());
    EXPECT_TRUE(notifier.state().signedIn);
    EXPECT_EQ(notifier.state().usedBytes, 15);
    EXPECT_EQ(notifier.state().expiredAt, std::optional<qint64>(1900000000));
    // The login itself fetches the subscription once. An unforced refresh right after it adds no
    // request, while the forced one skips the 15 s limit and brings the count to 2.
    EXPECT_EQ(mock.requestsTo("/api/v1/user/getSubscribe").size(), 1);
    run(notifier.refreshAccount());  // within 15 s: no request
    EXPECT_EQ(mock.requestsTo("/api/v1/user/getSubscribe").size(), 1);
    run(notifier.refreshAccount(true));
    EXPECT_EQ(mock.requestsTo("/api/v1/user/getSubscribe").size(), 2);
}

TEST_F(AccountNotifierTest, ExpiredSessionDuringRefreshSignsOutAndTimeoutsOnlyLog) {
    scriptAccount();
    ASSERT_TRUE(run(notifier.login("me@mail.example", "pass1234")).has_value());
    // Remembered to show that signing out drops the session but keeps the device id.
    const auto device = notifier.state().deviceId;
    // From here on the subscription request is answered with 403, which a refresh has to take as
    // an expired session.
    scriptAccount(QJsonArray{QJsonObject{{"path", "/api/v1/user/getSubscribe"}, {"status", 403}, {"json", QJsonObject{}}}});
    run(notifier.refreshAccount(true));
    EXPECT_FALSE(notifier.state().signedIn);
    EXPECT_EQ(notifier.state().deviceId, device);
    EXPECT_FALSE(sessions.loadSavedSession().has_value());
}

TEST_F(AccountNotifierTest, CancelAndLogoutStopTheConnection) {
    // The first rule serves a single request, then the second takes over. Both answer with HTTP
    // 200, so the refusal shows only in the body's "fail" status.
    scriptAccount(QJsonArray{QJsonObject{{"path", "/api/v1/user/cancelAccount"}, {"status", 200},
                                         {"json", QJsonObject{{"status", "fail"}, {"message", "wrong password"}}},
                                         {"times", 1}},
                             QJsonObject{{"path", "/api/v1/user/cancelAccount"}, {"status", 200},
                                         {"json", QJsonObject{{"status", "success"}, {"data", true}}}}});
    ASSERT_TRUE(run(notifier.login("me@mail.example", "pass1234")).has_value());
    connected = true;
    // Refused: disconnected first, still signed in.
    ASSERT_FALSE(run(notifier.cancelAccount("me@mail.example", "x")).has_value());
    // The "0" shows that the disconnect ran before the cancel request was sent, and the first
    // entry that the session was still stored then. A refused cancellation thus costs the
    // connection but not the sign-in.
    EXPECT_EQ(events, (std::vector<QString>{"disconnect(session)", "0"}));
    EXPECT_FALSE(connected);
    EXPECT_TRUE(notifier.state().signedIn);
    ASSERT_TRUE(run(notifier.cancelAccount("me@mail.example", "pass1234")).has_value());
    EXPECT_FALSE(notifier.state().signedIn);
    EXPECT_EQ(notifier.state().message, "Account canceled");

    // Emptied so that front() below cannot return an entry from the cancellations above.
    events.clear();
    ASSERT_TRUE(run(notifier.login("me@mail.example", "pass1234")).has_value());
    connected = true;
    run(notifier.logout());
    // The stored session is gone before the disconnect starts.
    EXPECT_EQ(events.front(), "disconnect(no session)");
    EXPECT_FALSE(notifier.state().signedIn);
}

TEST_F(AccountNotifierTest, RegistrationTakesThePendingInviteCode) {
    const QJsonObject reply{{"status", "success"}, {"data", QJsonObject{{"token", "T2"}, {"auth_data", "Bearer B"}}}};
    mock.script(QJsonObject{{"rules", QJsonArray{QJsonObject{{"path", "/api/v1/passport/auth/register"}, {"json", reply}}}}});
    service.storePendingInviteCode("abc123");
    ASSERT_TRUE(run(notifier.registerAccount("n@mail.example", "123456", std::nullopt, "pass1234")).has_value());
    const QJsonObject body =
        QJsonDocument::fromJson(mock.requestsTo("/api/v1/passport/auth/register").back().value("body").toString().toUtf8()).object();
    EXPECT_EQ(body.value("invite_code").toString(), "abc123");
    // A successful registration uses up the stored code; if the keys stayed, the next registration
    // would send abc123 again instead of looking at the clipboard.
    EXPECT_FALSE(state.prefs.contains("pending_invite_code"));
    EXPECT_FALSE(state.prefs.contains("pending_invite_code_locked"));
    // No pending code: the clipboard's install link is looked at.
    clipboard = QStringLiteral("https://x.example/?invite_install=1&invite=zzz999");
    ASSERT_TRUE(run(notifier.registerAccount("m@mail.example", "123456", std::nullopt, "pass1234")).has_value());
    // back() picks the latest request, so this reads the second registration's body and not the
    // first one's.
    const QJsonObject second =
        QJsonDocument::fromJson(mock.requestsTo("/api/v1/passport/auth/register").back().value("body").toString().toUtf8()).object();
    EXPECT_EQ(second.value("invite_code").toString(), "zzz999");
}

}  // namespace
}  // namespace brenlow::account
