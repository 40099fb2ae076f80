/*
 * Runs the installer download, the ranking of its sources and the launch against a scripted mock
 * server and real files in a temporary folder. A download test scripts what each installer URL
 * serves and which faults hit its replies, waits for the task, and judges it by the files left in
 * the folder, the requests the mock recorded and the lines logged under "Update". The idle limit
 * runs on the manual clock of the fixture's state, so it passes only when a test advances that
 * clock. The launch test uses small shell scripts as installers and watches which content ran.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <string_view>

#include "platform/held_installer.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"
#include "update/download_files.hpp"
#include "update/installer_launch.hpp"
#include "update/update_service.hpp"

namespace brenlow::update {
namespace {

using foundation::LogService;
using testing::BackendState;
using testing::MockBackend;
using testing::ScopedBackendEnv;
using testing::waitUntil;

// Repeats the seed and cuts the result, to match what the mock serves for the same seed: 5000
// bytes of the 17-byte "brenlow-installer" are 295 repeats, or 5015 bytes, cut to 5000. The seed
// must not be empty, since the loop would then not end.
QByteArray installerBytes(const QByteArray& seed, int size) {
    QByteArray out;
    while (out.size() < size)
        out += seed;
    return out.left(size);
}

class InstallerDownloadTest : public ::testing::Test {
  protected:
    // Order matters from here on: the mock's folder lies in state.dir, env passes on the mock's
    // CA, and the log takes state.clock. Members are built in this order and destroyed in reverse,
    // so each outlives those that use it.
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString(), {{"0"}, {"0"}}};
    ScopedBackendEnv env{{{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}}};
    LogService log{state.clock, [](const QString&) {}, LogService::Settings{}};
    // The TEMP stand-in, and the user's own download folder in it.
    QString base = state.dir.filePath("temp");
    // Has to match the name the service gives the folder for the effective user, or the checks of
    // target, part and meta would look in the wrong place.
    QString folder = base + QStringLiteral("/Brenlow-update-%1").arg(::geteuid());
    QString target = folder + "/" + kInstallerFileName;
    QString part = target + ".part";
    QString meta = part + ".meta";
    std::vector<double> progress;

    // Overrides the caller's folder with base, so the downloads stay inside the test's own folder.
    // Services made here share the preferences, clock and log of the fixture.
    UpdateService service(UpdateSettings settings = {}) {
        settings.folder = base;
        return UpdateService(state.prefs, state.clock, log, settings);
    }
    QString url(const QString& name) const { return mock.httpsBase(0) + "/installer/" + name; }
    void installers(const QJsonObject& specs) { mock.script(QJsonObject{{"installers", specs}}); }
    // Reads the result only once the task is done; one that is still running gives "not finished"
    // instead. The service is a parameter so that it lives through the wait. Progress adds up over
    // the downloads of one test, as nothing clears it.
    std::expected<QString, QString> download(const QStringList& urls, UpdateService svc) {
        auto task = svc.downloadUpdate(urls, kInstallerFileName, [this](double p) { progress.push_back(p); });
        EXPECT_TRUE(waitUntil([&] { return task.done(); }, 60000));
        return task.done() ? task.result() : std::unexpected(QStringLiteral("not finished"));
    }
    std::expected<QString, QString> download(const QStringList& urls) { return download(urls, service()); }
    QByteArray fileBytes(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Leaves out requests of another method, such as the probes, so the counts and headers taken
    // from it belong to real fetches.
    QList<QJsonObject> gets(const QString& name) {
        QList<QJsonObject> out;
        for (const auto& r : mock.requestsTo("/installer/" + name))
            if (r.value("method").toString() == "GET") out << r;
        return out;
    }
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
    // A missing header reads as an empty string, which is how the tests see that no range was
    // asked for.
    static QString header(const QJsonObject& request, const char* name) {
        return request.value("headers").toObject().value(name).toString();
    }
};

// With one source there is nothing to rank, so the mock must see exactly one request, whatever its
// method, and that one asks for no range.
TEST_F(InstallerDownloadTest, OneSourceIsFetchedWholeWithoutAProbe) {
    installers({{"a.exe", QJsonObject{{"size", 300000}, {"seed", "abc"}, {"etag", "\"v1\""}}}});
    // A stale installer of an earlier run is replaced.
    QDir().mkpath(folder);
    QFile old(target);
    old.open(QIODevice::WriteOnly);
    old.write("old");
    old.close();
    // A signed link: what it carries in its query never reaches the log.
    const auto got = download({url("a.exe") + "?token=s3cr3t-link-value"});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, target);
    for (const auto& e : log.snapshot())
        EXPECT_FALSE(e.message.contains("s3cr3t")) << e.message;
    EXPECT_EQ(fileBytes(target), installerBytes("abc", 300000));
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_FALSE(QFileInfo::exists(meta));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_TRUE(mock.requestsTo("/installer/a.exe").size() == 1);
    ASSERT_EQ(gets("a.exe").size(), 1);
    EXPECT_TRUE(header(gets("a.exe")[0], "range").isEmpty());
    for (const QString& line : updateLines())
        EXPECT_FALSE(line.startsWith("Picked download order: ")) << line;
    EXPECT_TRUE(
        updateLines().contains("Downloaded 300000B from src[0] 127.0.0.1 resume=0B expected=300000B") ||
        updateLines().last().startsWith("Downloaded 300000B from src[0] "))
        << updateLines().join("\n");
}

// The probe of a.exe gets a 503, c.exe answers after 1500 ms and b.exe without delay, so the order
// is b, c, a: a slow answer still ranks before a failed one. The failed source stays in the list,
// as the last resort.
TEST_F(InstallerDownloadTest, SourcesAreTriedInOrderOfTheirProbes) {
    installers({{"a.exe", QJsonObject{{"size", 1000}, {"head_status", 503}}},
                {"b.exe", QJsonObject{{"size", 1000}, {"seed", "b"}}},
                {"c.exe", QJsonObject{{"size", 1000}, {"head_delay_ms", 1500}}}});
    auto svc = service();
    auto ranking = svc.rankDownloadSources({url("a.exe"), url("b.exe"), url("c.exe")});
    ASSERT_TRUE(waitUntil([&] { return ranking.done(); }));
    EXPECT_EQ(ranking.result(), (QStringList{url("b.exe"), url("c.exe"), url("a.exe")}));
    const QString line = updateLines().last();
    EXPECT_TRUE(line.startsWith("Picked download order: src[0]=")) << line;
    EXPECT_TRUE(line.endsWith("(fail)")) << line;
    // The two sources that answered are logged with their times, the third only as failed.
    EXPECT_EQ(line.count("ms)"), 2) << line;
}

// The first reply breaks off after 70000 of 200000 bytes. Those are bytes 0 to 69999, so the
// second request asks for "bytes=70000-" and carries the recorded ETag in If-Range, and two
// requests together give the whole file.
TEST_F(InstallerDownloadTest, ACutDownloadResumesFromTheBytesOnDisk) {
    installers({{"a.exe", QJsonObject{{"size", 200000},
                                      {"etag", "\"v1\""},
                                      {"faults", QJsonArray{QJsonObject{{"cut_after", 70000}}}}}}});
    const auto got = download({url("a.exe")});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(fileBytes(target), installerBytes("brenlow-installer", 200000));
    const auto asked = gets("a.exe");
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(header(asked[1], "range"), "bytes=70000-");
    EXPECT_EQ(header(asked[1], "if-range"), "\"v1\"");
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), 0.0) != progress.end());
    EXPECT_TRUE(updateLines().join("\n").contains(" stream failed after 70000B expected=200000B resume=0B: "))
        << updateLines().join("\n");
}

// The reply is scripted without an ETag, so nothing could show that the rest still belongs to the
// same file, and a.exe is not asked again. The probe of b.exe fails so that it comes second in the
// order; its GET is served all the same.
TEST_F(InstallerDownloadTest, ACutWithoutValidatorMovesToTheNextSourceFromZero) {
    installers(
        {{"a.exe", QJsonObject{{"size", 100000}, {"faults", QJsonArray{QJsonObject{{"cut_after", 30000}}}}}},
         {"b.exe", QJsonObject{{"size", 100000}, {"head_status", 503}}}});
    const auto got = download({url("a.exe"), url("b.exe")});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(gets("a.exe").size(), 1);
    ASSERT_EQ(gets("b.exe").size(), 1);
    EXPECT_TRUE(header(gets("b.exe")[0], "range").isEmpty());
    // Had the 30000 bytes of a.exe stayed in front, the file would have 130000.
    EXPECT_EQ(fileBytes(target).size(), 100000);
}

// Two downloads in turn: the first finds a partial file without a record, the second one with a
// record whose validator is out of date.
TEST_F(InstallerDownloadTest, PartialFilesOfAnotherSourceOrAChangedFileStartOver) {
    QDir().mkpath(folder);
    // A partial file without a record: deleted, fetched without a range.
    QFile stray(part);
    stray.open(QIODevice::WriteOnly);
    stray.write(QByteArray(500, 'x'));
    stray.close();
    installers({{"a.exe", QJsonObject{{"size", 5000}, {"etag", "\"v2\""}}}});
    ASSERT_TRUE(download({url("a.exe")}).has_value());
    EXPECT_TRUE(header(gets("a.exe").last(), "range").isEmpty());

    // A record of the same URL with an old validator: the server answers 200 and the record is
    // rewritten with the new one while the body arrives.
    stray.open(QIODevice::WriteOnly);
    stray.write(QByteArray(500, 'x'));
    stray.close();
    ASSERT_TRUE(writeResumeRecord(meta, {url("a.exe"), "\"v1\""}));
    installers({{"a.exe", QJsonObject{{"size", 5000},
                                      {"etag", "\"v2\""},
                                      {"faults", QJsonArray{QJsonObject{{"cut_after", 1000}}}}}}});
    ASSERT_TRUE(download({url("a.exe")}).has_value());
    const auto asked = gets("a.exe");
    // Counted from the end, because requests of the first download may still be in the list. This
    // one asks from the 500 planted bytes; the 200 reply replaces them and breaks off after 1000,
    // so the next asks from 1000, not 1500, with the new validator.
    EXPECT_EQ(header(asked[asked.size() - 2], "range"), "bytes=500-");
    EXPECT_EQ(header(asked.last(), "range"), "bytes=1000-");
    EXPECT_EQ(header(asked.last(), "if-range"), "\"v2\"");
    // The planted bytes are all 'x', a letter the served content does not have, so one left behind
    // would show here.
    EXPECT_EQ(fileBytes(target), installerBytes("brenlow-installer", 5000));
}

TEST_F(InstallerDownloadTest, ARefusedOrBrokenResumeRestartsOnTheSameSource) {
    QDir().mkpath(folder);
    // Plants a partial file of 'x' bytes with a record for a.exe. A failed ASSERT in here leaves
    // only the lambda; the test itself goes on.
    auto seedPartial = [&](int bytes) {
        QFile f(part);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(bytes, 'x'));
        f.close();
        ASSERT_TRUE(writeResumeRecord(meta, {url("a.exe"), "\"v1\""}));
    };
    // Past the end: 416, then a whole download.
    seedPartial(9000);
    // The record's validator is the one a.exe has, so it is the range alone that gets refused:
    // 9000 lies beyond the 4000 bytes of the file.
    installers({{"a.exe", QJsonObject{{"size", 4000}, {"etag", "\"v1\""}}}});
    ASSERT_TRUE(download({url("a.exe")}).has_value());
    EXPECT_EQ(fileBytes(target).size(), 4000);
    EXPECT_TRUE(updateLines().join("\n").contains(" rejected resume at 9000B, restarting"));
    // A range that starts elsewhere than asked.
    seedPartial(1000);
    // The request asks from byte 1000 and the reply covers 1001-3999. Appending it would leave out
    // one byte, so it is turned down and the file is fetched whole.
    installers({{"a.exe", QJsonObject{{"size", 4000},
                                      {"etag", "\"v1\""},
                                      {"faults", QJsonArray{QJsonObject{{"bad_range", true}}}}}}});
    ASSERT_TRUE(download({url("a.exe")}).has_value());
    EXPECT_EQ(fileBytes(target), installerBytes("brenlow-installer", 4000));
    EXPECT_TRUE(updateLines().join("\n").contains(" invalid resume response range=bytes 1001-3999/4000"));
}

// The server ignores If-Range and sends the rest of a file that changed meanwhile: its new
// validator gives it away, and the download starts over rather than splice two files.
TEST_F(InstallerDownloadTest, A206WithAChangedValidatorStartsOver) {
    QDir().mkpath(folder);
    QFile f(part);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
    f.close();
    ASSERT_TRUE(writeResumeRecord(meta, {url("a.exe"), "\"v1\""}));
    installers({{"a.exe", QJsonObject{{"size", 5000},
                                      {"etag", "\"v2\""},
                                      {"faults", QJsonArray{QJsonObject{{"stale_range", true}}}}}}});
    // The reply's range starts at 1000 as asked, so "v2" against the recorded "v1" is the only
    // sign of the change. The second request then asks for no range.
    const auto got = download({url("a.exe")});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(fileBytes(target), installerBytes("brenlow-installer", 5000));
    const auto asked = gets("a.exe");
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(header(asked[0], "range"), "bytes=1000-");
    EXPECT_TRUE(header(asked[1], "range").isEmpty());
    EXPECT_TRUE(updateLines().join("\n").contains(" invalid resume response range=bytes 1000-4999/5000"))
        << updateLines().join("\n");
}

// Neither the published size nor, without one, the fixed limit can be passed: whatever the server
// announces or sends, nothing of such a file is kept.
TEST_F(InstallerDownloadTest, ADownloadStopsAtItsBound) {
    // One row of the table: the size published for the installer, the limit from the settings, and
    // whether the reply announces its length. The file served has 5000 bytes in each case.
    struct Case {
        const char* name;
        std::optional<qint64> published;
        qint64 limit;
        bool withLength;
        const char* error;  // nothing: it fits
    };
    // A published size takes the place of the limit: 5000 bytes pass with 5000 published though
    // the limit is 4096, and fail with 1000 published under a limit of 1073741824. Both bounds are
    // inclusive, as the last two rows show. Without an announced length the excess can only be
    // noticed while the body arrives.
    const Case cases[] = {
        {"announced past the published size", 1000, 1LL << 30, true,
         "installer larger than its published size of 1000 bytes"},
        {"sent past the published size", 1000, 1LL << 30, false,
         "installer larger than its published size of 1000 bytes"},
        {"announced past the limit", std::nullopt, 4096, true,
         "installer larger than the limit of 4096 bytes"},
        {"sent past the limit", std::nullopt, 4096, false, "installer larger than the limit of 4096 bytes"},
        {"exactly the published size", 5000, 4096, true, nullptr},
        {"exactly the limit", std::nullopt, 5000, false, nullptr},
    };
    for (const Case& c : cases) {
        QJsonArray faults;
        if (!c.withLength) faults.append(QJsonObject{{"no_length", true}});
        installers({{"a.exe", QJsonObject{{"size", 5000}, {"etag", "\"v1\""}, {"faults", faults}}}});
        auto svc = service(UpdateSettings{.maxDownloadBytes = c.limit});
        auto task = svc.downloadUpdate({url("a.exe")}, kInstallerFileName, {}, c.published);
        ASSERT_TRUE(waitUntil([&] { return task.done(); }, 60000)) << c.name;
        if (!c.error) {
            ASSERT_TRUE(task.result().has_value()) << c.name << ": " << task.result().error();
            EXPECT_EQ(fileBytes(target), installerBytes("brenlow-installer", 5000)) << c.name;
            // Removed so that the next case starts without an installer and is judged by its own
            // file.
            QFile::remove(target);
            continue;
        }
        ASSERT_FALSE(task.result().has_value()) << c.name;
        EXPECT_EQ(task.result().error(), c.error) << c.name;
        // Not resumed either: one request, no partial file or record left.
        EXPECT_FALSE(QFileInfo::exists(part)) << c.name;
        EXPECT_FALSE(QFileInfo::exists(meta)) << c.name;
        EXPECT_FALSE(QFileInfo::exists(target)) << c.name;
        // Only the end of the line is compared; the byte counts before it are left open.
        EXPECT_TRUE(lastUpdateLine().endsWith(QStringLiteral("B: ") + c.error)) << lastUpdateLine();
    }
}

// Another user can neither take the folder's name first nor reach into it.
TEST_F(InstallerDownloadTest, DownloadsGoToAFolderOfTheUsersOwn) {
    installers({{"a.exe", QJsonObject{{"size", 3000}, {"etag", "\"v1\""}}}});
    auto got = download({url("a.exe")});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, target);
    // lstat reads the entry itself and does not follow a link. A failed call gives 07777, which
    // cannot pass for the expected 0700.
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(mode(folder), 0700u);

    // The name held by someone else, or a link: a fresh folder of the user's own, the other left alone.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    const QString elsewhere = state.dir.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    // In each round the expected name is taken beforehand: by a folder of another owner, by a link
    // to elsewhere, or by a folder of the user's own that others may write to.
    for (const char* squat : {"other user's folder", "link", "folder open to all"}) {
        // A leftover link is removed as such; removeRecursively would work on the folder behind
        // it.
        if (QFileInfo(folder).isSymLink()) {
            QFile::remove(folder);
        } else {
            QDir(folder).removeRecursively();
        }
        if (std::string_view(squat) == "link") {
            ASSERT_TRUE(QFile::link(elsewhere, folder));
        } else {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
            if (std::string_view(squat) == "other user's folder") {
                // Handing a folder to another user takes root, which is why this part is skipped
                // for everyone else.
                ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
            }
        }
        got = download({url("a.exe")});
        ASSERT_TRUE(got.has_value()) << squat << ": " << got.error();
        const QString fresh = QFileInfo(*got).absolutePath();
        // The new name is the usual one followed by "-" and more, so the file is found through the
        // returned path and not through the fixture's target.
        EXPECT_TRUE(fresh.startsWith(folder + "-")) << squat << ": " << *got;
        EXPECT_EQ(mode(fresh), 0700u) << squat;
        EXPECT_EQ(fileBytes(*got), installerBytes("brenlow-installer", 3000)) << squat;
        // Hidden and system entries count as well, so a dot file written into the taken folder
        // would be found. For the link this looks into elsewhere.
        EXPECT_TRUE(
            QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            << squat;
        EXPECT_TRUE(QDir(elsewhere).isEmpty()) << squat;
    }
}

// The server sends 100000 of 300000 bytes and goes quiet. Reaching the idle limit of 5000 ms must
// count as a break that can be resumed, not as the end of the download.
TEST_F(InstallerDownloadTest, AStalledBodyFailsOnTheIdleLimitAndResumes) {
    installers({{"a.exe", QJsonObject{{"size", 300000},
                                      {"etag", "\"v1\""},
                                      {"faults", QJsonArray{QJsonObject{{"stall_after", 100000}}}}}}});
    auto svc = service(UpdateSettings{.idleTimeoutMs = 5000});
    auto task =
        svc.downloadUpdate({url("a.exe")}, kInstallerFileName, [this](double p) { progress.push_back(p); });
    // The clock may move only once the sent bytes are on disk, since the limit counts from the
    // last data that arrived.
    ASSERT_TRUE(waitUntil([&] { return partialFileLength(part) == 100000; }));
    // While it runs, the partial file and its record are the user's alone.
    for (const QString& f : {part, meta})
        EXPECT_EQ(QFileInfo(f).permissions() &
                      (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                  QFileDevice::Permissions())
            << f;
    state.clock.advance(4999);
    // At 4999 ms the limit is one short. The brief real pause and a pass of the event loop let a
    // timeout that came too early show itself.
    QThread::msleep(50);
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.done());
    state.clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return task.done(); }));
    ASSERT_TRUE(task.result().has_value()) << task.result().error();
    EXPECT_EQ(header(gets("a.exe").last(), "range"), "bytes=100000-");
    EXPECT_TRUE(updateLines().join("\n").contains(
        "stream failed after 100000B expected=300000B resume=0B: TimeoutException"))
        << updateLines().join("\n");
}

// No ETag is scripted, so the stall is not followed by a resume. The clock moves only once: a
// second attempt that stalled too would leave the task waiting and unfinished.
TEST_F(InstallerDownloadTest, ASourceThatKeepsStallingFails) {
    installers(
        {{"a.exe", QJsonObject{{"size", 50000},
                               {"faults", QJsonArray{QJsonObject{{"stall_after", 1000}, {"times", 2}}}}}}});
    auto svc = service(UpdateSettings{.idleTimeoutMs = 5000});
    auto task = svc.downloadUpdate({url("a.exe")}, kInstallerFileName, {});
    ASSERT_TRUE(waitUntil([&] { return partialFileLength(part) == 1000; }));
    state.clock.advance(5000);
    ASSERT_TRUE(waitUntil([&] { return task.done(); }));
    ASSERT_FALSE(task.result().has_value());
    EXPECT_TRUE(task.result().error().contains("no body data")) << task.result().error();
    EXPECT_FALSE(QFileInfo::exists(part));
}

// Plain http is refused by default, before a request goes out. allowLoopbackHttp admits it for a
// loopback address and still refuses another host.
TEST_F(InstallerDownloadTest, OnlyHttpsSourcesAreUsed) {
    installers({{"a.exe", QJsonObject{{"size", 100}}}});
    const QString plain = mock.httpBase(0) + "/installer/a.exe";
    auto refused = download({plain});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no https download source");
    EXPECT_TRUE(mock.requestsTo("/installer/a.exe").isEmpty());
    EXPECT_FALSE(download({"http://dl.example/a.exe"}, service(UpdateSettings{.allowLoopbackHttp = true}))
                     .has_value());
    EXPECT_TRUE(download({plain}, service(UpdateSettings{.allowLoopbackHttp = true})).has_value());
}

TEST_F(InstallerDownloadTest, EverySourceFailingReportsTheLastError) {
    // The only source answers 404, which makes the download move on to the next one; as there is
    // none, this error becomes the result.
    installers({{"a.exe", QJsonObject{{"size", 100}, {"faults", QJsonArray{QJsonObject{{"status", 404}}}}}}});
    auto failed = download({url("a.exe")});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().contains("HTTP 404")) << failed.error();
    EXPECT_TRUE(updateLines().join("\n").contains("src[0] 127.0.0.1 HTTP 404, trying next") ||
                updateLines().join("\n").contains(" HTTP 404, trying next"));
    // An empty list of sources is a failure too, not a download with nothing to do.
    EXPECT_FALSE(download({}).has_value());
}

// The installer as a script that records which content ran.
QByteArray markerScript(const QString& marker, const char* word) {
    // Both values go in with one arg call, so a %1 or %2 inside the path is not replaced in turn.
    // The path stands in single quotes and must not contain one itself.
    return QStringLiteral("#!/bin/sh\necho %1 > '%2'\n").arg(QLatin1String(word), marker).toUtf8();
}
// Gives lower-case hex, the form launchVerifiedInstaller compares with.
QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}
// Truncate drops the old content but keeps the permissions of an existing file, so callers set
// them after creating it. A short write gives false.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

TEST_F(InstallerDownloadTest, OnlyTheVerifiedContentIsStarted) {
    QDir().mkpath(folder);
    const QString marker = state.dir.filePath("ran");
    const QByteArray good = markerScript(marker, "good");
    const QByteArray evil = markerScript(marker, "evil");
    ASSERT_TRUE(writeFile(target, good));
    // Access for the owner alone lets the file be held whatever the umask is; one that others may
    // write to is refused. It has no execute permission either, so the start cannot depend on one.
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);

    // No published hash, or a file swapped for other content before the check: refused, deleted.
    EXPECT_EQ(launchVerifiedInstaller(target, "").error().kind, LaunchFailure::Kind::unverified);
    // The call above stopped at the empty hash and left the file, so this writes into it and its
    // permissions stay. It can therefore be held, and it is the hash that refuses and deletes it.
    ASSERT_TRUE(writeFile(target, evil));
    const auto swapped = launchVerifiedInstaller(target, sha256Of(good));
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().kind, LaunchFailure::Kind::unverified);
    EXPECT_FALSE(QFileInfo::exists(target));

    // Held after the check, a swap of the path changes nothing: the checked content runs.
    ASSERT_TRUE(writeFile(target, good));
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    auto held = platform::hold_installer(target.toStdString());
    ASSERT_TRUE(held.has_value()) << held.error().text;
    const QString other = state.dir.filePath("other");
    ASSERT_TRUE(writeFile(other, evil));
    // Puts the other script under the same path. The held file loses its name, but its content
    // lasts while it is open, as the read and the start below show.
    ASSERT_TRUE(QFile::remove(target));
    ASSERT_TRUE(QFile::rename(other, target));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    ASSERT_TRUE((*held)->read_content([&](std::span<const std::uint8_t> p) {
        hash.addData(
            QByteArrayView(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size())));
    }));
    EXPECT_EQ(QString::fromLatin1(hash.result().toHex()), sha256Of(good));
    ASSERT_TRUE((*held)->launch_detached().has_value());
    // The script runs detached, so the test waits for its marker; trimmed takes off the newline of
    // echo. Had the path been started instead, the marker would read "evil".
    ASSERT_TRUE(waitUntil([&] { return fileBytes(marker).trimmed() == "good"; }, 20000))
        << fileBytes(marker).constData();

    // The whole path: verified and started.
    QFile::remove(marker);
    // The old marker already read "good" and would have met the wait below without a start, hence
    // its removal first. The path still holds the other script, which is written over here.
    ASSERT_TRUE(writeFile(target, good));
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(launchVerifiedInstaller(target, sha256Of(good)).has_value());
    ASSERT_TRUE(waitUntil([&] { return fileBytes(marker).trimmed() == "good"; }, 20000));
}

// Whoever else may write to the file could change it after a check, so holding it is refused from
// the start, before a hash is computed.
TEST_F(InstallerDownloadTest, AFileOthersMayWriteIsNotHeld) {
    QDir().mkpath(folder);
    ASSERT_TRUE(writeFile(target, "x"));
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther);
    EXPECT_FALSE(platform::hold_installer(target.toStdString()).has_value());
    const QString link = folder + "/link.exe";
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_FALSE(platform::hold_installer(link.toStdString()).has_value());
}

}  // namespace
}  // namespace brenlow::update
