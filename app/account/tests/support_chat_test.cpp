/*
 * Drives the ticket service and the support chat controller against a scripted mock backend, with
 * timers and cache ages moved by hand through a test clock. A test scripts the server's accounts,
 * tickets and answer rules, stores a session if it needs one, runs requests until their tasks
 * finish, then compares the visible state with the requests the mock recorded. The base fixture
 * owns the backend and the log. The derived one adds a controller, which is opened only after the
 * script is set, because opening it already loads tickets.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include "account/feedback_service.hpp"
#include "account/support_chat_controller.hpp"
#include "account/ticket_service.hpp"
#include "foundation/secure_values.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::account {
namespace {

using foundation::LogService;
using foundation::Task;
using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;

const QString kFetch = QStringLiteral("/api/v1/user/ticket/fetch");

// The time is derived from the id (id 10 gives 1700000010), so ordering by id and ordering by time
// agree.
QJsonObject chatMessage(int id, bool me, const QString& text) {
    return QJsonObject{
        {"id", id}, {"ticket_id", 0}, {"is_me", me}, {"message", text}, {"created_at", 1700000000 + id}};
}

class SupportChatTest : public ::testing::Test {
  protected:
    // Declaration order matters for these members: the mock needs the directory in state, and env
    // needs the running mock's certificate and base address. Destruction runs in reverse, so the
    // environment is released before the mock goes away.
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    LogService log{state.clock, [](const QString&) {}, LogService::Settings{}};

    void SetUp() override {
        // The cache of bases is reset without an instance and so outlives a single service. Left
        // filled by an earlier test, it would spare the first probe and upset the probe counts.
        TicketService::resetBaseCache();
        installDiagnosticsUpload(log, state.prefs, *state.secrets, state.clock);
    }
    // Writes the session to the same store the services read. The value has to match the account
    // key and the ticket key in script(), or the mock would not find this user's tickets.
    void signIn() {
        foundation::SecureValues(state.prefs, *state.secrets).write("secure_auth_data", "Bearer A");
    }
    // Ticket 7 closed, ticket 8 open with two messages.
    QJsonObject script(QJsonArray rules = {}, QJsonArray tickets = defaultTickets()) {
        return QJsonObject{{"accounts", QJsonObject{{"Bearer A", QJsonObject{{"token", "t"}}}}},
                           {"support", QJsonObject{{"tickets", QJsonObject{{"Bearer A", tickets}}}}},
                           {"rules", rules}};
    }
    static QJsonArray defaultTickets() {
        return QJsonArray{
            QJsonObject{{"id", 7}, {"status", 1}, {"message", QJsonArray{chatMessage(1, true, "old")}}},
            QJsonObject{{"id", 8},
                        {"status", 0},
                        {"message", QJsonArray{chatMessage(10, true, "my question"),
                                               chatMessage(11, false, "an answer")}}},
        };
    }
    // Waits for the task to finish before asking for its result. The task is taken by value, so
    // callers holding a named one must move it in. A timeout is only an EXPECT failure, so the
    // code goes on to result() even then.
    template <class T>
    T await(Task<T> task) {
        EXPECT_TRUE(waitUntil([&] { return task.done(); }));
        if constexpr (!std::is_void_v<T>) return task.result();
    }
    // List and detail requests use the same path and differ only in the id query parameter, which
    // is what tells them apart here.
    int requestsTo(const QString& path, bool withId) {
        int n = 0;
        for (const auto& r : mock.requestsTo(path))
            if (r.value("query").toObject().contains("id") == withId) ++n;
        return n;
    }
    int probes() { return static_cast<int>(mock.requestsTo("/api/v1/guest/comm/config").size()); }
};

TEST_F(SupportChatTest, TicketRequestsNeedAStoredSession) {
    mock.script(script());
    TicketService service(state.prefs, *state.secrets, state.clock);
    const auto r = await(service.fetchTickets());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Session expired, please log in again");
    // Without a session the service stops before any traffic; not even a probe of the bases goes
    // out.
    EXPECT_TRUE(mock.requests().isEmpty());
}

TEST_F(SupportChatTest, WrapperAcceptsOkAndReportsRefusalsWithTheirStatus) {
    signIn();
    // The first rule is spent after one use, so the first fetch gets the list and later ones fall
    // through to the 401. The lower-case field check is avoided on purpose by sending "OK" as the
    // status, which must count as success.
    mock.script(script(
        {QJsonObject{{"path", kFetch},
                     {"times", 1},
                     {"json", QJsonObject{{"status", "OK"}, {"data", QJsonArray{QJsonObject{{"id", 3}}}}}}},
         QJsonObject{
             {"path", kFetch}, {"status", 401}, {"json", QJsonObject{{"message", "token expired"}}}}}));
    TicketService service(state.prefs, *state.secrets, state.clock);
    const auto listed = await(service.fetchTickets());
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    ASSERT_EQ(listed->size(), 1);
    EXPECT_EQ(listed->first().id, 3);
    const auto refused = await(service.fetchTickets());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "token expired (HTTP 401)");
    const auto headers = mock.requestsTo(kFetch).first().value("headers").toObject();

    // A service dropped while its request runs: the request finishes on its own.
    auto running = std::make_unique<TicketService>(state.prefs, *state.secrets, state.clock)->fetchTicket(3);
    // The service was a temporary and is already destroyed here. Only completion is checked, not
    // the outcome, since the 401 rule still answers this path.
    ASSERT_TRUE(waitUntil([&] { return running.done(); }));
    EXPECT_EQ(headers.value("authorization").toString(), "Bearer A");
    EXPECT_EQ(headers.value("accept").toString(), "application/json");
}

TEST_F(SupportChatTest, BasesAreProbedAgainAfterFortyFiveSecondsOrAFailure) {
    signIn();
    mock.script(script());
    TicketService service(state.prefs, *state.secrets, state.clock);
    ASSERT_TRUE(await(service.fetchTickets()).has_value());
    const int first = probes();
    EXPECT_GE(first, 1);
    // The steps add up to 2000 + 42999 = 44999 ms, one short of the limit, and the last advance of
    // 1 ms reaches 45000. The request made at 2 s must not extend the period, as the age counts
    // from the fill and not from the last use.
    state.clock.advance(2000);
    ASSERT_TRUE(await(service.fetchTicket(8)).has_value());
    EXPECT_EQ(probes(), first);
    // The cache holds for 45 s from its fill, whatever the constant says.
    state.clock.advance(42'999);
    ASSERT_TRUE(await(service.fetchTickets()).has_value());
    EXPECT_EQ(probes(), first) << "probed again 44.999 s after the fill";
    state.clock.advance(1);
    ASSERT_TRUE(await(service.fetchTickets()).has_value());
    EXPECT_GT(probes(), first);

    // A request that failed on every base empties the cache: the next one probes at once.
    mock.script(script({QJsonObject{{"path", kFetch}, {"times", 1}, {"status", 502}, {"body", "<html>"}}}));
    // Taken while the cache is freshly filled and with no further clock advance, so a higher count
    // later can only come from the failure.
    const int before = probes();
    const auto failed = await(service.fetchTickets());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Request failed, please check your network (HTTP 502)");
    ASSERT_TRUE(await(service.fetchTickets()).has_value());
    EXPECT_GT(probes(), before);
}

// Adds a controller on top of the backend fixture and counts its scroll requests. Tests call
// open() once per controller, then poll() for each interval they want to pass.
class ChatControllerTest : public SupportChatTest {
  protected:
    // The controller gets this through a callback, and the tests compare the sent device_info with
    // a summary built from the same value.
    DiagnosticSnapshot snapshot{
        "10.0.19045", foundation::AccountKind::account, "u42", std::nullopt, "HK 01", true, false, false};
    std::unique_ptr<SupportChatController> chat;
    int scrolls = 0;

    // The scroll signal is connected before start(), so the scroll of the first load is counted as
    // well. The load itself waits for the start delay, yet loading() has to be true from the
    // start.
    void open() {
        chat = std::make_unique<SupportChatController>(
            SupportChatDeps{state.prefs, *state.secrets, state.clock, log, [this] { return snapshot; },
                            foundation::AppLanguage{false}});
        QObject::connect(chat.get(), &SupportChatController::scrollToEndRequested, [this] { ++scrolls; });
        chat->start();
        EXPECT_TRUE(chat->loading());
        state.clock.advance(SupportChatController::kStartDelayMs);
        settle();
    }
    // Returns at once when no load is running, so it also serves after a poll that is expected to
    // do nothing.
    void settle() {
        EXPECT_TRUE(waitUntil([&] { return !chat->loadInFlight(); }));
    }
    // Advances exactly one interval, so a call stands for at most one timed refresh.
    void poll() {
        state.clock.advance(SupportChatController::kPollMs);
        settle();
    }
};

TEST_F(ChatControllerTest, ShowsTheFirstOpenTicketAndPollsOneDetailAtATime) {
    signIn();
    mock.script(script());
    open();
    ASSERT_TRUE(chat->ticket().has_value());
    EXPECT_EQ(chat->ticket()->id, 8);
    EXPECT_FALSE(chat->loading());
    // Opening takes two requests, the list and then the detail of ticket 8, but scrolls only once.
    EXPECT_EQ(scrolls, 1);
    EXPECT_EQ(requestsTo(kFetch, false), 1);
    EXPECT_EQ(requestsTo(kFetch, true), 1);
    for (int i = 0; i < 7; ++i)
        poll();
    // Six detail polls, then the list again and the detail of its open ticket.
    EXPECT_EQ(requestsTo(kFetch, false), 2);
    EXPECT_EQ(requestsTo(kFetch, true), 1 + 6 + 1);
    EXPECT_EQ(scrolls, 1);  // nothing new arrived

    // A new message from support scrolls; a failing silent refresh keeps the ticket on screen.
    QJsonArray tickets = defaultTickets();
    QJsonObject open = tickets[1].toObject();
    QJsonArray messages = open["message"].toArray();
    messages.append(chatMessage(12, false, "more"));
    open["message"] = messages;
    tickets[1] = open;
    mock.script(script({}, tickets));
    poll();
    EXPECT_EQ(chat->ticket()->messages.size(), 3);
    EXPECT_EQ(scrolls, 2);
    // This rule has no use limit, so every fetch now fails. The error stays hidden because a timed
    // refresh is silent, unlike the first load.
    mock.script(
        script({QJsonObject{{"path", kFetch}, {"status", 500}, {"json", QJsonObject{{"message", "down"}}}}},
               tickets));
    poll();
    ASSERT_TRUE(chat->ticket().has_value());
    EXPECT_FALSE(chat->errorText().has_value());
}

TEST_F(ChatControllerTest, ClosedTicketLeadsBackToTheListAndTheEmptyState) {
    signIn();
    mock.script(script());
    open();
    ASSERT_EQ(chat->ticket()->id, 8);
    QJsonArray tickets = defaultTickets();
    QJsonObject closed = tickets[1].toObject();
    closed["status"] = 1;
    tickets[1] = closed;
    mock.script(script({}, tickets));
    poll();
    EXPECT_FALSE(chat->ticket().has_value());
    EXPECT_FALSE(chat->errorText().has_value());
    // One list request came from opening and one from this poll: the detail shows ticket 8 closed,
    // so the same poll goes back to the list. The mock keeps its recorded requests when a new
    // script is set, so the count spans both.
    EXPECT_EQ(requestsTo(kFetch, false), 2);
}

TEST_F(ChatControllerTest, InTheBackgroundPollsWaitAndTheResumeRefreshes) {
    signIn();
    mock.script(script());
    open();
    // Later counts are relative to this one, because opening has already made its own requests.
    const int before = static_cast<int>(mock.requestsTo(kFetch).size());
    chat->setAppResumed(false);
    poll();
    poll();
    EXPECT_EQ(mock.requestsTo(kFetch).size(), before);
    // The clock is not moved here, so the single extra request comes from resuming and not from a
    // timer that fell due.
    chat->setAppResumed(true);
    settle();
    EXPECT_EQ(mock.requestsTo(kFetch).size(), before + 1);
}

TEST_F(ChatControllerTest, RepliesGoToTheOpenTicketAndBlankOnesNowhere) {
    signIn();
    mock.script(script());
    open();
    QSignalSpy cleared(chat.get(), &SupportChatController::replyCleared);
    // Blank input is refused locally: an error is shown, nothing is sent, and replyCleared stays
    // silent so that the input is not wiped.
    await(chat->sendReply("   "));
    EXPECT_EQ(chat->errorText().value_or(""), "Enter a reply");
    EXPECT_TRUE(mock.requestsTo("/api/v1/user/ticket/reply").isEmpty());
    EXPECT_EQ(cleared.count(), 0);

    await(chat->sendReply("  it still fails  "));
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_FALSE(chat->sending());
    EXPECT_FALSE(chat->errorText().has_value());
    const auto replies = mock.requestsTo("/api/v1/user/ticket/reply");
    ASSERT_EQ(replies.size(), 1);
    // Comparing the whole object also proves that the text was trimmed and that no further fields
    // are sent.
    EXPECT_EQ(QJsonDocument::fromJson(replies[0].value("body").toString().toUtf8()).object(),
              (QJsonObject{{"id", 8}, {"message", "it still fails"}}));
    // The two scripted messages plus the reply make three, since the conversation is loaded again
    // after sending.
    ASSERT_EQ(chat->ticket()->messages.size(), 3);
    EXPECT_EQ(chat->ticket()->messages.last().message, "it still fails");
    EXPECT_TRUE(chat->ticket()->messages.last().isMe);

    // A failed reply keeps the input and shows the reason.
    mock.script(script({QJsonObject{{"path", "/api/v1/user/ticket/reply"},
                                    {"status", 500},
                                    {"json", QJsonObject{{"message", "no way"}}}}}));
    await(chat->sendReply("again"));
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_EQ(chat->errorText().value_or(""), "no way (HTTP 500)");
}

TEST_F(ChatControllerTest, WithoutAnOpenTicketTheFirstMessageOpensOne) {
    signIn();
    // Only the closed ticket 7 is left, so there is nothing to reply to and sending has to create
    // a ticket.
    mock.script(script({}, QJsonArray{defaultTickets()[0]}));
    open();
    EXPECT_FALSE(chat->ticket().has_value());
    await(chat->sendReply(" help me "));
    const auto created = mock.requestsTo("/api/v1/user/ticket/create");
    ASSERT_EQ(created.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(created[0].value("body").toString().toUtf8()).object();
    // keys() returns sorted names, so this pins the exact set of fields: a first message carries
    // the device summary but no logs.
    EXPECT_EQ(body.keys(), (QStringList{"device_info", "message"}));
    EXPECT_EQ(body.value("message").toString(), "help me");
    EXPECT_EQ(body.value("device_info").toString(), buildDiagnosticSummary(snapshot));
    ASSERT_TRUE(chat->ticket().has_value());
    // The scripted ids are far lower, so an id above 1000 can only be the ticket the mock has just
    // created.
    EXPECT_GT(chat->ticket()->id, 1000);
    ASSERT_EQ(chat->ticket()->messages.size(), 1);
    EXPECT_EQ(chat->ticket()->messages[0].message, "help me");
}

// A poll still on its way when a newer load (or a newly opened ticket) lands is dropped: the
// conversation is the one of the latest load asked for.
TEST_F(ChatControllerTest, AnOlderLoadArrivingLastIsDropped) {
    const QJsonObject closedOnly{{"status", "success"},
                                 {"data", QJsonArray{QJsonObject{{"id", 7}, {"status", 1}}}}};
    const QJsonObject twoMessages{{"status", "success"}, {"data", defaultTickets()[1]}};
    struct Case {
        const char* name;
        QJsonArray tickets;
        QJsonObject staleAnswer;  // what the slow poll gets
        int messagesAfter;
    };
    // Each stale answer would visibly undo the newer state. The first would take the conversation
    // from 3 messages back to 2; the second lists only closed ticket 7 and would remove the new
    // ticket with its single message.
    const Case cases[] = {
        {"a reply's reload", defaultTickets(), twoMessages, 3},
        {"a newly opened ticket", QJsonArray{defaultTickets()[0]}, closedOnly, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn();
        mock.script(script({}, c.tickets));
        open();
        // Recorded requests pile up over both cases, so the wait below needs a starting point of
        // its own.
        const int before = static_cast<int>(mock.requestsTo(kFetch).size());
        mock.script(
            script({QJsonObject{{"path", kFetch}, {"times", 1}, {"delay_ms", 2500}, {"json", c.staleAnswer}}},
                   c.tickets));
        auto stale = chat->loadTickets({.scrollIfNew = true});  // what the poll runs
        // The slow request must reach the mock before the reply is sent. Otherwise the reply's own
        // reload could use up the one-time delayed rule and the two loads would swap roles.
        ASSERT_TRUE(waitUntil([&] { return mock.requestsTo(kFetch).size() > before; }));
        await(chat->sendReply("still broken"));
        // If the slow load had already finished, the checks after it would pass without testing
        // the order of arrival.
        ASSERT_FALSE(stale.done()) << "the loads did not overlap";
        ASSERT_TRUE(chat->ticket().has_value());
        ASSERT_EQ(chat->ticket()->messages.size(), c.messagesAfter);
        // Once the late answer has arrived, the conversation must be unchanged, no error shown,
        // and the load no longer counted as in flight.
        await(std::move(stale));
        ASSERT_TRUE(chat->ticket().has_value());
        EXPECT_EQ(chat->ticket()->messages.size(), c.messagesAfter);
        EXPECT_EQ(chat->ticket()->messages.last().message, "still broken");
        EXPECT_FALSE(chat->errorText().has_value());
        EXPECT_FALSE(chat->loadInFlight());
    }
}

TEST_F(ChatControllerTest, UploadSendsTheLogsAndReportsTheOutcome) {
    signIn();
    mock.script(script());
    // Logged before the upload so that the ticket's logs field can be searched for a known line.
    log.logWarn("Conn", "an attempt failed before the upload");
    open();
    await(chat->uploadLogs());
    EXPECT_EQ(chat->noticeText().value_or(""), "Logs uploaded");
    EXPECT_FALSE(chat->uploading());
    const auto created = mock.requestsTo("/api/v1/user/ticket/create");
    ASSERT_EQ(created.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(created[0].value("body").toString().toUtf8()).object();
    EXPECT_EQ(body.value("message").toString(), "User uploaded diagnostic logs for review.");
    EXPECT_EQ(body.value("device_info").toString(), buildDiagnosticSummary(snapshot));
    EXPECT_TRUE(body.value("logs").toString().contains("an attempt failed before the upload"));
    // The notice disappears by timer, so moving the clock by its full display time is enough to
    // clear it.
    state.clock.advance(SupportChatController::kNoticeMs);
    EXPECT_FALSE(chat->noticeText().has_value());

    // With the session gone the upload fails, and uploading() must still return to false, or the
    // controller would stay marked as busy.
    foundation::SecureValues(state.prefs, *state.secrets).remove("secure_auth_data");
    await(chat->uploadLogs());
    EXPECT_EQ(chat->errorText().value_or(""), "Session expired, please log in again");
    EXPECT_FALSE(chat->uploading());
}

// The first load is not silent: its failure ends the loading state and is shown, whereas a failed
// poll over an existing ticket shows nothing.
TEST_F(ChatControllerTest, WithoutSessionTheFirstLoadShowsWhy) {
    mock.script(script());
    open();
    EXPECT_FALSE(chat->loading());
    EXPECT_FALSE(chat->ticket().has_value());
    EXPECT_EQ(chat->errorText().value_or(""), "Session expired, please log in again");
}

}  // namespace
}  // namespace brenlow::account
