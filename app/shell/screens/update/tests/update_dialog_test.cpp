/*
 * Drives the update dialog against a mock HTTPS backend, from the parsing of a changelog to the
 * hand-over of the downloaded file to a launcher. The fixture ties the backend, test clock, log
 * and host window together, and its fake launcher and exit callback record their calls instead of
 * acting on them. A typical test scripts the installer's reply, opens a dialog, clicks a button
 * and waits for the controller to reach a state. Other tests go through the start-up coroutines
 * and check when their tasks finish and with what answer.
 */
#include "shell/screens/update/update_dialog.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTest>
#include <string_view>

#include "screenshot.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/screens/text_view.hpp"
#include "shell/screens/update/release_notes.hpp"
#include "shell/screens/update/update_startup.hpp"
#include "test_host.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"
#include "update/download_files.hpp"

namespace brenlow::shell::screens {
namespace {

using brenlow::testing::BackendState;
using brenlow::testing::MockBackend;
using brenlow::testing::ScopedBackendEnv;
using brenlow::testing::waitUntil;
using foundation::AppLanguage;

// Repeats a 17-character pattern past the wanted size and cuts it there, so the length is exact
// and the hash is the same on each run.
QByteArray installerBytes(int size) {
    QByteArray out;
    while (out.size() < size)
        out += "brenlow-installer";
    return out.left(size);
}
QString sha256Of(const QByteArray& b) {
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// Four input lines must give four rows. The first is trimmed before its bullet is looked for, so
// the leading space does not hide it, and because its text opens with a bold marker, an empty
// plain piece comes first.
TEST(ReleaseNotes, RowsGapsBulletsAndBoldSpans) {
    const auto rows = releaseNoteRows(
        QStringLiteral(" - **Faster** start \n\n• 修复了连接问题\nplain **a** b **c"), AppLanguage{false});
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0], (NoteRow{false, true, {{"", false}, {"Faster", true}, {" start", false}}}));
    EXPECT_TRUE(rows[1].gap);
    EXPECT_EQ(rows[2], (NoteRow{false, true, {{"Bug fixes and improvements", false}}}));
    EXPECT_EQ(rows[3].pieces.size(), 4);
    EXPECT_TRUE(rows[3].pieces[3].bold);
    EXPECT_EQ(releaseNoteRows(QStringLiteral("• 修复了连接问题"), AppLanguage{true})[0].pieces[0].text,
              "修复了连接问题");
}

// Members are initialised in the order they are declared: the mock takes its folder from state,
// env takes the certificate from the mock, and log and host take state's clock. Keep that order
// when adding to them.
class UpdateDialogTest : public ::testing::Test {
  protected:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}}};
    foundation::LogService log{state.clock, [](const QString&) {}, foundation::LogService::Settings{}};
    TestHost host{state.clock};
    std::vector<int> exits;
    std::vector<std::pair<QString, QString>> launches;
    // What the fake launcher returns. The default value stands for a successful start; a test
    // assigns std::unexpected to act out a failure.
    update::LaunchResult launchAnswer;
    UpdateDialog* dialog = nullptr;
    const QByteArray payload = installerBytes(400000);

    // sha is tested for null, not for emptiness: left out, it becomes the payload's real hash,
    // while a string that is set but empty is passed on as given.
    update::UpdateInfo info(bool mandatory = false, QString sha = {}) {
        return update::UpdateInfo{
            "1.2.0",
            "1.1.1.15",
            {mock.httpsBase(0) + "/installer/app.exe"},
            "- **Faster** connection start\n- Fixes for the tray menu\n\nThanks for using Brenlow.",
            mandatory,
            sha.isNull() ? sha256Of(payload) : sha};
    }
    // Built afresh for each call, so a test can change the launcher or the settings in its own
    // copy. The lambdas write to the fixture through this and must not run after it is gone.
    UpdateDialogDeps deps() {
        update::UpdateSettings settings;
        settings.folder = state.dir.filePath("temp");
        return UpdateDialogDeps{state.prefs,
                                state.clock,
                                log,
                                settings,
                                [this](const QString& path, const QString& sha) {
                                    launches.push_back({path, sha});
                                    return launchAnswer;
                                },
                                [this](int code) { exits.push_back(code); }};
    }
    // Deletes the dialog of the previous call first, so the host never holds two of the fixture's
    // dialogs. The short wait runs the event loop, so that show and layout events are handled
    // before a test reads sizes and visibility.
    void open(AppLanguage lang, update::UpdateInfo i) {
        delete dialog;
        dialog = new UpdateDialog(std::move(i), "1.1.1.15", lang, deps(), &host);
        host.show();
        dialog->show();
        QTest::qWait(20);
    }
    // Writes the payload's size over any size in spec, so byte positions in its faults can be
    // worked out from a known length.
    void installer(QJsonObject spec, QJsonArray rules = {}) {
        spec["size"] = payload.size();
        mock.script(QJsonObject{{"installers", QJsonObject{{"app.exe", spec}}}, {"rules", rules}});
    }
    void shot(const QString& name, AppLanguage lang) {
        QTest::qWait(160);
        shell::testing::saveScreenshot(
            host, QStringLiteral("update/update-%1-%2").arg(name, lang.chinese ? "zh" : "en"));
    }
    // The dialog is deleted before the requests are settled, so no dialog is left that could start
    // another one meanwhile.
    void TearDown() override {
        delete dialog;
        EXPECT_TRUE(brenlow::testing::settleApiRequests());
    }
};

// Takes each language through idle, preparing, downloading, failed and launch-failed, with a
// picture of each state. Both passes share the mock, the clock and the recorded exits, so exits is
// cleared at the top and launchAnswer is put back to success before the loop comes round.
TEST_F(UpdateDialogTest, EveryStateInBothLanguages) {
    for (const AppLanguage lang : {kEn, kZh}) {
        exits.clear();
        open(lang, info());
        EXPECT_EQ(dialog->title(), lang.pick("发现新版本", "Update Available"));
        EXPECT_TRUE(dialog->updateButton()->isVisible());
        EXPECT_FALSE(dialog->progressArea()->isVisible());
        ASSERT_NE(dialog->notesArea(), nullptr);
        EXPECT_LE(dialog->notesArea()->height(), 200);
        shot("idle", lang);

        // Headers held back: downloading with nothing known yet.
        installer({}, {QJsonObject{
                          {"path", "/installer/app.exe"}, {"method", "GET"}, {"stall", true}, {"times", 1}}});
        dialog->updateButton()->click();
        // Read with no wait in between: the click itself must bring the controller into the
        // downloading state.
        ASSERT_TRUE(dialog->controller().downloading());
        EXPECT_FALSE(dialog->updateButton()->isVisible());
        EXPECT_FALSE(dialog->exitButton()->isVisible());
        EXPECT_TRUE(dialog->progressArea()->isVisible());
        EXPECT_EQ(dialog->progressLabel(), lang.pick("准备下载...", "Preparing..."));
        // Progress is still 0 here, which is what makes the bar sweep instead of fill.
        EXPECT_TRUE(dialog->progressBar()->animating());
        shot("preparing", lang);
        delete dialog;
        // Cleared at once, because open() deletes whatever this pointer holds.
        dialog = nullptr;

        // A body that stops at 42 %, then the idle limit: the failure.
        open(lang, info());
        // 168000 of the payload's 400000 bytes is 0.42, so the body stops at the very progress the
        // wait below looks for, and the label has to read 42%.
        installer({{"faults", QJsonArray{QJsonObject{{"stall_after", 168000}, {"times", 2}}}}});
        dialog->updateButton()->click();
        ASSERT_TRUE(waitUntil([&] { return dialog->controller().progress() >= 0.42; }));
        QTest::qWait(50);
        EXPECT_EQ(dialog->progressLabel(), "42%");
        EXPECT_FALSE(dialog->progressBar()->animating());
        shot("downloading", lang);
        // The idle limit is measured on the test clock, so thirty seconds pass without a real
        // wait.
        state.clock.advance(30'000);
        ASSERT_TRUE(waitUntil([&] { return !dialog->controller().downloading(); }));
        EXPECT_EQ(dialog->errorView()->text(),
                  lang.pick("下载失败，请检查网络后重试", "Download failed, please check your network"));
        EXPECT_TRUE(dialog->errorView()->isVisible());
        EXPECT_TRUE(dialog->updateButton()->isVisible());
        shot("failed", lang);

        // The installer does not start: the reason in the dialog.
        installer({});
        launchAnswer =
            std::unexpected(update::LaunchFailure{update::LaunchFailure::Kind::launch, "Permission denied"});
        // A second try in the same dialog, which the failed download has to leave usable.
        dialog->updateButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !dialog->controller().downloading(); }));
        // Only the start is compared, as the reason is appended after it; the full text is printed
        // on a mismatch.
        EXPECT_TRUE(dialog->errorView()->text().startsWith(
            lang.pick("启动安装程序失败: ", "Failed to launch installer: ")))
            << dialog->errorView()->text();
        EXPECT_TRUE(exits.empty());
        shot("launch-failed", lang);
        launchAnswer = {};

        // The failed launch recorded no exit, so the single 0 expected below can only come from
        // this click.
        dialog->exitButton()->click();
        EXPECT_EQ(exits, std::vector<int>{0});
    }
}

// The exit is what the test waits for, since it comes after the launch; by then exactly one launch
// must be on record. The file is read back from the path the launcher was given, to show that the
// bytes on disk are the payload.
TEST_F(UpdateDialogTest, AVerifiedDownloadStartsTheInstallerAndEndsTheApp) {
    installer({{"etag", "\"v9\""}});
    open(kEn, info(true));
    dialog->updateButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    ASSERT_EQ(launches.size(), 1);
    EXPECT_EQ(launches[0].second, sha256Of(payload));
    QFile f(launches[0].first);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), payload);
}

// A mandatory update the app cannot install: the reason in place of the error, and only the way
// out that works.
TEST_F(UpdateDialogTest, AnUpdateThatCannotBeInstalledSaysWhyAndOffersOnlyExit) {
    installer({});
    // mark is the reason already set on the update before the dialog sees it. Where it is none,
    // the controller has to find the obstacle itself from the hash or the links.
    struct Case {
        const char* name;
        update::InstallBlock mark;
        QString sha;
        QStringList urls;
        const char* zh;
        const char* en;
    };
    const QString good = sha256Of(payload);
    const QStringList secure{mock.httpsBase(0) + "/installer/app.exe"};
    const Case cases[] = {
        {"no-hash", update::InstallBlock::none, QString(""), secure,
         "此更新未发布校验值，无法安全安装，请稍后重试",
         "This update has no published checksum, it cannot be installed safely, please try again later"},
        {"bad-hash", update::InstallBlock::malformedHash, QString(""), secure,
         "此更新发布的校验值无效，无法安全安装，请稍后重试",
         "This update's published checksum is invalid, it cannot be installed safely, please try again "
         "later"},
        {"no-https",
         update::InstallBlock::none,
         good,
         {"http://dl.example/installer/app.exe"},
         "此更新没有安全的下载链接，无法安全安装，请稍后重试",
         "This update has no secure download link, it cannot be installed safely, please try again later"},
    };
    for (const AppLanguage lang : {kEn, kZh}) {
        for (const Case& c : cases) {
            exits.clear();
            auto i = info(true, c.sha);
            i.downloadUrls = c.urls;
            i.blocked = c.mark;
            open(lang, i);
            EXPECT_FALSE(dialog->controller().installable()) << c.name;
            EXPECT_FALSE(dialog->updateButton()->isVisible()) << c.name;
            EXPECT_TRUE(dialog->exitButton()->isVisible()) << c.name;
            EXPECT_TRUE(dialog->errorView()->isVisible()) << c.name;
            EXPECT_EQ(dialog->errorView()->text(), lang.pick(c.zh, c.en)) << c.name;
            if (std::string_view(c.name) == "bad-hash") shot("blocked", lang);
            // Called directly, past the hidden button: the controller has to refuse by itself, not
            // rely on the dialog to hide the action.
            dialog->controller().startUpdateDownload();
            EXPECT_FALSE(dialog->controller().downloading()) << c.name;
            dialog->exitButton()->click();
            EXPECT_EQ(exits, std::vector<int>{0}) << c.name;
        }
    }
    // Two languages by three cases make six dialogs, and none of them may have asked the mock for
    // the installer.
    EXPECT_TRUE(mock.requestsTo("/installer/app.exe").isEmpty());
}

// Uses showUpdateDialog instead of open(), so the task's answer is covered too. It is false both
// when Escape closes the dialog and when the test deletes it.
TEST_F(UpdateDialogTest, EscapePutsAsideOnlyAnOptionalUpdate) {
    host.show();
    host.activateWindow();
    // The dialog's Escape shortcut has window context, so it fires only while its window is
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    for (const bool mandatory : {false, true}) {
        auto shown = showUpdateDialog(host.context(kEn), info(mandatory), "1.1.1.15", deps());
        // A QPointer turns null when its object is deleted, so it can still be read after Escape
        // has removed the dialog.
        QPointer<UpdateDialog> d = host.findChild<UpdateDialog*>();
        ASSERT_NE(d, nullptr);
        QTest::qWait(20);
        // The key goes to the focused widget, as real typing would, and to the dialog when nothing
        // has the focus.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d.data(), Qt::Key_Escape);
        // Escape ends in deleteLater, so the event loop must run before the dialog is really gone.
        QTest::qWait(50);
        if (mandatory) {
            EXPECT_NE(d, nullptr);
            EXPECT_FALSE(shown.done());
            delete d.data();
        } else {
            EXPECT_EQ(d, nullptr);
        }
        // The answer is queued after the dialog's destruction, so done() needs another turn of the
        // event loop in both cases.
        ASSERT_TRUE(waitUntil([&] { return shown.done(); }));
        EXPECT_FALSE(shown.result());
    }
}

// Swaps the fake launcher for the real one and expects a hash of 64 hex digits, the right length
// for SHA-256, that does not match the payload. The dialog must show an error, the app must not
// exit and no installer file may remain.
TEST_F(UpdateDialogTest, AWrongHashIsRefusedByTheRealLauncher) {
    installer({});
    auto d = deps();
    d.launcher = update::launchVerifiedInstaller;
    delete dialog;
    dialog = new UpdateDialog(info(false, QString(64, 'e')), "1.1.1.15", kEn, d, &host);
    host.show();
    dialog->show();
    dialog->updateButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->controller().downloading(); }));
    EXPECT_EQ(dialog->errorView()->text(), "Download failed, please check your network");
    EXPECT_TRUE(exits.empty());
    // This path has to follow the downloader's own layout, a folder per effective user id; under
    // another layout the file would be absent here whatever was left behind.
    EXPECT_FALSE(QFile::exists(state.dir.filePath("temp") +
                               QStringLiteral("/Brenlow-update-%1/").arg(::geteuid()) +
                               update::kInstallerFileName));
}

// Task::ready hands in checks that have already finished, so whatever still holds a prompt up is
// its dialog. The result is true only after a mandatory dialog has closed.
TEST_F(UpdateDialogTest, ThePromptWaitsOnlyForAMandatoryUpdate) {
    installer({});
    const ShellContext shell = host.context(kEn);
    host.show();
    auto none = showUpdatePrompt(
        shell, foundation::Task<std::optional<update::UpdateInfo>>::ready(std::nullopt), deps());
    ASSERT_TRUE(none.done());
    EXPECT_FALSE(none.result());
    EXPECT_EQ(host.findChild<UpdateDialog*>(), nullptr);

    auto optional =
        showUpdatePrompt(shell, foundation::Task<std::optional<update::UpdateInfo>>::ready(info()), deps());
    // Done although the dialog is still open: an optional update does not hold up the start.
    ASSERT_TRUE(optional.done());
    EXPECT_FALSE(optional.result());
    auto* shown = host.findChild<UpdateDialog*>();
    ASSERT_NE(shown, nullptr);
    // Removed so that the next findChild can only return the mandatory dialog.
    delete shown;

    auto mandatory = showUpdatePrompt(
        shell, foundation::Task<std::optional<update::UpdateInfo>>::ready(info(true)), deps());
    EXPECT_FALSE(mandatory.done());
    shown = host.findChild<UpdateDialog*>();
    ASSERT_NE(shown, nullptr);
    // Destroying the dialog is what ends the mandatory wait; its answer arrives through the event
    // queue.
    delete shown;
    ASSERT_TRUE(waitUntil([&] { return mandatory.done(); }));
    EXPECT_TRUE(mandatory.result());

    // A shell that is gone shows nothing.
    ShellContext gone{nullptr, kEn, {}};
    auto late = showUpdatePrompt(gone, foundation::Task<std::optional<update::UpdateInfo>>::ready(info(true)),
                                 deps());
    ASSERT_TRUE(late.done());
    EXPECT_FALSE(late.result());
}

TEST_F(UpdateDialogTest, StartUpChecksThenPromptsForTheBackendsVersion) {
    mock.script(QJsonObject{
        {"version",
         QJsonObject{{"status", "success"},
                     {"data", QJsonObject{{"version", "1.2.0"},
                                          {"min_client_version", "1.1.1.16"},
                                          {"download_url", mock.httpsBase(0) + "/installer/app.exe"},
                                          {"sha256", sha256Of(payload)}}}}}});
    auto d = deps();
    // Sends the version check to the mock.
    d.settings.defaultPanelBase = mock.httpsBase(0);
    UpdateStartup startup(d);
    host.show();
    EXPECT_TRUE(UpdateStartup(d).prompt(host.context(kEn)).done());  // no check, nothing to show
    startup.startCheck();
    auto prompt = startup.prompt(host.context(kEn));
    // The dialog can appear only after the mock has answered the check, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return host.findChild<UpdateDialog*>() != nullptr; }));
    EXPECT_FALSE(prompt.done());  // mandatory: the sequence waits
    auto* shown = host.findChild<UpdateDialog*>();
    EXPECT_TRUE(shown->controller().info().mandatory);
    EXPECT_EQ(shown->controller().info().version, "1.2.0");
    delete shown;
    ASSERT_TRUE(waitUntil([&] { return prompt.done(); }));
    EXPECT_TRUE(prompt.result());
}

}  // namespace
}  // namespace brenlow::shell::screens
