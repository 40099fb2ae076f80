/*
 * Builds a real folder tree under the temp directory and checks how configured paths are kept
 * inside permitted folders. The work is split in two: confine_config_paths judges a path by its
 * text when a config is accepted, and the reader from confined_rule_set_reader judges the actual
 * file at each read. The swap test shows why the second step is needed, since the disk can change
 * between them. The last two tests cover where the read roots and the state file come from for the
 * service and for the console.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tessel/control/config_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessel;

// Members are initialised in the order they are declared, so top must stay first. weakly_canonical
// resolves links in the temp path itself, since the tests compare against paths that have been
// resolved.
struct Folders {
    fs::path top = fs::weakly_canonical(fs::temp_directory_path() / ("confine-" + std::to_string(::getpid())));
    fs::path data = top / "ProgramData" / "Brenlow";
    fs::path work = top / "LocalAppData" / "Brenlow";
    fs::path outside = top / "elsewhere";
    Folders() {
        // Clears what an earlier run with the same process id may have left. The link calls below
        // throw if their name already exists.
        fs::remove_all(top);
        for (auto& d : {data, work, outside, work / "sub"}) fs::create_directories(d);
        std::ofstream(work / "geosite.srs") << "SRSx";
        std::ofstream(work / "sub" / "geoip.srs") << "SRSy";
        std::ofstream(outside / "secret") << "top secret";
        // Three symbolic links: a folder link out of the root, a file link out of it, and a file
        // link that stays inside.
        fs::create_symlink(outside, work / "out");
        fs::create_symlink(outside / "secret", work / "secret.srs");
        fs::create_symlink(work / "geosite.srs", work / "again.srs");
        std::ofstream(outside / "shared") << "SRSs";
        // A hard link opens like any plain file. Only its link count of 2 shows that the data has
        // a second name outside the root.
        fs::create_hard_link(outside / "shared", work / "second-name.srs");
        ::mkfifo((work / "fifo.srs").c_str(), 0600);
        // 2000 bytes, twice the limit of 1000 that the reader tests pass.
        std::ofstream(work / "big.srs") << std::string(2000, 'x');
        std::ofstream(work / "api-token") << "x";
    }
    // remove_all deletes the symbolic links themselves and does not go into their targets.
    ~Folders() { fs::remove_all(top); }
    PathPolicy policy() const { return PathPolicy{{work}, data / "fakeip-state.json"}; }
};

// The check works on the text alone, so "sub/../geosite.srs" is refused though it would resolve to
// an accepted file, and a file that does not exist yet is accepted.
TEST(ConfinePaths, RuleSetPathsMustLieBelowAReadRootAsWritten) {
    Folders f;
    const auto w = f.work.string();
    // The row w + "2/x" is a sibling folder whose name merely begins like the root, so a plain
    // string prefix test would wrongly accept it. The root itself is no file below the root and is
    // refused too. The api-token row lies directly in the root and is refused all the same.
    struct Case {
        std::string path;
        bool accepted;
    } cases[] = {
        {w + "/geosite.srs", true},
        {w + "/sub/geoip.srs", true},
        {w + "/not-yet.srs", true},  // the read decides, when it happens
        {w + "/sub/../geosite.srs", false},
        {w + "/./geosite.srs", false},
        {w + "/../elsewhere/secret", false},
        {w, false},
        {w + "2/x", false},
        {"geosite.srs", false},
        {"/etc/passwd", false},
        {w + "/api-token", false},
        {(f.data / "service.log").string(), false},
        {(f.data / "service-owner.json.tmp").string(), false},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.geoip_srs_path = c.path;
        auto r = confine_config_paths(cfg, f.policy());
        EXPECT_EQ(bool(r), c.accepted) << c.path;
        if (!r) {
            // The message names the config field and leaves out the path that was tried.
            EXPECT_EQ(r.error(), "geoip_srs_path is outside the service's folders") << c.path;
        }
        EXPECT_EQ(cfg.geoip_srs_path, c.path) << "the path is kept as written";
    }
}

TEST(ConfinePaths, TheStateFileIsAlwaysTheProcessOwn) {
    Folders f;
    config::Config cfg;
    // This path lies outside the read root, yet the config is accepted: the state path is not
    // judged but replaced by the policy's own.
    cfg.fakeip_state_path = (f.outside / "x" / "fakeip.json").string();
    cfg.geosite_srs_path = (f.work / "geosite.srs").string();
    ASSERT_TRUE(confine_config_paths(cfg, f.policy()));
    EXPECT_EQ(cfg.fakeip_state_path, (f.data / "fakeip-state.json").string());

    // The policy here has no state file, so the requested path is cleared even though it lies
    // inside the read root.
    config::Config none = cfg;
    none.fakeip_state_path = (f.work / "fakeip-state.json").string();
    ASSERT_TRUE(confine_config_paths(none, PathPolicy{{f.work}, std::nullopt}));
    EXPECT_EQ(none.fakeip_state_path, "") << "without a state file of its own a request keeps none";

    config::Config refused;
    refused.fakeip_state_path = "/somewhere";
    refused.geosite_srs_path = "/etc/passwd";
    // Both fields are unacceptable here. The comparison with this copy shows that the state path
    // is not replaced before the rule-set paths have passed.
    const auto before = refused;
    ASSERT_FALSE(confine_config_paths(refused, f.policy()));
    EXPECT_EQ(refused.fakeip_state_path, before.fakeip_state_path) << "a refused config stays as it was";

    // Empty means "not set": it passes the check, and an empty state path stays empty although the
    // policy has a state file to offer.
    config::Config empty;
    ASSERT_TRUE(confine_config_paths(empty, f.policy()));
    EXPECT_TRUE(empty.fakeip_state_path.empty() && empty.geosite_srs_path.empty() && empty.geoip_srs_path.empty());
}

TEST(ConfinePaths, TheReaderFollowsNoLinkAndReadsOnlyPlainFiles) {
    Folders f;
    auto read = confined_rule_set_reader({f.work});
    struct Case {
        fs::path path;
        const char* content;  // nullptr: refused
    } cases[] = {
        {f.work / "geosite.srs", "SRSx"},
        {f.work / "sub" / "geoip.srs", "SRSy"},
        {f.work / "secret.srs", nullptr},      // a link out
        {f.work / "again.srs", nullptr},       // a link inside is still a link
        {f.work / "out" / "secret", nullptr},  // a folder link
        {f.work / "second-name.srs", nullptr},
        {f.work / "fifo.srs", nullptr},
        {f.work / "sub", nullptr},
        {f.work / "big.srs", nullptr},
        {f.work / "missing.srs", nullptr},
        {f.work / "api-token", nullptr},
        {f.outside / "secret", nullptr},
    };
    for (const auto& c : cases) {
        // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
        // here. The reader has to refuse it without waiting.
        const auto started = std::chrono::steady_clock::now();
        // The second argument is the size limit in bytes, so big.srs with its 2000 is refused and
        // not cut short.
        auto r = read(c.path.string(), 1000);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
        if (c.content) {
            ASSERT_TRUE(r) << c.path << ": " << r.error().text;
            EXPECT_EQ(std::string(r->begin(), r->end()), c.content);
        } else {
            EXPECT_FALSE(r) << c.path;
        }
    }
}

TEST(ConfinePaths, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
    Folders f;
    fs::create_directories(f.work / "rules");
    std::ofstream(f.work / "rules" / "geosite.srs") << "SRSz";
    std::ofstream(f.outside / "geosite.srs") << "SRS-not-yours";
    config::Config cfg;
    cfg.geosite_srs_path = (f.work / "rules" / "geosite.srs").string();
    ASSERT_TRUE(confine_config_paths(cfg, f.policy()));
    auto read = confined_rule_set_reader({f.work});
    ASSERT_TRUE(read(cfg.geosite_srs_path, 1000));

    // The path text stays the same, but "rules" is now a link to a folder that holds a file of the
    // same name. A reader that relied on the earlier check would return "SRS-not-yours".
    fs::rename(f.work / "rules", f.work / "rules-away");
    fs::create_symlink(f.outside, f.work / "rules");
    auto r = read(cfg.geosite_srs_path, 1000);
    ASSERT_FALSE(r);
    // The error names the path component that failed, not the whole path.
    EXPECT_EQ(r.error().text, "rules is a link");
}

TEST(ConfinePaths, ServicePolicyReadsTheRecordedWorkFolder) {
    Folders f;
    ::setenv("PROGRAMDATA", (f.top / "ProgramData").c_str(), 1);
    // No owner record exists yet, so there is nothing to read from, while the state file is
    // already known from PROGRAMDATA alone.
    EXPECT_TRUE(service_path_policy().read_roots.empty());
    EXPECT_EQ(service_path_policy().state_file, f.data / "fakeip-state.json");
    // The record's own path depends on PROGRAMDATA, so the variable must be set before this line.
    // The stream creates no folders; the fixture has already made this one.
    std::ofstream(service_owner_path()) << R"({"user":"1000","work_folder":")" << f.work.string() << R"("})";
    EXPECT_EQ(service_path_policy().read_roots, std::vector<fs::path>{f.work});
    // Opening the stream truncates the record. An unreadable one yields no read roots and not the
    // ones read before.
    std::ofstream(service_owner_path()) << "not json";
    EXPECT_TRUE(service_path_policy().read_roots.empty());
    ::unsetenv("PROGRAMDATA");
}

TEST(ConfinePaths, ConsolePolicyIsWhereItsOwnConfigurationReads) {
    Folders f;
    config::Config cfg;
    // The target file does not exist in the outside folder, so the link is resolved without
    // needing the file itself.
    cfg.geosite_srs_path = (f.work / "out" / "geosite.srs").string();  // resolved through the link
    cfg.fakeip_state_path = (f.work / "fakeip-state.json").string();
    const auto policy = console_path_policy(cfg, f.data / "tessel.json");
    EXPECT_EQ(cfg.geosite_srs_path, (f.outside / "geosite.srs").string());
    // The folder of the configuration file comes first, then the folder of the resolved rule set.
    // The empty geoip path adds none.
    EXPECT_EQ(policy.read_roots, (std::vector<fs::path>{f.data, f.outside}));
    EXPECT_EQ(policy.state_file, f.work / "fakeip-state.json");
}

}  // namespace
