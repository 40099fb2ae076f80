// The app's platform seams as the Linux implementations carry them out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/app_paths.hpp"
#include "platform/connectivity_source.hpp"
#include "platform/process_launcher.hpp"
#include "platform/registry.hpp"
#include "platform/secret_store.hpp"
#include "platform/url_launcher.hpp"

namespace app_seams_test {

// A fresh folder removed with its contents at the end of the test.
struct SeamsDir {
    // The path `mkdtemp` created; the destructor removes everything under it, so files a test
    // makes inside need no cleanup of their own.
    std::filesystem::path dir;
    // `mkdtemp` replaces the six X characters in place and returns the same buffer, so the
    // template must be a writable string that outlives the call.
    SeamsDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "app-seams-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
    }
    ~SeamsDir() {
        // With an error code `remove_all` reports a failed removal through `ec` instead of
        // throwing, and an exception leaving this destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path() const { return dir.string(); }
};

std::filesystem::path in_dir(const SeamsDir& d, const char* name) {
    return d.dir / name;
}

// Masks off the file type, so a folder and a file compare directly with values such as 0700 and
// 0600. `st` starts zeroed, and a failed `stat` is recorded as a test failure without stopping the
// caller.
mode_t seams_mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(SecretStore, RoundTripOnlyUserReadable) {
    SeamsDir dir;
    // The test does not create this folder itself, so the 0700 checked below is the mode the store
    // gave it.
    auto folder = in_dir(dir, "secrets");
    auto store = platform::open_secret_store(folder);
    // The explicit length of 6 keeps the zero byte and the "en" after it; built from the bare
    // literal, the string would end at "tok". The next write replaces this value, so the read must
    // give only the second one.
    ASSERT_TRUE(store->write("secure_token", std::string("tok\0en", 6)));
    ASSERT_TRUE(store->write("secure_token", "second"));
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // a value is there. Hence `**v` for the text.
    auto v = store->read("secure_token");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, "second");
    EXPECT_EQ(seams_mode_of(folder), 0700u);
    EXPECT_EQ(seams_mode_of(folder / "secure_token"), 0600u);
    // Removing a name that is already gone counts as success, so callers may repeat a removal.
    ASSERT_TRUE(store->remove("secure_token"));
    ASSERT_TRUE(store->remove("secure_token"));
    v = store->read("secure_token");
    // A missing secret is a successful read with no value, not an error.
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_value());
}

TEST(SecretStore, NamesCannotLeaveTheStore) {
    // The refused names cover the empty name, both kinds of slash, a leading dot and a space.
    for (const char* name : {"", "../x", "a/b", ".hidden", "a b", "..", "x\\y"})
        EXPECT_FALSE(platform::is_valid_secret_name(name)) << name;
    EXPECT_TRUE(platform::is_valid_secret_name("secure_sub_config_cache_v1"));
    SeamsDir dir;
    auto store = platform::open_secret_store(in_dir(dir, "s"));
    // Joined to the store's folder "s", this name would land beside it as "escape", which is the
    // path checked next.
    EXPECT_FALSE(store->write("../escape", "x"));
    EXPECT_FALSE(std::filesystem::exists(in_dir(dir, "escape")));
}

TEST(Registry, ValuesByCaseInsensitiveKeyAndName) {
    SeamsDir dir;
    // The "reg" folder does not exist yet, so writing the first value has to create it.
    const auto file = in_dir(dir, "reg/registry.json");
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    {
        // This registry is destroyed at the end of the block, so the values read later must come
        // from the file and not from its memory.
        auto reg = platform::open_registry(file);
        ASSERT_TRUE(reg->write(key, "ProxyEnable", std::uint32_t{1}));
        ASSERT_TRUE(reg->write(key, "ProxyServer", std::string("127.0.0.1:7890")));
    }
    auto reg = platform::open_registry(file);
    // Both the key path and the value name differ in case from what was written.
    auto enable = reg->read("SOFTWARE\\microsoft\\windows\\currentversion\\internet settings", "proxyenable");
    ASSERT_TRUE(enable && *enable);
    // `std::get` throws if the variant holds another type, so this also checks that the number did
    // not come back from the file as text.
    EXPECT_EQ(std::get<std::uint32_t>(**enable), 1u);
    auto server = reg->read(key, "ProxyServer");
    ASSERT_TRUE(server && *server);
    EXPECT_EQ(std::get<std::string>(**server), "127.0.0.1:7890");
    ASSERT_TRUE(reg->remove(key, "ProxyServer"));
    ASSERT_TRUE(reg->remove(key, "ProxyServer"));
    server = reg->read(key, "ProxyServer");
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->has_value());
}

TEST(Registry, CorruptStoreIsAnErrorNotAnEmptyStore) {
    SeamsDir dir;
    const auto file = in_dir(dir, "registry.json");
    // The temporary stream is closed at the end of the statement, so the broken text is in the
    // file before the registry opens it.
    std::ofstream(file) << "{not json";
    // Opening reports nothing here; the damage shows at the first read. The write must fail as
    // well, since going ahead would replace the unreadable file with a store of one value.
    auto reg = platform::open_registry(file);
    EXPECT_FALSE(reg->read("k", "v"));
    EXPECT_FALSE(reg->write("k", "v", std::uint32_t{0}));
}

TEST(ProcessLauncher, StartsDetachedAndReportsMissingProgram) {
    SeamsDir dir;
    auto launcher = platform::system_process_launcher();
    const auto marker = in_dir(dir, "ran");
    // The shell writes to "ran.tmp" and then renames it, so once "ran" exists its contents are
    // complete. The relative names also depend on the child starting in the given folder.
    ASSERT_TRUE(launcher->launch_detached("/bin/sh", {"-c", "pwd > ran.tmp && mv ran.tmp ran"}, dir.path()));
    // A detached child cannot be waited for, so the test polls for the marker: at most 2,000 turns
    // of 10 ms, about 20 seconds.
    for (int i = 0; i < 2'000 && !std::filesystem::exists(marker); ++i)
        ::usleep(10'000);
    std::ifstream in(marker);
    std::string pwd;
    std::getline(in, pwd);
    // Both sides are resolved because the temporary folder may be reached through a symbolic link,
    // and then `pwd` may spell the same folder differently.
    EXPECT_EQ(std::filesystem::canonical(pwd), std::filesystem::canonical(dir.path()));
    auto missing = launcher->launch_detached("/nonexistent/program", {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, tessel::ErrorKind::NotFound);
}

TEST(ProcessLauncher, ElevatedStartIsAPlainStartForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "elevation without root goes through pkexec's prompt";
    SeamsDir dir;
    auto launcher = platform::system_process_launcher();
    const auto marker = in_dir(dir, "ran");
    // `id -u` prints the effective user, so the marker holds "0" only if the child ran as root.
    ASSERT_TRUE(launcher->launch_elevated("/bin/sh", {"-c", "id -u > ran.tmp && mv ran.tmp ran"}, dir.path()));
    for (int i = 0; i < 2'000 && !std::filesystem::exists(marker); ++i)
        ::usleep(10'000);
    std::ifstream in(marker);
    std::string uid;
    std::getline(in, uid);
    EXPECT_EQ(uid, "0");
    EXPECT_FALSE(launcher->launch_elevated("/nonexistent/program", {}, {}));
}

TEST(UrlLauncher, OnlyWebAddressesAreOpened) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.invalid/order?id=1", true},
        {"HTTP://example.invalid", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https://a b", false},
        {"C:\\Windows\\calc.exe", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::is_launchable_url(c.url), c.ok) << c.url;

    // Stands in for the real launcher and keeps the arguments instead of starting a program, so
    // the test opens no browser.
    struct Recorder final : platform::ProcessLauncher {
        std::vector<std::string> args;
        tessel::Status launch_detached(const std::filesystem::path&, const std::vector<std::string>& a,
                                       const std::filesystem::path&) override {
            args = a;
            return {};
        }
    };
    // Shared ownership lets the test look at the recorded arguments after handing the recorder to
    // the URL launcher.
    auto rec = std::make_shared<Recorder>();
    auto launcher = platform::system_url_launcher(rec);
    EXPECT_FALSE(launcher->open("file:///etc/passwd"));
    EXPECT_TRUE(rec->args.empty());
    EXPECT_TRUE(launcher->open("https://example.invalid/x"));
    // The address arrives as a single argument with nothing added around it.
    EXPECT_EQ(rec->args, (std::vector<std::string>{"https://example.invalid/x"}));
}

TEST(ConnectivitySource, DefaultRouteMeansConnected) {
    SeamsDir dir;
    const auto d = dir.dir;
    const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
    // Opening the stream truncates the file, so each call replaces the whole table. The same `src`
    // is asked again after each change and must therefore read the files anew.
    auto write = [&](const char* name, const std::string& text) { std::ofstream(d / name) << text; };
    write("route", std::string(header) + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n" +
                       "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n");
    write("ipv6_route", "");
    auto src = platform::system_connectivity_source(d);
    EXPECT_EQ(src->current(), platform::Connectivity::None);
    // A zero destination and mask on eth0 form the default route; its gateway 0100A8C0 reads as
    // 192.168.0.1.
    write("route", std::string(header) + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n");
    EXPECT_EQ(src->current(), platform::Connectivity::Connected);
    // With only the header left for IPv4, the IPv6 default route (zero destination, prefix length
    // 00) has to be enough by itself.
    write("route", header);
    write("ipv6_route",
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
          "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n");
    EXPECT_EQ(src->current(), platform::Connectivity::Connected);
}

// Sets an environment variable for the test's duration (unset when `value` is null).
struct ScopedEnv {
    std::string name;
    // Empty when the variable was not set, in which case the destructor unsets it again. It is a
    // copy because the pointer from `getenv` may not survive the `setenv` that follows.
    std::optional<std::string> old;
    ScopedEnv(const char* n, const char* value) : name(n) {
        if (const char* v = std::getenv(n)) old = v;
        if (value)
            ::setenv(n, value, 1);
        else
            ::unsetenv(n);
    }
    ~ScopedEnv() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(AppPaths, WorkAndPreferenceFoldersFollowTheVariables) {
    SeamsDir dir;
    {
        ScopedEnv local("LOCALAPPDATA", (dir.path() + "/local").c_str());
        ScopedEnv roaming("APPDATA", (dir.path() + "/roaming").c_str());
        auto work = platform::AppPaths::work_folder();
        ASSERT_TRUE(work);
        EXPECT_EQ(*work, dir.dir / "local/Brenlow");
        // Only the outer folder existed before the call, so `work_folder` creates the missing
        // levels as well as naming them.
        EXPECT_TRUE(std::filesystem::is_directory(*work));
        auto prefs = platform::AppPaths::preference_folder();
        ASSERT_TRUE(prefs);
        EXPECT_EQ(*prefs, dir.dir / "roaming/Brenlow");
    }
    {
        // With both variables unset, the path is built under the state folder, in a subfolder
        // named "LocalAppData".
        ScopedEnv state("BRENLOW_STATE_DIR", dir.path().c_str());
        ScopedEnv local("LOCALAPPDATA", nullptr);
        ScopedEnv roaming("APPDATA", nullptr);
        auto work = platform::AppPaths::work_folder();
        ASSERT_TRUE(work);
        EXPECT_EQ(*work, dir.dir / "LocalAppData/Brenlow");
    }
    {
        ScopedEnv temp("TEMP", "/some/temp");
        EXPECT_EQ(platform::AppPaths::temp_folder(), "/some/temp");
        // This saves "/some/temp" as the old value. The guards are destroyed in reverse order, so
        // `none` puts that back first and `temp` then restores what was there before the block.
        ScopedEnv none("TEMP", nullptr);
        ScopedEnv tmp("TMP", "/other/tmp");
        EXPECT_EQ(platform::AppPaths::temp_folder(), "/other/tmp");
    }
}

}  // namespace app_seams_test
