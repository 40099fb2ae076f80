/*
 * Checks how failed HTTP answers become messages for the user, and how answers, errors and URLs
 * are cut down for the log. One helper builds the answers in memory, so no server or event loop is
 * involved and the tests share no state. The first two tests cover account and session errors, the
 * last two the one-line summaries and the masking of tokens in URLs and free text.
 */
#include <gtest/gtest.h>

#include "account/subscription_errors.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

// An empty code adds no header at all, so those cases exercise the body alone.
HttpResponse response(int status, const QByteArray& body, const QByteArray& code = {}) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    if (!code.isEmpty()) r.headers.append({"X-Ovra-Error-Code", code});
    return r;
}

TEST(AccountErrors, CodeFromBodyOrHeader) {
    struct Case {
        HttpResponse r;
        std::optional<QString> text;
    };
    // A code in the body beats the one in the header: ACCOUNT_BANNED wins over
    // SUBSCRIPTION_EXPIRED. An unlisted SUBSCRIPTION_ code shows the server's trimmed message, or
    // a general text if there is none, while other codes give no account error.
    const Case cases[] = {
        {response(403, "", "SUBSCRIPTION_EXPIRED"),
         QString("Subscription expired. Renew before connecting.")},
        {response(403, R"({"error_code":"ACCOUNT_BANNED"})", "SUBSCRIPTION_EXPIRED"),
         QString("Account suspended. Contact support.")},
        {response(403, R"({"error_code":"SUBSCRIPTION_OTHER","message":" Custom "})"), QString("Custom")},
        {response(403, R"({"error_code":"SUBSCRIPTION_OTHER"})"),
         QString("No available subscription. Buy or renew before connecting.")},
        {response(403, "plain text", "SUBSCRIPTION_X"), QString("plain text")},
        {response(403, R"({"error_code":"FORBIDDEN"})"), std::nullopt},
        {response(403, "{}"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = accountErrorFromResponse(c.r);
        // Must stop the test on a mismatch, because c.text is dereferenced below whenever e holds
        // a value.
        ASSERT_EQ(e.has_value(), c.text.has_value()) << c.r.body.constData();
        if (e) {
            EXPECT_EQ(e->message, *c.text);
        }
    }
}

TEST(SessionErrors, ExpiryAndMessages) {
    const auto a = sessionErrorFromResponse(response(401, R"({"message":"whatever"})"));
    EXPECT_TRUE(a.isSessionExpiredText());
    EXPECT_EQ(a.sessionErrorMessage(), "Session expired, please log in again");
    const auto b = sessionErrorFromResponse(response(403, R"({"code":"E1","error":"Token is NULL"})"));
    EXPECT_EQ(b.code, "E1");
    EXPECT_EQ(b.message, "Token is NULL");
    EXPECT_TRUE(b.isSessionExpiredText());
    const auto c = sessionErrorFromResponse(response(403, "登录已过期"));
    EXPECT_TRUE(c.isSessionExpiredText());
    // A bare 403 is not taken for an expired session; with no text to show, the status goes into a
    // generic message.
    const auto d = sessionErrorFromResponse(response(403, ""));
    EXPECT_FALSE(d.isSessionExpiredText());
    EXPECT_EQ(d.displayText(), "Server busy (403), please try later");
}

TEST(ResponseSummary, ForLogLines) {
    EXPECT_EQ(responseSummaryForLog(response(200, "x")), "ok");
    EXPECT_EQ(responseSummaryForLog(response(500, "  ")), "empty");
    EXPECT_EQ(responseSummaryForLog(response(403, R"({"code":"C","message":"a\n  b"})")),
              "code=C message=a b");
    EXPECT_EQ(responseSummaryForLog(response(500, R"({"x":1})")), "json_error");
    // 200 characters are cut to 120 and the dots come on top, giving 123.
    EXPECT_EQ(responseSummaryForLog(response(502, QByteArray(200, 'x'))), QString(120, 'x') + "...");
}

TEST(Redaction, UrlsErrorsAndEndpoints) {
    EXPECT_EQ(
        redactUrlForLog("https://h.example:8443/api/v1/client/subscribe?token=secret&flag=ovra&app_grant=g"),
        "https://h.example:8443/api/v1/client/subscribe?token=*&flag=ovra&app_grant=*");
    EXPECT_EQ(redactUrlForLog("https://h.example/s/tok/x"), "https://h.example/s/*/x");
    const HttpError e{
        "SocketException",
        "failed uri=https://h.example/s/abc?token=t1) at https://x.example/p?app_grant=G2, Token=zz /S/q.1"};
    // Masking has to work inside running text too: the value t1 ends before the bracket, which
    // stays, and both Token= and /S/ match despite their capitals.
    const QString r = redactErrorForLog(e);
    EXPECT_TRUE(r.startsWith("SocketException:failed uri=https://h.example/s/*?token=*)")) << r.toStdString();
    for (const char* secret : {"abc", "t1", "G2", "zz", "q.1"})
        EXPECT_FALSE(r.contains(secret)) << secret;
    EXPECT_EQ(endpointSummary("https://Sub.Example:8443/api/v1/client/subscribe?token=x"),
              "scheme=https hostKind=domain hostHash=15443c3614ed port=8443 path=api_v1_client_subscribe");
    // Without an explicit port the scheme decides, here 80. The segment after /s/ is left out of
    // the path.
    EXPECT_EQ(endpointSummary("http://10.0.0.1/s/x"),
              "scheme=http hostKind=ipv4 hostHash=f5047344122f port=80 path=s");
    EXPECT_TRUE(endpointSummary("https://h.example").endsWith("port=443 path=root"));
    EXPECT_EQ(endpointSummary("nope"), "invalid");
}

}  // namespace
}  // namespace brenlow::account
