// The install folder as a user gets it: `cmake --install` of this build into a fresh prefix holds
// the shipped programs and the files they read beside them, and nothing of the tests; the app
// started from there by a normal user, with nothing set but a display, keeps its folders in that
// user's own home (0700) and writes nothing beside the programs. Inside a fresh network namespace
// with only loopback: the app's start-up asks the built-in backends, which must not be reached.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;

std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
    return out;
}

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Owned {
    uid_t uid = 0;
    unsigned mode = 0;
};

Owned owned(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, st.st_mode & 07777u};
}

TEST(Install, HoldsTheShippedProgramsWithTheirFilesAndTheAppRunsFromThereAsANormalUser) {
    if (!testing_support::NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path prefix = root / "prefix";
    const auto installed =
        testing_support::run({"cmake", "--install", BRENLOW_BUILD_DIR, "--prefix", prefix.string()}, 120s);
    ASSERT_TRUE(installed.status.exited && installed.status.code == 0) << installed.out << installed.err;

    // The shipped programs, the rule sets and the app's assets; the same files as the build's folder.
    std::set<std::string> expected{"bin/tessel", "bin/brenlow", "bin/brenlow-svcd", "bin/geosite-cn.mrs",
                                   "bin/geoip-cn.mrs"};
    for (const auto& f : files_below(fs::path(BRENLOW_SOURCE_DIR) / "data" / "assets"))
        expected.insert("bin/data/assets/" + f);
    const auto files = files_below(prefix);
    EXPECT_EQ(files, expected);
    for (const auto& f : expected) {
        if (f.ends_with(".mrs") || f.find("/assets/") != std::string::npos) {
            EXPECT_TRUE(bytes_of(prefix / f) == bytes_of(fs::path(BRENLOW_BIN_DIR) / f.substr(4)))
                << f << " differs from the build's copy";
        }
    }

    // A normal user's home; the install folder is root's, readable by everyone.
    const fs::path home = root / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

    testing_support::NetNs ns = testing_support::NetNs::create("install");
    QProcess app;
    app.setProcessChannelMode(QProcess::MergedChannels);
    // setpriv and env replace themselves with the program: the signal below reaches it.
    app.start(QStringLiteral("ip"),
              {"netns", "exec", QString::fromStdString(ns.name()), "setpriv", "--reuid=65534", "--regid=65534",
               "--clear-groups", "env", "-i", QString::fromStdString("HOME=" + home.string()), "USER=nobody",
               "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
               QString::fromStdString((prefix / "bin" / "brenlow").string())});
    ASSERT_TRUE(app.waitForStarted(10'000));
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    // Up once its start-up is done: the update check has failed in the namespace.
    while (!out.contains("[Update]") && app.state() == QProcess::Running && waited.elapsed() < 60'000) {
        app.waitForReadyRead(200);
        out += app.readAll();
    }
    app.waitForFinished(1000);
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20'000)) << "no exit after SIGTERM";
    out += app.readAll();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[Update]")) << out.toStdString();
    EXPECT_FALSE(out.contains("folder unavailable")) << out.toStdString();

    // Its work folder and preference folder: the user's own, in the user's home.
    const fs::path state = home / ".local" / "state" / "brenlow";
    for (const fs::path& f : {state, state / "LocalAppData" / "Brenlow", state / "AppData" / "Brenlow"}) {
        const auto o = owned(f);
        EXPECT_EQ(o.uid, kUser) << f;
        EXPECT_EQ(o.mode, 0700u) << f;
    }
    EXPECT_EQ(files_below(prefix), expected) << "the app wrote beside its programs";
    const auto left = ns.processes_left();
    EXPECT_TRUE(left.empty()) << "processes left in the namespace:\n" << left;
}

}  // namespace
}  // namespace install_test
