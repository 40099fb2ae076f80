#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "file_text.hpp"
#include "platform/durable_file.hpp"

namespace {

namespace fs = std::filesystem;

using platform_test::file_text;

// A file the system writes into a user's folder: a link the user planted at the temporary
// name must not turn the write into one of the file it points to.
TEST(DurableFile, ReplacesTheTargetButNeverWritesThroughALinkAtTheTemporaryName) {
    const auto dir = fs::temp_directory_path() / ("durable-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "victim") << "keep";
    ASSERT_TRUE(platform::replace_file_durably(dir / "state", dir / "state.tmp", "one"));
    EXPECT_EQ(file_text(dir / "state"), "one");

    fs::create_symlink(dir / "victim", dir / "state.tmp");
    EXPECT_FALSE(platform::replace_file_durably(dir / "state", dir / "state.tmp", "two"));
    EXPECT_EQ(file_text(dir / "victim"), "keep");
    EXPECT_EQ(file_text(dir / "state"), "one");
    fs::remove_all(dir);
}

}  // namespace
