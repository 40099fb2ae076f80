// The user's folders as the app and the service see them: one rule for both, never a folder that
// all users share, and every folder made for a user that user's own (0700). Each case runs in a
// forked child, which can take another uid and a whole environment of its own.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/app_paths.hpp"
#include "platform/installing_user.hpp"
#include "platform/registry.hpp"
#include "platform/system_paths.hpp"

namespace user_folders_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;  // its home in the password database: /nonexistent

struct TempDir {
    fs::path path;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "user-folders-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct ChildEnv {
    std::optional<uid_t> uid;  // the uid (and gid) the child takes; none: stays root
    std::optional<std::string> home, local_app_data, app_data, state_dir, sudo_uid;
};

// Runs `body` in a child with exactly the variables given (and umask 022); its text comes back.
std::string in_child(const ChildEnv& env, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        for (const char* name : {"HOME", "LOCALAPPDATA", "APPDATA", "BRENLOW_STATE_DIR", "SUDO_UID",
                                 "BRENLOW_REGISTRY_FILE", "PROGRAMDATA"})
            ::unsetenv(name);
        const auto set = [](const char* name, const std::optional<std::string>& v) {
            if (v) ::setenv(name, v->c_str(), 1);
        };
        set("HOME", env.home);
        set("LOCALAPPDATA", env.local_app_data);
        set("APPDATA", env.app_data);
        set("BRENLOW_STATE_DIR", env.state_dir);
        set("SUDO_UID", env.sudo_uid);
        ::umask(022);
        if (env.uid && (::setgid(*env.uid) != 0 || ::setuid(*env.uid) != 0)) ::_exit(3);
        const std::string out = body();
        const ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
    return out;
}

std::string folders_seen() {
    return platform::SystemPaths::local_app_data().value_or("none").string() + "|" +
           platform::AppPaths::work_folder_path().string();
}

std::string recorded_for_installer() {
    const auto user = platform::InstallingUser::current();
    return user ? user->id + "|" + user->local_app_data.string() : "none";
}

TEST(UserFolders, TheAppsWorkFolderIsTheUsersOwnAndWhatTheServiceRecordsForThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    struct Case {
        const char* id;
        ChildEnv env;
        std::string local;  // LOCALAPPDATA as the process sees it; the work folder is its Brenlow
    } cases[] = {
        {"variable set", {kNobody, "/home/u", "/la"}, "/la"},
        {"HOME set", {kNobody, "/home/u"}, "/home/u/.local/state/brenlow/LocalAppData"},
        {"no HOME: the password database's home", {kNobody}, "/nonexistent/.local/state/brenlow/LocalAppData"},
        {"root: the system's state folder", {std::nullopt, "/root"}, "/var/lib/brenlow/LocalAppData"},
        {"root, variable set", {std::nullopt, "/root", "/la"}, "/la"},
        {"state folder set", {kNobody, "/home/u", std::nullopt, std::nullopt, "/st"}, "/st/LocalAppData"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_child(c.env, folders_seen), c.local + "|" + c.local + "/Brenlow") << c.id;
    }

    // The service, installed by root through sudo for that user, records the folder the user's own
    // process (without HOME, or with the password database's) uses.
    const std::string nobody = std::to_string(kNobody);
    EXPECT_EQ(in_child({std::nullopt, "/root", std::nullopt, std::nullopt, std::nullopt, nobody}, recorded_for_installer),
              nobody + "|/nonexistent/.local/state/brenlow/LocalAppData");
    // A user installing without sudo records the folder their own process uses.
    EXPECT_EQ(in_child({kNobody, "/home/u"}, recorded_for_installer),
              nobody + "|/home/u/.local/state/brenlow/LocalAppData");
}

// ProgramData is the machine's: a normal user's app reads the root service's token from it.
TEST(UserFolders, ProgramDataIsTheMachinesWhicheverAccountAsks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    const auto seen = [] { return platform::SystemPaths::program_data().string(); };
    struct Case {
        const char* id;
        ChildEnv env;
        std::string program_data;
    } cases[] = {
        {"normal user with a home", {kNobody, "/home/u"}, "/var/lib/brenlow/ProgramData"},
        {"normal user without a home", {kNobody}, "/var/lib/brenlow/ProgramData"},
        {"root", {std::nullopt, "/root"}, "/var/lib/brenlow/ProgramData"},
        {"state folder set", {kNobody, "/home/u", std::nullopt, std::nullopt, "/st"}, "/st/ProgramData"},
    };
    for (const auto& c : cases) EXPECT_EQ(in_child(c.env, seen), c.program_data) << c.id;
}

struct Mode {
    uid_t owner = 0;
    unsigned mode = 0;
    bool operator==(const Mode&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Mode& m) {
        return o << "uid " << m.owner << " mode 0" << std::oct << m.mode << std::dec;
    }
};

Mode mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, st.st_mode & 07777u};
}

TEST(UserFolders, FoldersMadeForAUserAreThatUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    TempDir d;
    const fs::path home = d.path / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    ::chmod(d.path.c_str(), 0755);

    // A normal user with only HOME: the app's work and preference folders, its registry store.
    const std::string made = in_child({kNobody, home.string()}, [] {
        std::string out;
        auto work = platform::AppPaths::work_folder();
        out += work ? "work " : "work failed: " + work.error().text + " ";
        auto prefs = platform::AppPaths::preference_folder();
        out += prefs ? "prefs " : "prefs failed: " + prefs.error().text + " ";
        auto reg = platform::open_registry(platform::default_registry_file());
        out += reg->write("Software\\Brenlow", "probe", std::uint32_t{1}) ? "registry" : "registry failed";
        return out;
    });
    EXPECT_EQ(made, "work prefs registry");
    const fs::path state = home / ".local/state/brenlow";
    for (const fs::path& f : {home / ".local", home / ".local/state", state, state / "LocalAppData",
                              state / "LocalAppData/Brenlow", state / "AppData", state / "AppData/Brenlow"})
        EXPECT_EQ(mode_of(f), (Mode{kNobody, 0700})) << f;
    EXPECT_EQ(mode_of(home), (Mode{kNobody, 0755})) << "a folder that was there is left as it was";

    // Root: its state folder, which other users read ProgramData through, keeps the usual mode;
    // root's own folders below it are root's alone.
    const fs::path root_state = d.path / "root-state";
    EXPECT_EQ(in_child({std::nullopt, "/root", std::nullopt, std::nullopt, root_state.string()},
                       [] {
                           auto work = platform::AppPaths::work_folder();
                           return work ? std::string("work") : work.error().text;
                       }),
              "work");
    EXPECT_EQ(mode_of(root_state), (Mode{0, 0755}));
    EXPECT_EQ(mode_of(root_state / "LocalAppData"), (Mode{0, 0700}));
    EXPECT_EQ(mode_of(root_state / "LocalAppData/Brenlow"), (Mode{0, 0700}));

    // A file where a folder should be is an error that names it.
    const fs::path blocked = d.path / "blocked";
    if (std::FILE* f = std::fopen(blocked.c_str(), "w")) std::fclose(f);
    auto st = platform::SystemPaths::create_user_folders(blocked / "below");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find(blocked.string()), std::string::npos) << st.error().text;
}

}  // namespace
}  // namespace user_folders_test
