// The diagnostics upload text as it is built from the log's ring: no secret the log kept out
// comes back through it, and a refused certificate reads as such to the user.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "account/feedback_service.hpp"
#include "foundation/clock.hpp"
#include "foundation/http_client.hpp"
#include "foundation/log_service.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::account {
namespace {

namespace json = boost::json;

// Secrets in every shape that reaches the ring, by each way in: a line, an event member, a
// start-up failure.
TEST(DiagnosticText, CarriesNoSecretTheLogKeptOut) {
    const struct {
        const char* text;
        const char* secret;
    } cases[] = {
        {"login failed password=hunter2", "hunter2"},
        {R"(reply {"token":"tk-77aa","ok":false})", "tk-77aa"},
        {R"(reply {"password":"pw-9911"})", "pw-9911"},
        {"fetch https://h.example/s/subTok42 failed", "subTok42"},
        {"Authorization: Basic dXNlcjpwYXNz refused", "dXNlcjpwYXNz"},
        {"account alice.smith@example.org banned", "alice.smith"},
        {"dial 3232235777:443 refused", "3232235777"},
        {"dial http://0xC0A80101/ refused", "C0A80101"},
        {"dial 10.9.8.7:443 refused", "10.9.8.7"},
    };
    for (const auto& c : cases) {
        foundation::ManualClock clock;
        foundation::LogService log(clock, [](const QString&) {}, {});
        log.setDiagnosticsSubmitter([](const QString&, const QString&, auto done) {
            done(foundation::TicketOutcome{true, {}, {}});
        });
        log.logWarn("Conn", c.text);
        log.logEvent("CoreLifecycle", json::object{{"phase", "x"}, {"detail", c.text}});
        log.logEvent("FastPath",
                     json::object{{"phase", "y"}, {"nodes", json::array{{json::object{{"tag", c.text}}}}}});
        log.reportStartupFailure(c.text, "HK 01");
        const QString upload = buildDiagnosticText(log.snapshot(), clock.monotonicMs());
        EXPECT_FALSE(upload.contains(c.secret)) << upload.toStdString();
        EXPECT_EQ(log.snapshot().size(), 4u) << upload.toStdString();
    }
}

TEST(DiagnosticText, ARefusedCertificateReadsAsACertificateFailure) {
    testing::BackendState state;
    testing::MockBackend mock{state.dir.filePath("mock").toStdString()};
    testing::ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.otherCaPem().toUtf8()}}};
    std::optional<foundation::HttpResult> r;
    foundation::apiGet(QUrl(mock.httpsBase(0) + "/x"), {},
                       [&](foundation::HttpResult x) { r = std::move(x); });
    ASSERT_TRUE(testing::waitUntil([&] { return r.has_value(); }));
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(uploadFailureMessage(r->error().text()),
              "Server certificate verification failed. Check system time and root certificates");
}

}  // namespace
}  // namespace brenlow::account
