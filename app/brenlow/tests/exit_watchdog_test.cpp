// The exit watchdog in a program of its own (this test binary again): a teardown that hangs is
// ended at the limit with the line that says why, and a teardown that ends disarms it at once.
#include "brenlow/exit_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace brenlow::app {
namespace {

using namespace std::chrono_literals;

const char* childMode() {
    return std::getenv("BRENLOW_WATCHDOG_CHILD");
}

testing_support::Process spawnChild(const std::string& test, const std::string& mode) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    testing_support::Process::Options opts;
    opts.env["BRENLOW_WATCHDOG_CHILD"] = mode;
    // The child runs its one test whole, whichever shard of the program started it.
    opts.env["GTEST_TOTAL_SHARDS"] = "1";
    opts.env["GTEST_SHARD_INDEX"] = "0";
    return testing_support::Process::spawn({self, "--gtest_filter=ExitWatchdog." + test}, opts);
}

TEST(ExitWatchdog, EndsAHungTeardownAtItsLimitAndSaysWhy) {
    if (childMode()) {
        ExitWatchdog watchdog;
        watchdog.arm(300ms, 7, "teardown");
        std::this_thread::sleep_for(120s);  // a destructor that never returns
        return;
    }
    auto child = spawnChild("EndsAHungTeardownAtItsLimitAndSaysWhy", "hang");
    const auto status = child.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the hung child was not ended";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 7);
    EXPECT_NE(child.err().find(exitWatchdogLine("teardown", 300ms, 7)), std::string::npos) << child.err();
}

TEST(ExitWatchdog, ATeardownThatEndsDisarmsIt) {
    if (childMode()) {
        ExitWatchdog watchdog;
        watchdog.arm(600s, 7, "teardown");
        return;  // the destructor must not wait for the limit
    }
    auto child = spawnChild("ATeardownThatEndsDisarmsIt", "end");
    const auto status = child.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the watchdog kept the process alive";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << child.out() << child.err();
    EXPECT_EQ(child.err().find("exit watchdog"), std::string::npos) << child.err();
}

}  // namespace
}  // namespace brenlow::app
