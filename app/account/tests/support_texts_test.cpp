/*
 * Checks the texts and records behind the support chat: the device summary, the display form of
 * automatic tickets, the translation of server texts and the reading of ticket JSON. Most tests
 * feed plain values to free functions and compare the result, with no backend. The one piece of
 * shared state is the display cache for automatic tickets, which persists between tests in the
 * same process, so the cache test must cope with whatever is in it.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "account/support_texts.hpp"
#include "account/ticket_records.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::account {
namespace {

using foundation::AccountKind;
using foundation::AppLanguage;
const AppLanguage kEnglish{false};
const AppLanguage kChinese{true};

TEST(DiagnosticSummary, ReportsAccountNodeAndModes) {
    struct Case {
        DiagnosticSnapshot snapshot;
        QString third;
        QString fourth;
    };
    // The last three flags are connected, global and tun, so false, false, true reads
    // "disconnected, rule, tun". An empty user id counts as missing and falls back to the mail
    // address, then to "unknown"; an empty node name becomes "none".
    const Case cases[] = {
        {{"10.0.19045", AccountKind::trial, std::nullopt, std::nullopt, "", false, false, false},
         "👤 trial / unknown",
         "🌐 none (disconnected, rule, proxy)"},
        {{"10.0.19045", AccountKind::account, "u123", "me@mail.example", "HK 01", true, true, true},
         "👤 account / u123",
         "🌐 HK 01 (connected, global, tun)"},
        {{"10.0.19045", AccountKind::account, "", "me@mail.example", "JP", false, false, true},
         "👤 account / me@mail.example",
         "🌐 JP (disconnected, rule, tun)"},
    };
    for (const auto& c : cases) {
        const QStringList lines = buildDiagnosticSummary(c.snapshot).split('\n');
        ASSERT_EQ(lines.size(), 4);
        EXPECT_EQ(lines[0], "📱 Windows 10.0.19045");
        EXPECT_EQ(lines[1], "📦 Brenlow 1.1.1.15");
        EXPECT_EQ(lines[2], c.third);
        EXPECT_EQ(lines[3], c.fourth);
    }
}

// The message is a headline followed by one JSON object on the next line. The placeholders take
// the node name and the error detail.
const QString kStartupTicket = QStringLiteral(
    "[auto-ticket] Core startup failed, submitting diagnostics immediately\n"
    "{\"phase\":\"start_core_failed\",\"startTag\":\"%1\",\"detail\":\"%2\",\"iosVersion\":\"\"}");

TEST(AutoTicketText, RendersHeadlinePhaseNodeAndDetail) {
    struct Case {
        QString text;
        AppLanguage language;
        QString shown;
    };
    // Empty parts drop their whole line, as the missing node shows. If the JSON is broken or is
    // not an object, only the headline remains. The marker counts only at the start, after leading
    // blanks, and in exact case; other texts pass through unchanged.
    const Case cases[] = {
        {kStartupTicket.arg("HK 01", "core exited early"), kEnglish,
         "[auto-ticket] Core startup failed, submitting diagnostics immediately\nPhase: start_core_failed\n"
         "Node: HK 01\ncore exited early"},
        {kStartupTicket.arg("", "core exited early"), kEnglish,
         "[auto-ticket] Core startup failed, submitting diagnostics immediately\nPhase: start_core_failed\n"
         "core exited early"},
        // A Chinese detail the error table does not know disappears in English; Chinese keeps it.
        {kStartupTicket.arg("HK 01", "某个未知的错误"), kEnglish,
         "[auto-ticket] Core startup failed, submitting diagnostics immediately\nPhase: start_core_failed\n"
         "Node: HK 01"},
        {kStartupTicket.arg("香港 01", "某个未知的错误"), kChinese,
         "[auto-ticket] Core startup failed, submitting diagnostics immediately\n阶段: start_core_failed\n"
         "节点: 香港 01\n某个未知的错误"},
        {"  [auto-ticket] Client accumulated 3 errors, submitting logs for review", kEnglish,
         "[auto-ticket] Client accumulated 3 errors, submitting logs for review"},
        {"[auto-ticket] broken\n{\"phase\": ", kEnglish, "[auto-ticket] broken"},
        {"[auto-ticket] listed\n[1, 2]", kEnglish, "[auto-ticket] listed"},
        {"please look at [auto-ticket] this", kEnglish, "please look at [auto-ticket] this"},
        {"[Auto-ticket] other case", kEnglish, "[Auto-ticket] other case"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ticketMessageDisplayText(c.text, c.language), c.shown) << c.text;
    EXPECT_TRUE(isAutoTicketText("\n [auto-ticket] x"));
    EXPECT_FALSE(isAutoTicketText("x [auto-ticket]"));
}

TEST(AutoTicketText, EnglishNodeNamesAreTranslated) {
    // In English the node name is translated too, while the Chinese case above keeps it as sent.
    const QString shown = ticketMessageDisplayText(kStartupTicket.arg("香港 01", "boom"), kEnglish);
    EXPECT_TRUE(shown.contains("Node: Hong Kong 01")) << shown;
}

TEST(AutoTicketText, CacheIsEmptiedPastEightyEntries) {
    // Fill to 81 distinct entries, whatever earlier cases left.
    int n = 0;
    // Each new text adds one entry, so the loop ends at exactly 81 from any lower starting size.
    while (autoTicketDisplayCacheSize() < 81)
        ticketMessageDisplayText(QStringLiteral("[auto-ticket] fill %1").arg(n++), kEnglish);
    EXPECT_EQ(autoTicketDisplayCacheSize(), 81);
    // The 82nd distinct text finds the cache past its limit; everything is dropped and only this
    // text remains.
    ticketMessageDisplayText(QStringLiteral("[auto-ticket] fill %1").arg(n++), kEnglish);
    EXPECT_EQ(autoTicketDisplayCacheSize(), 1);
    // A repeat is answered from the cache and adds nothing.
    ticketMessageDisplayText(QStringLiteral("[auto-ticket] fill %1").arg(n - 1), kEnglish);
    EXPECT_EQ(autoTicketDisplayCacheSize(), 1);
}

// Text is trimmed in both languages. Chinese text with no known translation is not shown to
// English users: they get the fallback, or an empty string if none was given.
TEST(LocalizeServerText, FollowsTheInterfaceLanguage) {
    EXPECT_EQ(localizeServerText(kEnglish, "  "), "");
    EXPECT_EQ(localizeServerText(kEnglish, " plain "), "plain");
    EXPECT_EQ(localizeServerText(kChinese, " 未知 "), "未知");
    EXPECT_EQ(localizeServerText(kEnglish, "完全未知的文字"), "");
    EXPECT_EQ(localizeServerText(kEnglish, "完全未知的文字", "fallback"), "fallback");
}

// Malformed text makes parse throw, so a typo in a test's JSON fails that test instead of passing
// as an odd record.
boost::json::value supportJson(const char* text) {
    return boost::json::parse(text);
}

TEST(TicketRecords, AreReadLeniently) {
    // Numbers may arrive as strings or fractions: "12" gives 12 and 3.7 gives 3. For is_me the
    // number 1 is true but the string "1" is not. Absent fields become 0 or empty text.
    const auto t = ticketFromJson(supportJson(
        R"({"id":"12","status":0.0,"subject":"s","messages":[{"id":3.7,"is_me":1,"message":5,"created_at":"1700000000"},
            {"id":4,"is_me":"1","ticket_id":12}]})"));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->id, 12);
    EXPECT_FALSE(t->closed());
    ASSERT_EQ(t->messages.size(), 2);
    EXPECT_EQ(t->messages[0], (TicketMessage{3, true, "5", 1700000000}));
    EXPECT_EQ(t->messages[1], (TicketMessage{4, false, "", 0}));
    EXPECT_EQ(lastMessageId(t.value()), 4);
    EXPECT_EQ(lastMessageId(std::nullopt), 0);

    // `message` wins over `messages`; a non-list gives none; a non-object message fails.
    EXPECT_TRUE(ticketFromJson(supportJson(R"({"id":1,"message":[],"messages":[{"id":9}]})"))->messages.isEmpty());
    EXPECT_TRUE(ticketFromJson(supportJson(R"({"id":1,"message":"x"})"))->messages.isEmpty());
    EXPECT_FALSE(ticketFromJson(supportJson(R"({"id":1,"message":[1]})")).has_value());
    // A value that is not an object still yields a record, with default fields, unlike a bad
    // message entry, which yields none.
    EXPECT_EQ(*ticketFromJson(supportJson("[1]")), TicketRecord{});

    // A list may come bare or under data, and any other value gives an empty list. A single entry
    // that is not an object fails the whole list instead of being skipped.
    EXPECT_EQ(ticketListFromJson(supportJson(R"([{"id":1,"status":1},{"id":2}])"))->size(), 2);
    EXPECT_EQ(ticketListFromJson(supportJson(R"({"data":[{"id":1}]})"))->size(), 1);
    EXPECT_TRUE(ticketListFromJson(supportJson(R"("x")"))->isEmpty());
    EXPECT_FALSE(ticketListFromJson(supportJson(R"([{"id":1}, 2])")).has_value());
    // Zero means no time is known and gives no text. For a real time only the length is checked.
    EXPECT_EQ(ticketTimeText(0), "");
    EXPECT_EQ(ticketTimeText(1700000000).size(), 16);
}

}  // namespace
}  // namespace brenlow::account
