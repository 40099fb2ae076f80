/*
 * Runs the real page and controller against a scripted mock backend, with a clock the tests move
 * by hand. The fixture supplies sign-in, ticket scripts, page opening and typing; the tests then
 * press the page's buttons and wait for the controller's state before they read the widgets.
 * Delays of the controller pass by advancing the clock, while layout, animation and network
 * replies take real time and need waits. A script has to be set before the request that should see
 * it.
 */
#include "shell/screens/support/support_chat_page.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "account/feedback_service.hpp"
#include "account/ticket_service.hpp"
#include "foundation/secure_values.hpp"
#include "screenshot.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/screens/support/chat_bubble.hpp"
#include "test_host.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens {
namespace {

using brenlow::testing::BackendState;
using brenlow::testing::MockBackend;
using brenlow::testing::ScopedBackendEnv;
using brenlow::testing::waitUntil;
using foundation::AppLanguage;

// Each id adds 60 seconds to the time, so message 2 is one minute after message 1.
QJsonObject message(int id, bool me, const QString& text) {
    return QJsonObject{{"id", id}, {"is_me", me}, {"message", text}, {"created_at", 1709600820 + id * 60}};
}

// A marker line followed by a line of JSON. The bubble does not show it as it stands: these two
// lines come out as four in the test below.
const QString kAutoTicket = QStringLiteral(
    "[auto-ticket] Core startup failed, submitting diagnostics immediately\n"
    "{\"phase\":\"start_core_failed\",\"startTag\":\"HK 01\",\"detail\":\"core exited early (code 1)\"}");

class SupportChatPageTest : public ::testing::Test {
  protected:
    // The order of the members matters. The mock keeps its files in the state's directory and the
    // environment takes its certificate and address from the mock, so each is built after what it
    // uses and destroyed before it.
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    foundation::LogService log{state.clock, [](const QString&) {}, foundation::LogService::Settings{}};
    TestHost host{state.clock};
    SupportChatPage* page = nullptr;
    int backs = 0;

    void SetUp() override {
        // The cache is reached through a static call and so is not tied to a fixture; without the
        // reset a base kept from another test could point to a mock that is gone.
        account::TicketService::resetBaseCache();
        account::installDiagnosticsUpload(log, state.prefs, *state.secrets, state.clock);
        new QVBoxLayout(&host);
        host.layout()->setContentsMargins(0, 0, 0, 0);
    }
    void TearDown() override {
        // The page goes first, since its controller was given references to the fixture's state
        // and log. Requests still open are then given the chance to finish before the mock is
        // destroyed.
        delete page;
        EXPECT_TRUE(brenlow::testing::settleApiRequests());
    }
    void signIn() {
        // The same value is the account key in the script that tickets() builds; with another one
        // the mock would not find the tickets.
        foundation::SecureValues(state.prefs, *state.secrets).write("secure_auth_data", "Bearer A");
    }
    void tickets(QJsonArray list, QJsonArray rules = {}) {
        mock.script(QJsonObject{{"accounts", QJsonObject{{"Bearer A", QJsonObject{{"token", "t"}}}}},
                                {"support", QJsonObject{{"tickets", QJsonObject{{"Bearer A", list}}}}},
                                {"rules", rules}});
    }
    static QJsonArray conversation(AppLanguage lang) {
        return {QJsonObject{
            {"id", 8},
            {"status", 0},
            {"message",
             QJsonArray{
                 message(1, false, kAutoTicket),
                 message(
                     2, true,
                     lang.pick(
                         "连接香港节点后网页打不开，能帮忙看看吗？",
                         "Pages do not load after I connect to the Hong Kong node. Could you take a look?")),
                 message(3, false,
                         lang.pick(
                             "收到，我们正在检查该节点，请稍候。",
                             "Thanks, we are checking that node now. We will get back to you shortly."))}}}};
    }
    // Replaces the page, so a test can open it once per language. With load false it returns
    // before the start delay has passed, which leaves the spinner up.
    void open(AppLanguage lang, bool load = true) {
        delete page;
        page = new SupportChatPage(
            {account::SupportChatDeps{state.prefs, *state.secrets, state.clock, log,
                                      [] {
                                          return account::DiagnosticSnapshot{
                                              "10.0.19045", foundation::AccountKind::account,
                                              "u42",        std::nullopt,
                                              "HK 01",      true,
                                              false,        false};
                                      },
                                      lang},
             [this] { ++backs; }},
            &host);
        host.layout()->addWidget(page);
        host.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->isVisible(); }));
        QTest::qWait(10);
        if (!load) return;
        // The first load waits for this delay on the test clock, so real waiting alone would not
        // start it.
        state.clock.advance(account::SupportChatController::kStartDelayMs);
        ASSERT_TRUE(waitUntil([&] { return !page->controller().loadInFlight(); }));
        QTest::qWait(30);
    }
    void shot(const QString& name, AppLanguage lang) {
        // The scroll runs 220 ms, so 300 leaves it time to end.
        QTest::qWait(300);  // past the scroll animation
        shell::testing::saveScreenshot(
            host, QStringLiteral("support/support-%1-%2").arg(name, lang.chinese ? "zh" : "en"));
    }
    void type(const QString& text) {
        auto* edit = static_cast<QPlainTextEdit*>(page->replyField()->editor());
        // The field may still hold text from an earlier step, and insertPlainText would add to it.
        edit->clear();
        edit->setFocus();
        edit->insertPlainText(text);
    }
};

TEST_F(SupportChatPageTest, EveryStateInBothLanguages) {
    signIn();
    for (const AppLanguage lang : {kEn, kZh}) {
        tickets(conversation(lang));
        // Stops before the load so that the loading state can be checked; the clock is advanced
        // further down.
        open(lang, false);
        EXPECT_TRUE(page->spinnerShown());
        EXPECT_EQ(page->uploadButton()->toolTip(), lang.pick("上传日志", "Upload Logs"));
        EXPECT_EQ(page->sendButton()->toolTip(), lang.pick("发送回复", "Send Reply"));
        shot("loading", lang);
        state.clock.advance(account::SupportChatController::kStartDelayMs);
        ASSERT_TRUE(waitUntil([&] { return !page->controller().loadInFlight(); }));
        EXPECT_FALSE(page->spinnerShown());
        const auto bubbles = page->bubbles();
        ASSERT_EQ(bubbles.size(), 3);
        EXPECT_TRUE(bubbles[0]->autoTicket());
        EXPECT_EQ(bubbles[0]->shownText().split('\n').size(), 4);
        EXPECT_TRUE(bubbles[1]->mine());
        EXPECT_FALSE(bubbles[2]->mine());
        EXPECT_EQ(bubbles[1]->timeText().size(), 16);
        shot("conversation", lang);
        EXPECT_LE(bubbles[1]->width(), ChatBubble::kMaxWidth);
        EXPECT_GT(bubbles[1]->x(), bubbles[2]->x());  // the user's at the right

        type(lang.pick("网页还是打不开", "Still not loading"));
        shot("typing", lang);
        page->sendButton()->click();
        // Checked right after the click, with no wait, so the busy state has to be set within the
        // click itself.
        EXPECT_TRUE(page->sendButton()->busy());
        ASSERT_TRUE(waitUntil([&] { return !page->controller().sending(); }));
        EXPECT_EQ(page->replyField()->text(), "");
        // The three scripted messages plus the reply, which the mock has added to the
        // conversation.
        ASSERT_EQ(page->bubbles().size(), 4);
        EXPECT_TRUE(page->bubbles().last()->mine());
        QTest::qWait(300);
        EXPECT_EQ(page->messageList()->verticalScrollBar()->value(),
                  page->messageList()->verticalScrollBar()->maximum());

        page->uploadButton()->click();
        EXPECT_TRUE(page->uploadButton()->busy());
        EXPECT_FALSE(page->uploadButton()->isEnabled());
        ASSERT_TRUE(waitUntil([&] { return !page->controller().uploading(); }));
        EXPECT_EQ(page->noticeShown(), lang.pick("日志已上传", "Logs uploaded"));
        shot("uploaded", lang);
        // The notice goes away by the test clock, so no real waiting is needed here.
        state.clock.advance(account::SupportChatController::kNoticeMs);
        EXPECT_EQ(page->noticeShown(), "");

        // The field was cleared by the reply above, so this click sends nothing and gives an error
        // instead.
        page->sendButton()->click();  // empty input
        EXPECT_EQ(page->errorShown(), lang.pick("请输入回复内容", "Enter a reply"));
        shot("enter-reply", lang);

        // No open ticket: the empty state with the reply bar.
        tickets({QJsonObject{{"id", 7}, {"status", 1}}});
        open(lang);
        EXPECT_TRUE(page->emptyStateShown());
        EXPECT_TRUE(page->replyField()->isVisible());
        shot("empty", lang);
    }
    page->backButton()->click();
    EXPECT_EQ(backs, 1);
}

// A poll still on its way while a reply reloads the conversation: the list shows the newest
// conversation once, also at the moment it was rebuilt, and the poll's older answer is dropped.
TEST_F(SupportChatPageTest, AReplyBesideASlowPollShowsTheConversationOnce) {
    signIn();
    tickets(conversation(kEn));
    open(kEn);
    ASSERT_EQ(page->bubbles().size(), 3);
    QList<qsizetype> shown;
    // The page connected to this signal in its constructor, and slots run in the order they were
    // connected, so each count is taken after the page has rebuilt its list.
    QObject::connect(&page->controller(), &account::SupportChatController::changed, page,
                     [&] { shown << page->bubbles().size(); });
    const QString fetch = QStringLiteral("/api/v1/user/ticket/fetch");
    // The ticket as it was before the reply, with three messages.
    const QJsonObject stale{{"status", "success"}, {"data", conversation(kEn)[0]}};
    // The rule applies once: the next fetch gets the old answer after 2500 ms, and the fetch that
    // follows the reply is answered from the script without that delay.
    tickets(conversation(kEn),
            {QJsonObject{{"path", fetch}, {"times", 1}, {"delay_ms", 2500}, {"json", stale}}});
    const auto before = mock.requestsTo(fetch).size();
    auto poll = page->controller().loadTickets({.scrollIfNew = true});  // what the poll runs
    // The poll has to reach the mock before the reply is sent; otherwise the reply's own reload
    // could use up the delayed rule.
    ASSERT_TRUE(waitUntil([&] { return mock.requestsTo(fetch).size() > before; }));

    type("Still not loading");
    page->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !page->controller().sending(); }));
    // If the poll were already done, the test would pass without having checked the overlap.
    ASSERT_FALSE(poll.done()) << "the loads did not overlap";
    ASSERT_TRUE(waitUntil([&] { return poll.done(); }));
    // Still four after the late answer, which held three; had it been taken over, the reply would
    // be missing here.
    const auto bubbles = page->bubbles();
    ASSERT_EQ(bubbles.size(), 4);
    EXPECT_TRUE(bubbles.last()->mine());
    EXPECT_EQ(bubbles.last()->shownText(), "Still not loading");
    // Old bubbles left beside new ones would show up as 3 + 4 = 7.
    for (const qsizetype n : shown)
        EXPECT_TRUE(n == 3 || n == 4) << n << " bubbles shown";
}

TEST_F(SupportChatPageTest, WithoutSessionTheReasonAndTheEmptyStateShow) {
    for (const AppLanguage lang : {kEn, kZh}) {
        // The mock does have a conversation, so the empty state comes from the missing sign-in and
        // not from missing tickets.
        tickets(conversation(lang));
        open(lang);
        // The request's failure is worded in the system's language.
        EXPECT_EQ(page->errorShown(),
                  AppLanguage::system().pick("未登录或登录已过期", "Session expired, please log in again"));
        EXPECT_TRUE(page->emptyStateShown());
        shot("signed-out", lang);
    }
}

TEST_F(SupportChatPageTest, TheFirstMessageOpensATicket) {
    signIn();
    tickets({});
    open(kEn);
    ASSERT_TRUE(page->emptyStateShown());
    type("  Hello support  ");
    page->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !page->controller().sending(); }));
    ASSERT_EQ(page->bubbles().size(), 1);
    // The spaces around the typed text are gone in the message that comes back.
    EXPECT_EQ(page->bubbles()[0]->shownText(), "Hello support");
    EXPECT_FALSE(page->emptyStateShown());
    // With no open ticket the reply goes to the create request, and one click makes exactly one.
    EXPECT_EQ(mock.requestsTo("/api/v1/user/ticket/create").size(), 1);
}

}  // namespace
}  // namespace brenlow::shell::screens
