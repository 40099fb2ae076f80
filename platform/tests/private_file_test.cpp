/*
 * Writes a secret file for another user over planted links and checks its owner, mode and content,
 * then checks which user and folder are derived from the environment. Dir and EnvVar are scope
 * guards: their destructors remove the scratch folder and put variables back even when an ASSERT
 * leaves a test early. The write test is one sequence, in which the refused writes at its end must
 * leave the content of the last accepted one. The environment belongs to the whole process, so
 * these cases cannot share it with threads that read it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "file_text.hpp"
#include "platform/installing_user.hpp"
#include "platform/private_file.hpp"

namespace {

namespace fs = std::filesystem;
using platform::InstallingUser;

using platform_test::file_text;

// Sets or clears a variable for the scope of one case.
class EnvVar {
  public:
    // The old value is copied into a string before the change, because the pointer from getenv may
    // not survive setenv. An absent value unsets the variable, which differs from setting it to an
    // empty string.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // An empty old_ means the variable was not set before, so it is removed again and not left as
    // an empty one.
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Holds the pointer and not a copy, so the name must outlive the guard. The callers pass
    // string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A scratch folder with the process id in its name, so that test processes running side by side do
// not share it.
struct Dir {
    fs::path path = fs::temp_directory_path() / ("private-file-" + std::to_string(::getpid()));
    Dir() {
        // Clears what an earlier process with the same id may have left behind, so a test starts
        // from an empty folder.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Dir() { fs::remove_all(path); }
};

TEST(PrivateFile, OnlyTheGivenUserOwnsAndReadsItAndNoLinkIsFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    Dir d;
    const InstallingUser nobody{"65534", d.path};
    const auto target = d.path / "api-token";
    const auto victim = d.path / "victim";
    std::ofstream(victim) << "keep";
    // Links at the target and at the temporary name must be replaced, never written through.
    fs::create_symlink(victim, target);
    // The temporary name is the target plus ".tmp-" and the process id. The write runs in this
    // same process, so the planted link sits exactly where the temporary file goes.
    fs::create_symlink(victim, fs::path(target.string() + ".tmp-" + std::to_string(::getpid())));

    ASSERT_TRUE(platform::write_private_file(target, "secret", nobody));
    EXPECT_EQ(file_text(victim), "keep");
    struct stat st {};
    // Uses lstat because stat would follow a link left at the target and describe the victim file
    // instead.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    // The mask keeps the permission bits and the set-id and sticky bits, so 0600 also means that
    // none of the latter are set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(file_text(target), "secret");

    ASSERT_TRUE(platform::write_private_file(target, "second", nobody));
    EXPECT_EQ(file_text(target), "second");
    // A user id that is not a number and a missing folder are both refused. The check after them
    // shows that the first refusal left the earlier content in place.
    EXPECT_FALSE(platform::write_private_file(target, "x", InstallingUser{"not-a-uid", d.path}));
    EXPECT_FALSE(platform::write_private_file(d.path / "no-dir" / "f", "x", nobody));
    EXPECT_EQ(file_text(target), "second");
}

// LOCALAPPDATA wins when set; otherwise the folder is LocalAppData below the state folder, so
// "/st" gives "/st/LocalAppData". With neither set, root gets a folder in /var/lib and another
// user one under .local/state. A SUDO_UID that is not a number, such as "x1", falls back to the
// real user of the process.
TEST(InstallingUser, IsTheUserBehindSudoWithThatUsersFolder) {
    struct Case {
        std::optional<std::string> sudo_uid, local_app_data, state_dir;
        std::string id;
        fs::path folder;
    } cases[] = {
        {"4242", "/la", "/st", "4242", "/la"},
        {"4242", std::nullopt, "/st", "4242", "/st/LocalAppData"},
        {"0", std::nullopt, std::nullopt, "0", "/var/lib/brenlow/LocalAppData"},
        {"65534", std::nullopt, std::nullopt, "65534", "/nonexistent/.local/state/brenlow/LocalAppData"},
        {"x1", "/la", std::nullopt, std::to_string(::getuid()), "/la"},
    };
    for (const auto& c : cases) {
        // The guards last for one pass of the loop, so a variable that one case sets is not seen
        // by the next.
        EnvVar a("SUDO_UID", c.sudo_uid), b("LOCALAPPDATA", c.local_app_data), s("BRENLOW_STATE_DIR", c.state_dir);
        auto u = InstallingUser::current();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->id, c.id) << c.id;
        EXPECT_EQ(u->local_app_data, c.folder) << c.id;
    }
}

}  // namespace
