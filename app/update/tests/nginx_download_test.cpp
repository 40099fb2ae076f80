// The installer download against nginx on loopback with a certificate of a test CA: what a real
// web server answers to ranges, If-Range and validators, and to a resume past the end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"
#include "update/download_files.hpp"
#include "update/update_service.hpp"

namespace brenlow::update {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back in network
// byte order. The socket is closed again so that nginx can bind the same port.
int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Each test gets its own nginx, CA and files below one temporary folder. It plants a partial file,
// downloads through UpdateService, then compares the installer and the statuses in nginx's access
// log.
class NginxDownloadTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    foundation::PreferenceStore prefs;
    foundation::ManualClock clock;
    foundation::LogService log{clock, [](const QString&) {}, foundation::LogService::Settings{}};
    std::unique_ptr<testing_support::TestCa> ca;
    testing_support::Process nginx;
    // Made in SetUp, since the CA whose certificate it passes on exists only then.
    std::unique_ptr<brenlow::testing::ScopedBackendEnv> env;
    int port = 0;
    QByteArray content;
    QString base = dir.filePath("temp");
    QString folder = base + QStringLiteral("/Brenlow-update-%1").arg(::geteuid());
    QString part = folder + "/" + kInstallerFileName + ".part";
    QString meta = part + ".meta";

    void SetUp() override {
        if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "no nginx";
        ca = std::make_unique<testing_support::TestCa>(root / "ca");
        const auto leaf = ca->issue("web", {"localhost"}, {"127.0.0.1"});
        env = std::make_unique<brenlow::testing::ScopedBackendEnv>(QList<std::pair<QByteArray, QByteArray>>{
            {"BRENLOW_EXTRA_CA", QByteArray::fromStdString(ca->ca_pem().string())}});
        fs::create_directories(root / "www");
        fs::create_directories(root / "nginx" / "tmp");
        // A little over 3 MiB of numbered lines, so bytes joined at a wrong offset would show in
        // the comparison.
        for (int i = 0; content.size() < 3 * 1024 * 1024; ++i)
            content += QByteArray::number(i) + " installer bytes served by nginx\n";
        std::ofstream(root / "www" / "setup.exe", std::ios::binary)
            .write(content.constData(), content.size());
        port = freeLoopbackPort();
        const std::string d = (root / "nginx").string(), tmp = (root / "nginx" / "tmp").string();
        // nginx runs as one process in the foreground, so killing it ends the server, and its
        // logs, pid file and temporary paths stay in the test's folder. The stream is a temporary:
        // the file is flushed and closed at the end of the statement, before nginx reads it.
        std::ofstream(root / "nginx" / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
            << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\n"
            << "http {\n  access_log " << d << "/access.log;\n  client_body_temp_path " << tmp
            << ";\n  proxy_temp_path " << tmp << ";\n  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path "
            << tmp << ";\n  scgi_temp_path " << tmp << ";\n  server {\n    listen 127.0.0.1:" << port
            << " ssl;\n"
            << "    ssl_certificate " << leaf.cert.string() << ";\n    ssl_certificate_key "
            << leaf.key.string() << ";\n    root " << (root / "www").string() << ";\n  }\n}\n";
        nginx = testing_support::Process::spawn(
            {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
        // nginx writes its pid file after opening its listening sockets, so a download can connect
        // from then on.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(QString::fromStdString(d + "/nginx.pid")); }, 10000))
            << nginx.err();
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no process was started.
        if (nginx.pid() > 0) nginx.kill();
    }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1/setup.exe").arg(port); }
    // nginx's validator: hex modification time and hex size.
    QString etag() const {
        // Taken from the file itself, so it equals what nginx sends; a size of 5000 would end the
        // tag in "-1388".
        struct stat st {};
        ::stat((root / "www" / "setup.exe").c_str(), &st);
        return QStringLiteral("\"%1-%2\"")
            .arg(qlonglong(st.st_mtime), 0, 16)
            .arg(qlonglong(st.st_size), 0, 16);
    }
    // Writes the true beginning of the served file, so a correct resume gives identical content.
    // left() stops at the end, so a larger count writes the whole file.
    void seedPartial(qsizetype bytes, const QString& validator) {
        QDir().mkpath(folder);
        QFile f(part);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content.left(bytes));
        f.close();
        ASSERT_TRUE(writeResumeRecord(meta, {url(), validator}));
    }
    std::expected<QString, QString> download(std::vector<double>* progress = nullptr) {
        UpdateService service(prefs, clock, log, UpdateSettings{.folder = base});
        auto task = service.downloadUpdate({url()}, kInstallerFileName, [progress](double p) {
            if (progress) progress->push_back(p);
        });
        EXPECT_TRUE(waitUntil([&] { return task.done(); }, 60000));
        return task.done() ? task.result() : std::unexpected(QStringLiteral("not finished"));
    }
    QByteArray downloaded() {
        QFile f(folder + "/" + kInstallerFileName);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList statuses() {
        QFile f(QString::fromStdString((root / "nginx" / "access.log").string()));
        QStringList out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        // Split at spaces, a line of nginx's default format has the quote and method as word 5 and
        // the status as word 8. The empty piece after the last newline is too short and drops out.
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() > 8) out << QString::fromLatin1(words[5] + ' ' + words[8]);  // "GET 206
        }
        return out;
    }
};

TEST_F(NginxDownloadTest, ResumesWithARangeWhileTheValidatorHolds) {
    seedPartial(1'000'000, etag());
    std::vector<double> progress;
    const auto got = download(&progress);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(downloaded(), content);
    // A single 206 means that the rest came in one request and nothing was fetched anew.
    EXPECT_EQ(statuses(), QStringList{"\"GET 206"});
    ASSERT_FALSE(progress.empty());
    // 1000000 of a little over 3145728 bytes is about 0.318.
    EXPECT_GT(progress.front(), 0.3);  // counted from the bytes already on disk
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_FALSE(QFile::exists(meta));
}

TEST_F(NginxDownloadTest, AChangedFileIsFetchedWholeAndAResumePastTheEndRestarts) {
    // The served file does not have this validator, so If-Range fails and nginx sends all of it
    // with 200 instead of the range.
    seedPartial(500'000, "\"0-0\"");
    ASSERT_TRUE(download().has_value());
    EXPECT_EQ(downloaded(), content);
    EXPECT_EQ(statuses().last(), "\"GET 200");

    // This writes the whole file, and the ten bytes appended below put the resume point past its
    // end. The validator is the current one, so the range itself is judged: 416, then a whole
    // fetch with 200.
    seedPartial(content.size() + 10, etag());
    QFile f(part);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(QByteArray(10, 'x'));
    f.close();
    ASSERT_TRUE(download().has_value());
    EXPECT_EQ(downloaded(), content);
    const QStringList s = statuses();
    ASSERT_GE(s.size(), 3);
    EXPECT_EQ(s[s.size() - 2], "\"GET 416");
    EXPECT_EQ(s.last(), "\"GET 200");
}

}  // namespace
}  // namespace brenlow::update
