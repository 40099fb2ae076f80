/*
 * Checks how feedback tickets are built, sent and retried, and how their diagnostic text is made.
 * A submission reads the saved session, works through the ranked bases and posts the ticket; a
 * refusal leads to a compacted retry or to the next base, depending on its status. Tests that
 * expect a ticket must first write the session value to the secure store, because without it
 * nothing is sent. The last tests call the text builders directly with fixed log entries and need
 * no backend.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "testing/backend_env.hpp"
#include "account/feedback_service.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "foundation/secure_values.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;

class FeedbackServiceTest : public ::testing::Test {
  protected:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString(), {{"0", "0"}, {}}};
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()},
                          {"BRENLOW_API_BASES", (mock.httpsBase(0) + ',' + mock.httpsBase(1)).toUtf8()}}};
    // The log text comes from the service's replaceable diagnostics function. Tests that need an
    // exact log size set it; the others leave the default in place.
    FeedbackService service{state.prefs, *state.secrets, state.clock};

    // Waits for the callback and returns its result. If it does not arrive, the failure is
    // recorded and a default result is returned in its place.
    FeedbackResult submit(const FeedbackRequest& req) {
        std::optional<FeedbackResult> out;
        service.submitFeedback(req, [&](FeedbackResult r) { out = std::move(r); });
        EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
        return out.value_or(FeedbackResult{});
    }
    // Returns tickets for both bases in the order they arrived, so the port of each entry tells
    // which base was tried.
    QList<QJsonObject> tickets() { return mock.requestsTo("/api/v1/user/ticket/create"); }
    static QJsonObject body(const QJsonObject& request) {
        return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
    }
    // Base 1 fails its probes, so it ranks behind base 0; its tickets still work.
    QJsonObject script(QJsonArray rules = {}) {
        // Both paths must fail, because a probe that gets 503 tries the bare base next and would
        // find base 1 reachable there. The rules name these paths alone, so they do not touch the
        // ticket path.
        for (const char* path : {"/api/v1/guest/comm/config", "/"}) {
            rules.append(
                QJsonObject{{"port", mock.httpsPort(1)}, {"path", path}, {"status", 503}, {"body", ""}});
        }
        // The key "Bearer A" is the credential the mock accepts, and the tests store this same
        // text as the session.
        return QJsonObject{{"accounts", QJsonObject{{"Bearer A", QJsonObject{{"token", "t"}}}}},
                           {"rules", rules}};
    }
};

TEST_F(FeedbackServiceTest, WithoutSessionNothingIsSent) {
    const auto r = submit({"dev", "msg"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Session expired, please log in again");
    // No request at all, not even a probe: the session is checked before the bases are ranked.
    EXPECT_TRUE(mock.requests().isEmpty());
}

TEST_F(FeedbackServiceTest, RefusedFullLogIsRetriedCompactedOnTheSameBase) {
    QJsonObject s = script();
    // The 70000 characters below exceed this limit and are refused with 413, while the compacted
    // text fits under it.
    s["ticket"] = QJsonObject{{"max_logs_chars", 65000}};
    mock.script(s);
    // The blanks around the stored value are deliberate: the header check below expects "Bearer A"
    // without them.
    SecureValues(state.prefs, *state.secrets).write("secure_auth_data", " Bearer A ");
    service.diagnostics = [] { return QString(70000, 'x'); };
    const auto r = submit({"dev", "msg", "h1", {"h1", "", "h2", "h3", "h4", "h5"}, " node "});
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.base, mock.httpsBase(0));
    // A missing ticket id turns into 0 and fails this check.
    EXPECT_GT(r.ticketId.value_or(0), 1000);
    const auto sent = tickets();
    ASSERT_EQ(sent.size(), 2);
    const QJsonObject full = body(sent[0]);
    EXPECT_EQ(full.keys().size(), 6);
    // The host list is cleaned before sending: the empty entry and the repeated "h1" go, and at
    // most four remain, so "h5" is cut.
    EXPECT_EQ(full.value("current_node_hosts").toArray(), (QJsonArray{"h1", "h2", "h3", "h4"}));
    EXPECT_EQ(full.value("current_node_name").toString(), "node");
    EXPECT_EQ(sent[0].value("headers").toObject().value("authorization").toString(), "Bearer A");
    const QString compact = body(sent[1]).value("logs").toString();
    // The compacted log opens with the reason for the refusal and the original size, so a reader
    // of the ticket can see that text is missing and how much there was.
    EXPECT_TRUE(compact.contains(QString("full_log_rejected=true status=413 message=logs too large base=") +
                                 mock.httpsBase(0) + " original_chars=70000"))
        << compact.toStdString();
    EXPECT_EQ(sent[1].value("port").toInt(), mock.httpsPort(0));
    // The member order of the body is fixed.
    const QString raw = sent[0].value("body").toString();
    // Order is checked on the raw text, as a parsed QJsonObject sorts its keys. The closing quote
    // in the search text keeps "current_node_host" from matching inside "current_node_hosts".
    EXPECT_LT(raw.indexOf("\"message\""), raw.indexOf("\"device_info\""));
    EXPECT_LT(raw.indexOf("\"device_info\""), raw.indexOf("\"logs\""));
    EXPECT_LT(raw.indexOf("\"current_node_host\""), raw.indexOf("\"current_node_hosts\""));
}

// A full log refused as too large (413) or unprocessable (422) is sent again compacted on the
// same base; another refusal moves on to the next base with the full log.
TEST_F(FeedbackServiceTest, OnlyASizeRefusalIsRetriedCompacted) {
    // Keep the 400 row last. Its ticket is accepted by base 1, which locks that base, so a row
    // after it might not begin at base 0.
    struct Case {
        int status;
        bool compactedRetry;
    } cases[] = {{413, true}, {422, true}, {400, false}};
    SecureValues(state.prefs, *state.secrets).write("secure_auth_data", "Bearer A");
    service.diagnostics = [] { return QString(70000, 'x'); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // With "times" at 1 the rule refuses just the first ticket on base 0. A compacted retry on
        // that base then gets the mock's normal reply.
        mock.script(script({QJsonObject{{"path", "/api/v1/user/ticket/create"},
                                        {"port", mock.httpsPort(0)},
                                        {"times", 1},
                                        {"status", c.status},
                                        {"json", QJsonObject{{"message", "refused"}}}}}));
        // Taken for each case, so that the two tickets examined below belong to this case and not
        // to an earlier one.
        const int before = static_cast<int>(tickets().size());
        const auto r = submit({"dev", "msg"});
        EXPECT_TRUE(r.ok) << r.message.toStdString();
        const auto sent = tickets().mid(before);
        ASSERT_EQ(sent.size(), 2);
        const QString retried = body(sent[1]).value("logs").toString();
        EXPECT_EQ(sent[1].value("port").toInt(), c.compactedRetry ? mock.httpsPort(0) : mock.httpsPort(1));
        EXPECT_EQ(retried.contains(QString("full_log_rejected=true status=%1").arg(c.status)),
                  c.compactedRetry)
            << retried.left(300).toStdString();
        // A retry on the same base is shorter than the 70000 characters, while the next base gets
        // the log at full length.
        EXPECT_EQ(retried.size() < 70000, c.compactedRetry);
    }
}

TEST_F(FeedbackServiceTest, LogServiceUploadsItsRingAndNode) {
    mock.script(script());
    SecureValues(state.prefs, *state.secrets).write("secure_auth_data", "Bearer A");
    // A log of its own, apart from the process-wide instance, so its ring holds just what this
    // test writes.
    LogService log(
        state.clock, [](const QString&) {}, LogService::Settings{});
    // Connects submitDiagnostics of this log to the ticket upload, so it has to run before the
    // submission below.
    installDiagnosticsUpload(log, state.prefs, *state.secrets, state.clock);
    log.logWarn("Conn", "connect attempt one failed");
    // A wall clock set forward later keeps the line in the 2-hour window.
    state.clock.setWallMs(state.clock.wallMs() + 3 * 3600 * 1000);
    log.setDiagnosticNode("node.example", "HK ovra2", {"node.example", "alt.example"});
    std::optional<TicketOutcome> outcome;
    log.submitDiagnostics("dev", "please look", [&](TicketOutcome o) { outcome = o; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->ok) << outcome->message.value_or("").toStdString();
    const auto sent = tickets();
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject b = body(sent[0]);
    EXPECT_TRUE(b.value("logs").toString().contains("WRN [Conn] connect attempt one failed"));
    // The main host also appears in the list given above but is sent once.
    EXPECT_EQ(b.value("current_node_hosts").toArray(), (QJsonArray{"node.example", "alt.example"}));
    EXPECT_EQ(b.value("current_node_name").toString(), "HK ovra2");
}

TEST_F(FeedbackServiceTest, LogsDefaultToTheProcessRing) {
    mock.script(script());
    SecureValues(state.prefs, *state.secrets).write("secure_auth_data", "Bearer A");
    LogService::instance().logWarn("Sub", "refresh attempt failed for the ticket test");
    // This service keeps its default diagnostics function, which reads the ring of
    // LogService::instance(). That ring may hold lines from other tests, so the check looks for
    // one distinctive line and not for the whole text.
    FeedbackService plain{state.prefs, *state.secrets, state.clock};
    std::optional<FeedbackResult> out;
    plain.submitFeedback({"dev", "msg"}, [&](FeedbackResult r) { out = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return out.has_value(); }));
    EXPECT_TRUE(out->ok) << out->message.toStdString();
    const auto sent = tickets();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(body(sent[0]).value("logs").toString().contains(
        "WRN [Sub] refresh attempt failed for the ticket test"));
}

TEST_F(FeedbackServiceTest, FailedBaseIsFollowedByTheNextOneAndRepliesAreRead) {
    // The rule has no "times", so base 0 refuses each ticket. A 500 is not a size refusal, so the
    // submission goes on to base 1.
    mock.script(script({QJsonObject{{"port", mock.httpsPort(0)},
                                    {"path", "/api/v1/user/ticket/create"},
                                    {"status", 500},
                                    {"json", QJsonObject{{"message", "boom"}}}}}));
    SecureValues(state.prefs, *state.secrets).write("secure_auth_data", "Bearer A");
    // The final false leaves the logs out. With the host, host list and name empty as well, the
    // body shrinks to the two members checked below.
    auto r = submit({"dev", "msg", {}, {}, {}, false});
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.base, mock.httpsBase(1));
    const auto sent = tickets();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(body(sent[1]).keys(), (QStringList{"device_info", "message"}));
    // The base that took the ticket becomes the locked one, even though it failed its probes.
    EXPECT_EQ(state.prefs.getString("panel_locked_base_v1"), mock.httpsBase(1));

    // HTTP 200 is not enough for success: a status of "fail" in the reply makes the result a
    // failure. The message is trimmed from "  nope " to "nope", and the code 200 is still
    // reported.
    mock.script(script({QJsonObject{{"path", "/api/v1/user/ticket/create"},
                                    {"json", QJsonObject{{"status", "fail"}, {"message", "  nope "}}}}}));
    r = submit({"dev", "msg"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "nope");
    EXPECT_EQ(r.statusCode, 200);
}

// Stamped alike on both clocks unless `monotonic` says otherwise.
LogEntry entry(const QDateTime& t, LogLevel level, const QString& tag, const QString& message, int repeat = 1,
               std::optional<QDateTime> monotonic = std::nullopt) {
    // The monotonic stamp uses the same millisecond scale as the time the tests pass to
    // buildDiagnosticText, so the age of an entry is the plain difference of the two.
    return LogEntry{t, level, tag, message, {}, repeat, monotonic.value_or(t).toMSecsSinceEpoch()};
}

TEST(FeedbackText, DiagnosticWindowErrorsAndBudget) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    // An empty ring still produces the summary line, with its counts at 0.
    EXPECT_TRUE(buildDiagnosticText({}, now.toMSecsSinceEpoch())
                    .contains("client_entries=0 client_chars=0 platform_chars=0"));

    // The ring gets 33 entries: one old, one from before the clock change, 30 errors and one
    // warning. Just the old one lies outside the two hours on the monotonic scale, which gives the
    // 32/33 below.
    std::vector<LogEntry> ring;
    ring.push_back(entry(now.addSecs(-3 * 3600), LogLevel::info, "App", "old"));
    // The wall clock was set 3 h forward after this line: still a minute old.
    ring.push_back(
        entry(now.addSecs(-3 * 3600), LogLevel::info, "App", "before the clock moved", 1, now.addSecs(-60)));
    for (int i = 0; i < 30; ++i)
        ring.push_back(entry(now.addSecs(-60 + i), LogLevel::error, "Conn", QString("e%1").arg(i)));
    ring.push_back(entry(now, LogLevel::warn, "Sub", "last", 3));
    const QString text = buildDiagnosticText(ring, now.toMSecsSinceEpoch());
    EXPECT_TRUE(text.contains("Showing last 2h client logs (32/33 entries).\n"));
    // Cuts out the part between the two headings, because the same errors appear again in the full
    // log that follows.
    const QString errors = text.section("RECENT CLIENT ERRORS", 1).section("CLIENT LOGS", 0, 0);
    // The error section keeps the newest 20 of the 30 errors, e10 to e29. The bracket and the line
    // break in the search text make the match exact, so "e1" could not match "e10".
    EXPECT_FALSE(errors.contains("] e9\n"));
    EXPECT_TRUE(errors.contains("] e10\n") && errors.contains("] e29\n"));
    // The newest entry ends the text without a line break, and its repeat count of 3 is written as
    // a suffix.
    EXPECT_TRUE(text.endsWith("WRN [Sub] last (×3)"));
    // e0 is too old for the error section but still belongs to the two-hour log.
    EXPECT_TRUE(text.contains("ERR [Conn] e0\n"));
    EXPECT_FALSE(text.contains("] old"));
    EXPECT_TRUE(text.contains("INF [App] before the clock moved\n"));

    // One line beyond the budget: it and everything older are counted, not written.
    const std::vector<LogEntry> big{entry(now, LogLevel::info, "App", "first"),
                                    entry(now, LogLevel::info, "App", QString(180000, 'y')),
                                    entry(now, LogLevel::info, "App", "tail")};
    // Entries are taken from the newest backwards. "tail" fits, the 180000-character line does
    // not, and the walk stops there, so the short "first" is dropped too and the count is 2.
    const QString cut = buildDiagnosticText(big, now.toMSecsSinceEpoch());
    EXPECT_TRUE(cut.startsWith("... (2 earlier entries truncated) ...\n"));
    EXPECT_TRUE(cut.endsWith("[App] tail"));
}

TEST(FeedbackText, FallbackTailTicketIdAndFailureMessages) {
    // The line break and blanks in the message must collapse to one space, so that the status line
    // stays a single line: "too big".
    FeedbackResult failed{false, "too\n  big", 422, "https://b", std::nullopt};
    // The size is taken before trimming: 70000 plus "END" plus two blanks is 70005.
    const QString text = fallbackLogs(failed, QString(70000, 'z') + "END  ");
    EXPECT_TRUE(text.contains(
        "full_log_rejected=true status=422 message=too big base=https://b original_chars=70005\n"));
    EXPECT_TRUE(text.contains("... (local diagnostics truncated) ...\n"));
    EXPECT_TRUE(text.endsWith("END"));
    // The tail is cut after trimming, so the 60000 characters are 59997 times "z" and then "END".
    EXPECT_EQ(text.section("truncated) ...\n", 1).size(), 60000);

    // The id inside "data" wins over the outer one, and digits given as text are accepted, so the
    // result is 77 and not 5. An empty "data" falls back to the outer id, and text that is no
    // number gives nullopt.
    EXPECT_EQ(readTicketId(QJsonObject{{"data", QJsonObject{{"ticketId", "77"}}}, {"ticket_id", 5}}), 77);
    EXPECT_EQ(readTicketId(QJsonObject{{"data", QJsonObject{}}, {"ticket_id", 5}}), 5);
    EXPECT_EQ(readTicketId(QJsonObject{{"ticket_id", "x"}}), std::nullopt);

    // The user's message is chosen by the kind of error named in the text, and the detail after
    // the colon is not shown to the user.
    EXPECT_EQ(uploadFailureMessage("TimeoutException: late"), "Request timed out. Please try again later");
    EXPECT_EQ(uploadFailureMessage("HandshakeException: bad"),
              "Server certificate verification failed. Check system time and root certificates");
    EXPECT_EQ(uploadFailureMessage("SocketException: refused"), "Submit failed. Please try again later");
    EXPECT_EQ(uploadFailureMessage("HttpException: other"),
              "Network connection failed. Please try again later");
}

}  // namespace
}  // namespace brenlow::account
