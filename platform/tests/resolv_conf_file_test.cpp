// What the adapter's DNS setting puts back: exactly the file that was there, or none, and
// nothing where the system rewrote the file meanwhile; a copy that cannot be put back stays.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "../linux/resolv_conf_file.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The text these tests set as the adapter's own. Restoring compares the live file with what was
// set, so a test that wants to look like the system must write something else.
constexpr const char* kOurs = "nameserver 172.19.0.2\n";

// Works on a folder tree of its own with the live file and its kept copy in separate branches, so
// the machine's resolver file is not touched and one branch can be disabled without the other.
class ResolvConfFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brl-resolv-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        // Creates the live file's folder but not the one for the copy, so pointing the resolver
        // has to create that one itself.
        fs::create_directories(dir_ / "etc");
        files_ = {dir_ / "etc" / "resolv.conf", dir_ / "state" / "resolver" / "Ovra.1.resolv.conf"};
    }
    void TearDown() override {
        // Uses the overload that reports through an error code, so a failed cleanup does not throw
        // out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // A missing file gives no value and an empty file gives an empty string, so the cases "no
    // file" and "an empty file" cannot pass for one another.
    std::optional<std::string> live() const {
        std::ifstream in(files_.live, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Follows a link to the file behind it. The struct starts zeroed, so a missing file yields 0.
    unsigned mode() const {
        struct stat st {};
        ::stat(files_.live.c_str(), &st);
        return st.st_mode & 07777;
    }

    fs::path dir_;
    ResolvConfFiles files_;
};

// Runs the full cycle for each starting state: set, set again, restore, restore once more. The
// states share one folder, so each pass first removes the live file.
TEST_F(ResolvConfFileTest, PutsBackExactlyWhatWasThere) {
    const struct {
        const char* name;
        std::optional<std::string> original;
        unsigned mode;
    } cases[] = {
        {"a file of its own mode", std::string("# the system's\nnameserver 192.0.2.53\n"), 0640},
        {"an empty file", std::string(), 0644},
        {"no file", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(files_.live);
        if (c.original) {
            write(files_.live, *c.original);
            // Set after writing, because the mode of a newly created file depends on the umask.
            // 0640 is unlike the usual 0644, so a restore that just created a new file would be
            // noticed.
            fs::permissions(files_.live, static_cast<fs::perms>(c.mode));
        }
        ASSERT_TRUE(point_resolv_conf(files_, kOurs));
        EXPECT_EQ(live(), kOurs);
        // A second setting (a restarted engine) keeps the system's file, not the first setting.
        ASSERT_TRUE(point_resolv_conf(files_, "nameserver 172.19.0.9\n"));

        ASSERT_TRUE(restore_resolv_conf(files_));
        // Compares optional values, so for "no file" this demands that the file is gone and not
        // merely empty.
        EXPECT_EQ(live(), c.original);
        if (c.original) {
            // Checked just where there was a file, since without one there is no mode to put back.
            EXPECT_EQ(mode(), c.mode);
        }
        EXPECT_FALSE(fs::exists(files_.copy));
        // The copy was removed by the first restore. A second one finds nothing kept and must
        // succeed without touching the live file.
        ASSERT_TRUE(restore_resolv_conf(files_)) << "nothing kept, nothing to do";
        EXPECT_EQ(live(), c.original);
    }
}

TEST_F(ResolvConfFileTest, LeavesAFileTheSystemRewroteMeanwhile) {
    // Both starting states matter: with an earlier file a careless restore would overwrite the new
    // text, and without one it would delete the new file.
    for (const bool was_there : {true, false}) {
        SCOPED_TRACE(was_there ? "there was a file" : "there was none");
        fs::remove(files_.live);
        if (was_there) write(files_.live, "nameserver 192.0.2.53\n");
        ASSERT_TRUE(point_resolv_conf(files_, kOurs));
        write(files_.live, "# from the DHCP client\nnameserver 198.51.100.7\n");
        ASSERT_TRUE(restore_resolv_conf(files_));
        EXPECT_EQ(live(), "# from the DHCP client\nnameserver 198.51.100.7\n");
        // The copy goes even though it was not used, so that a later restore cannot bring back the
        // outdated file.
        EXPECT_FALSE(fs::exists(files_.copy));
    }
}

// The live path is a link here, so setting and restoring must change the file it leads to.
// Replacing the link with a plain file would cut the system off from the file it maintains.
TEST_F(ResolvConfFileTest, ThroughALinkTheLinkStays) {
    const auto target = dir_ / "etc" / "stub-resolv.conf";
    write(target, "nameserver 127.0.0.53\n");
    fs::create_symlink(target, files_.live);
    ASSERT_TRUE(point_resolv_conf(files_, kOurs));
    EXPECT_TRUE(fs::is_symlink(files_.live));
    EXPECT_EQ(live(), kOurs);
    ASSERT_TRUE(restore_resolv_conf(files_));
    EXPECT_TRUE(fs::is_symlink(files_.live));
    EXPECT_EQ(live(), "nameserver 127.0.0.53\n");

    // A link to nothing: the file this run made through it goes again.
    fs::remove(target);
    // The link now leads nowhere, so the original state counts as "no file", and the write through
    // the link creates the target.
    ASSERT_TRUE(point_resolv_conf(files_, kOurs));
    EXPECT_TRUE(fs::exists(target));
    ASSERT_TRUE(restore_resolv_conf(files_));
    // Undoing "no file" has to remove the target and not the link: the link was there before, the
    // target was not.
    EXPECT_TRUE(fs::is_symlink(files_.live));
    EXPECT_FALSE(fs::exists(target));
}

// A failed restore must keep the copy, as it is the last record of the system's file. The test
// makes the restore fail, then repairs the path and tries again.
TEST_F(ResolvConfFileTest, ACopyThatCannotBePutBackStaysForTheNextTry) {
    write(files_.live, "nameserver 192.0.2.53\n");
    ASSERT_TRUE(point_resolv_conf(files_, kOurs));
    // The live file's folder cannot take a file: it is a file itself for now.
    const auto moved = dir_ / "etc-aside";
    // A plain file in place of the folder makes every path below it fail, for root as well, whom
    // permission bits would not stop. The copy lies outside this folder and stays reachable.
    fs::rename(dir_ / "etc", moved);
    write(dir_ / "etc", "");
    EXPECT_FALSE(restore_resolv_conf(files_));
    EXPECT_TRUE(fs::exists(files_.copy));

    fs::remove(dir_ / "etc");
    fs::rename(moved, dir_ / "etc");
    ASSERT_TRUE(restore_resolv_conf(files_));
    EXPECT_EQ(live(), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(fs::exists(files_.copy));
}

// The copy is written by hand as bare resolver text instead of by point_resolv_conf, so restoring
// must also cope with a copy that carries nothing but the file's content.
TEST_F(ResolvConfFileTest, ACopyOfTheEarlierPlainFormIsPutBack) {
    write(files_.live, kOurs);
    // The setup leaves this folder out, and no earlier call in this test has created it.
    fs::create_directories(files_.copy.parent_path());
    write(files_.copy, "nameserver 192.0.2.53\n");
    ASSERT_TRUE(restore_resolv_conf(files_));
    EXPECT_EQ(live(), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(fs::exists(files_.copy));
}

// systemd-resolved takes the adapter's server as a link setting only where it serves this
// process's names; anywhere else the file is what programs read.
TEST(ResolverChoice, ResolvedOnlyWhereItServesTheNames) {
    // Two texts for the decision: one naming an outside server, and one whose single server is the
    // local stub address 127.0.0.53.
    const std::string user = "search corp.test\noptions ndots:2 timeout:1\nnameserver 198.51.100.1\n";
    const std::string stub = "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
    // The baseline in which every fact speaks for systemd-resolved. Most cases change one fact, so
    // a different answer can be traced to it.
    const ResolverFacts running{.resolved_listening = true, .resolvectl = true, .same_namespace = true,
                                .resolv_conf_link = "../run/systemd/resolve/stub-resolv.conf", .resolv_conf = stub};
    struct Case {
        const char* name;
        ResolverFacts facts;
        bool resolved;
    };
    // Changes a copy, so the baseline stays the same for the following cases.
    auto with = [&](auto change) {
        ResolverFacts f = running;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"the stub link", running, true},
        {"its list of servers", with([](ResolverFacts& f) { f.resolv_conf_link = "/run/systemd/resolve/resolv.conf"; }),
         true},
        {"the shipped stub", with([](ResolverFacts& f) { f.resolv_conf_link = "/usr/lib/systemd/resolv.conf"; }), true},
        {"a plain file naming the stub", with([&](ResolverFacts& f) { f.resolv_conf_link.reset(); }), true},
        {"nothing answers on its socket", with([](ResolverFacts& f) { f.resolved_listening = false; }), false},
        {"no resolvectl", with([](ResolverFacts& f) { f.resolvectl = false; }), false},
        {"a namespace of its own", with([](ResolverFacts& f) { f.same_namespace = false; }), false},
        {"the user's own file beside it",
         with([&](ResolverFacts& f) {
             // The link has to go along with the text, since a link to a known target would speak
             // for systemd-resolved by itself.
             f.resolv_conf_link.reset();
             f.resolv_conf = user;
         }),
         false},
        {"the stub and another server",
         with([&](ResolverFacts& f) {
             f.resolv_conf_link.reset();
             f.resolv_conf = stub + "nameserver 198.51.100.1\n";
         }),
         false},
        {"a link elsewhere", with([&](ResolverFacts& f) {
             // A link to some other place earns nothing by being a link; here the text names an
             // outside server as well.
             f.resolv_conf_link = "/etc/netns/x/resolv.conf";
             f.resolv_conf = user;
         }),
         false},
        {"an empty file", with([](ResolverFacts& f) {
             f.resolv_conf_link.reset();
             f.resolv_conf.clear();
         }),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolved_serves_names(c.facts), c.resolved) << c.name;
}

}  // namespace
}  // namespace platform
