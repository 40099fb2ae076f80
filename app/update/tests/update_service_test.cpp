/*
 * Runs whole update checks against a scripted local backend with two bases and looks at the offer,
 * the requests that arrived and the lines in the log. The fixture keeps preferences, clock, log
 * and backend for the length of a test, while a new UpdateService is made for each check. A test
 * scripts the reply first, then calls check(), then reads the results. Requests and log lines pile
 * up over the checks of one test, so the expected counts cover all of them.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"
#include "update/update_service.hpp"

namespace brenlow::update {
namespace {

using foundation::LogService;
using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;

const QString kVersionPath = QStringLiteral("/api/v1/guest/app/getVersion");

class UpdateCheckTest : public ::testing::Test {
  protected:
    // The order of these members matters, since C++ initialises them as declared: the backend
    // lives in the state's directory, the environment needs the backend's certificate and address,
    // and the log uses the state's clock.
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString(), {{"0", "0"}, {}}};
    ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(1).toUtf8()}}};
    LogService log{state.clock, [](const QString&) {}, LogService::Settings{}};

    // Base 0 is the saved panel base, base 1 the built-in default; either may rank first.
    void SetUp() override { state.prefs.setString("panel_base", mock.httpsBase(0)); }
    // Waits for the task before reading its result, as the check runs asynchronously. The
    // preferences outlive the service, so a base locked by one check is still stored for the next.
    std::optional<UpdateInfo> check() {
        UpdateService service(state.prefs, state.clock, log,
                              UpdateSettings{.defaultPanelBase = mock.httpsBase(1)});
        auto task = service.checkForUpdate();
        EXPECT_TRUE(waitUntil([&] { return task.done(); }));
        return task.result();
    }
    // Scripts the version reply. The rules are extra answers for matching requests, such as a 503
    // for the first one, and status can be changed to test a reply that is not a success.
    void version(const QJsonObject& data, QJsonArray rules = {}, const QString& status = "success") {
        mock.script(
            QJsonObject{{"version", QJsonObject{{"status", status}, {"data", data}}}, {"rules", rules}});
    }
    // The app's own version requests; the base ranking probes the same path without the header.
    QList<QJsonObject> versionRequests() const {
        QList<QJsonObject> out;
        for (const auto& r : mock.requestsTo(kVersionPath))
            if (r.value("headers").toObject().contains("x-app-version")) out << r;
        return out;
    }
    // The tag filter keeps out lines that other parts write to the same log. An empty list
    // therefore means the update code had nothing to report.
    QStringList updateLines() {
        QStringList out;
        for (const auto& e : log.snapshot())
            if (e.tag == "Update") out << e.message;
        return out;
    }
    QString lastUpdateLine() {
        const QStringList lines = updateLines();
        return lines.isEmpty() ? QString() : lines.last();
    }
};

TEST_F(UpdateCheckTest, OffersMandatoryAndOptionalUpdates) {
    const QString hash(64, 'c');
    version({{"version", "1.1.1.15"},
             {"min_client_version", "1.1.1.16"},
             {"download_url", "https://dl.example/a.exe"},
             {"sha256", hash.toUpper()},
             {"changelog", "- fixes"}});
    auto info = check();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->mandatory);
    EXPECT_EQ(info->version, "1.1.1.15");
    EXPECT_EQ(info->currentVersion, "1.1.1.15");
    EXPECT_EQ(info->sha256, hash);
    const auto asked = versionRequests();
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.last().value("query").toObject().value("platform").toString(), "windows");
    EXPECT_EQ(asked.last().value("headers").toObject().value("x-app-version").toString(), "1.1.1.15");
    // Ranking under the name update leaves its chosen base in the preferences.
    EXPECT_FALSE(state.prefs.getString("update_locked_base_v1").value_or("").isEmpty());

    // Without min_client_version the minimum falls back to 0.0.0, which is never above the running
    // version, so this newer version is optional.
    version(
        {{"version", "1.2"}, {"download_urls", QJsonArray{"https://dl.example/b.exe"}}, {"sha256", hash}});
    info = check();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->mandatory);
    EXPECT_EQ(info->downloadUrls, QStringList{"https://dl.example/b.exe"});
    EXPECT_TRUE(updateLines().isEmpty());
}

TEST_F(UpdateCheckTest, NoUpdateWithoutANewerVersionOrASuccessStatus) {
    version({{"version", "1.1.1.15.0"}, {"download_url", "https://dl.example/a.exe"}});
    EXPECT_FALSE(check().has_value());
    // The wrong status still arrives as a JSON object with code 200, so the walk over the bases
    // ends there and the check finds no update.
    version({{"version", "9"}, {"download_url", "https://dl.example/a.exe"}}, {}, "Success");
    EXPECT_FALSE(check().has_value());
    EXPECT_TRUE(updateLines().isEmpty());
    // The first answering base decides: the other is not asked.
    EXPECT_EQ(versionRequests().size(), 2);
}

TEST_F(UpdateCheckTest, AFailingBaseIsFollowedByTheNext) {
    // Whichever base ranks first answers 503.
    version({{"version", "1.2"}, {"download_url", "https://dl.example/a.exe"}, {"sha256", QString(64, 'c')}},
            {QJsonObject{{"path", kVersionPath},
                         {"with_header", "x-app-version"},
                         {"times", 1},
                         {"status", 503},
                         {"body", "busy"}}});
    const auto info = check();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(updateLines().isEmpty());
    // Two requests on different ports show that the walk moved on to the other base and did not
    // ask the failing one again. The rule asks for the version header, so the ranking probes
    // cannot use up its single answer.
    const auto asked = versionRequests();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_NE(asked[0].value("port").toInt(), asked[1].value("port").toInt());
}

TEST_F(UpdateCheckTest, FailuresAreLoggedAndOfferNothing) {
    // This rule has no limit on its uses, so both bases answer with an array.
    mock.script(QJsonObject{
        {"rules",
         QJsonArray{QJsonObject{{"path", kVersionPath}, {"status", 200}, {"json", QJsonArray{1}}}}}});
    EXPECT_FALSE(check().has_value());
    // The walk writes one line for all bases together, with the last failure. Either base can be
    // the last, so only the start of the text is compared.
    ASSERT_EQ(updateLines().size(), 1);
    EXPECT_TRUE(updateLines().first().startsWith("All update endpoints failed: non-object JSON from "))
        << updateLines().first();

    // Here the envelope is an object and passes the fetch; the string in data is found later,
    // which gives the other message.
    mock.script(QJsonObject{{"version", QJsonObject{{"status", "success"}, {"data", "1.2"}}}});
    EXPECT_FALSE(check().has_value());
    EXPECT_EQ(updateLines().last(), "Update check failed: data is not an object");
}

// Offered, an update the app cannot verify could only fail: an optional one is left out with the
// reason in the log, a mandatory one comes with the reason for its dialog.
TEST_F(UpdateCheckTest, AnUpdateTheAppCannotInstallIsOfferedOnlyWhenMandatory) {
    const QString good(64, 'c');
    struct Case {
        QJsonObject data;
        InstallBlock block;
        const char* why;
    };
    // The texts have to match installBlockText word for word, because they are compared as part of
    // the log line.
    const Case cases[] = {
        {{{"download_url", "https://dl.example/a.exe"}}, InstallBlock::noHash, "no published SHA-256"},
        {{{"download_url", "https://dl.example/a.exe"}, {"sha256", "0123"}},
         InstallBlock::malformedHash,
         "the published SHA-256 is malformed"},
        {{{"download_urls", QJsonArray{"http://dl.example/a.exe", "ftp://dl.example/a.exe"}},
          {"sha256", good}},
         InstallBlock::noSecureSource,
         "no https download source"},
    };
    for (const Case& c : cases) {
        QJsonObject data = c.data;
        data["version"] = "1.2";
        version(data);
        EXPECT_FALSE(check().has_value()) << c.why;
        EXPECT_EQ(lastUpdateLine(),
                  QStringLiteral("Update 1.2 not offered, it cannot be verified: ") + c.why);

        data["min_client_version"] = "1.1.1.16";
        version(data);
        const auto info = check();
        ASSERT_TRUE(info.has_value()) << c.why;
        EXPECT_TRUE(info->mandatory);
        EXPECT_EQ(info->blocked, c.block) << c.why;
        EXPECT_EQ(lastUpdateLine(), QStringLiteral("Mandatory update 1.2 cannot be installed: ") + c.why);
    }
    // One secure source among others is enough.
    version({{"version", "1.2"},
             {"download_urls", QJsonArray{"http://dl.example/a.exe", "https://dl.example/b.exe"}},
             {"sha256", good}});
    const auto info = check();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->blocked, InstallBlock::none);
}

}  // namespace
}  // namespace brenlow::update
