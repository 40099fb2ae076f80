/*
 * Sends API requests over HTTPS to a scripted mock backend and checks what the callback receives:
 * a response with status and body, or an error with a type name. The mock comes first, the
 * environment then makes the client trust a certificate authority taken from it, and the requests
 * follow. An HTTP error status still counts as a response, while a cut connection or a refused
 * certificate is an error.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "foundation/http_client.hpp"
#include "foundation/language.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::foundation {
namespace {

using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;

TEST(ApiHttpClient, OnlyAWholeAnswerIsAResponse) {
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    // Has to follow the mock, whose CA it passes on, and precede the first request. When the test
    // ends it unsets the variable and reloads the settings.
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}}};
    const QString body = QString(4000, 'x');
    struct Case {
        const char* path;
        QJsonObject rule;
        int status;  // 0: the request fails
        const char* errorType;
    };
    const Case cases[] = {
        {"/whole", {{"status", 200}, {"body", body}}, 200, ""},
        {"/missing", {{"status", 404}, {"body", "gone"}}, 404, ""},
        // The status line and part of the body arrive, then the connection closes.
        {"/cut", {{"status", 200}, {"body", body}, {"truncate", 1000}}, 0, "SocketException"},
        {"/cut-error", {{"status", 500}, {"body", body}, {"truncate", 10}}, 0, "SocketException"},
    };
    QJsonArray rules;
    for (const auto& c : cases) {
        QJsonObject rule = c.rule;
        rule["path"] = c.path;
        rules.append(rule);
    }
    mock.script(QJsonObject{{"rules", rules}});
    for (const auto& c : cases) {
        std::optional<HttpResult> r;
        apiGet(QUrl(mock.httpsBase(0) + c.path), {}, [&](HttpResult x) { r = std::move(x); });
        // A request counts as running as soon as `apiGet` returns, before its answer has been
        // waited for.
        EXPECT_GE(runningApiRequests(), 1) << c.path;
        ASSERT_TRUE(waitUntil([&] { return r.has_value(); })) << c.path;
        if (c.status == 0) {
            ASSERT_FALSE(r->has_value()) << c.path << " answered " << (*r)->status;
            EXPECT_EQ(r->error().typeName, c.errorType) << c.path;
        } else {
            ASSERT_TRUE(r->has_value()) << c.path << ": " << r->error().text().toStdString();
            EXPECT_EQ((*r)->status, c.status) << c.path;
            // The 404 row's body is "gone", hence 4; a 200 has to bring the full 4000 characters.
            EXPECT_EQ((*r)->body.size(), c.status == 200 ? body.size() : 4) << c.path;
        }
    }
    // Answered or failed, every request stops counting once its reply is gone.
    EXPECT_TRUE(testing::settleApiRequests(5000));
    EXPECT_EQ(runningApiRequests(), 0);
}

// Qt names only the handshake when it refuses a certificate; the user is told it was the certificate.
TEST(ApiHttpClient, RefusedCertificateReadsAsACertificateFailure) {
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    // Trusts a different CA from the one in the test above, so the client refuses the mock's
    // certificate during the handshake.
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.otherCaPem().toUtf8()}}};
    std::optional<HttpResult> r;
    apiGet(QUrl(mock.httpsBase(0) + "/x"), {}, [&](HttpResult x) { r = std::move(x); });
    ASSERT_TRUE(waitUntil([&] { return r.has_value(); }));
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().typeName, "HandshakeException");
    // The message is chosen from the error's text, so that text has to name the certificate; the
    // type name alone says no more than handshake.
    EXPECT_EQ(AppLanguage{false}.userMessageFor(r->error().text()),
              "Server certificate verification failed. Check system time and Windows root certificates")
        << r->error().text().toStdString();
}

}  // namespace
}  // namespace brenlow::foundation
