// The demo's walkthrough as scripts/run-demo runs it without a display, here offscreen inside a
// fresh network namespace with only loopback: it must pass every step (sign-in, connect, a fetch
// through the proxy port, a node switch, disconnect, quit, the system proxy put back), write a
// screenshot of each, and leave no process behind.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DemoWalkthrough, SignsInConnectsSwitchesNodeDisconnectsAndQuitsLeavingNothing) {
    if (!testing_support::NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    QTemporaryDir dir;
    const fs::path folder = fs::path(dir.path().toStdString()) / "demo";
    testing_support::NetNs ns = testing_support::NetNs::create("demo");
    const auto r = ns.run({"env", "QT_QPA_PLATFORM=offscreen", BRENLOW_BIN_DIR "/brenlow-demo", "--walkthrough",
                           "--folder", folder.string()},
                          270s);
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.out << "\n" << r.err;
    for (const char* shot : {"1-sign-in", "2-signed-in", "3-connected", "4-switched-node", "5-disconnected"}) {
        const fs::path file = folder / "screenshots" / (std::string(shot) + ".png");
        std::error_code ec;
        EXPECT_GT(fs::file_size(file, ec), 10'000u) << file;
    }
    const auto left = ns.processes_left();
    EXPECT_TRUE(left.empty()) << "processes left in the namespace:\n" << left;
}

}  // namespace
