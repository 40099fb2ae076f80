/*
 * Checks that the file paths of a config are accepted only when they resolve to something inside
 * one of the given root folders. The tests build a real folder tree with symbolic links, because
 * the decision depends on where a path leads and not on its text. An accepted path is replaced by
 * its resolved form; a refusal names the member and leaves the whole config unchanged. The last
 * test covers how the service's own roots are found.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tessel/config_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessel;

struct Folders {
    // The process id keeps parallel runs apart. The temporary folder is resolved first, since it
    // may itself be reached through a link and the expected paths are compared as text.
    fs::path top = fs::weakly_canonical(fs::temp_directory_path() / ("confine-" + std::to_string(::getpid())));
    fs::path data = top / "ProgramData" / "Brenlow";
    fs::path work = top / "LocalAppData" / "Brenlow";
    fs::path outside = top / "elsewhere";
    Folders() {
        // Clears what an earlier run with the same process id may have left, as creating a link
        // that already exists would throw.
        fs::remove_all(top);
        for (auto& d : {data, work, outside}) fs::create_directories(d);
        std::ofstream(work / "geosite.srs") << "x";
        std::ofstream(outside / "secret") << "x";
        // Two links lead out of the work folder, one through a directory and one straight to a
        // file; the third goes from the data folder to a file in the work folder, which is allowed
        // because both are roots.
        fs::create_symlink(outside, work / "out");
        fs::create_symlink(outside / "secret", work / "secret.srs");
        fs::create_symlink(work / "geosite.srs", data / "in.srs");
    }
    ~Folders() { fs::remove_all(top); }
    std::vector<fs::path> roots() const { return {data, work}; }
};

TEST(ConfinePaths, AcceptsWhatResolvesInsideARootAndRefusesTheRest) {
    Folders f;
    const auto w = f.work.string();
    // Files that do not exist yet are accepted as long as their existing part resolves inside a
    // root. The root itself is refused, and so is the work path with a 2 appended, which shares
    // the root's text as a prefix but is another folder.
    struct Case {
        std::string path;
        std::string resolved;  // empty: refused
    } cases[] = {
        {w + "/geosite.srs", w + "/geosite.srs"},
        {w + "/sub/../geosite.srs", w + "/geosite.srs"},
        {w + "/not-yet/fakeip.json", w + "/not-yet/fakeip.json"},
        {(f.data / "in.srs").string(), w + "/geosite.srs"},
        {w + "/../elsewhere/secret", ""},
        {w + "/out/secret", ""},
        {w + "/out/not-yet.json", ""},
        {w + "/secret.srs", ""},
        {w, ""},
        {w + "2/x", ""},
        {"/etc/passwd", ""},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.geosite_srs_path = c.path;
        auto roots = f.roots();
        auto r = confine_config_paths(cfg, roots);
        if (c.resolved.empty()) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), "geosite_srs_path is outside the service's folders") << c.path;
            EXPECT_EQ(cfg.geosite_srs_path, c.path) << "a refused config stays as it was";
        } else {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(cfg.geosite_srs_path, c.resolved) << c.path;
        }
    }
}

TEST(ConfinePaths, NamesTheMemberAndLeavesEverythingWhenOneIsOutside) {
    Folders f;
    const auto roots = f.roots();
    config::Config cfg;
    // This path is fine and would lose its sub/.. part if it were written back. Finding it
    // unchanged after the other member's refusal shows that nothing is stored until all members
    // have passed.
    cfg.geosite_srs_path = (f.work / "sub" / ".." / "geosite.srs").string();
    cfg.fakeip_state_path = (f.work / "out" / "fakeip.json").string();
    const auto before = cfg;
    auto r = confine_config_paths(cfg, roots);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fakeip_state_path is outside the service's folders");
    EXPECT_EQ(cfg.geosite_srs_path, before.geosite_srs_path);

    config::Config only_ip;
    only_ip.geoip_srs_path = (f.outside / "geoip.srs").string();
    auto refused = confine_config_paths(only_ip, roots);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "geoip_srs_path is outside the service's folders");

    config::Config empty;  // empty members stay empty and are no reason to refuse
    EXPECT_TRUE(confine_config_paths(empty, roots));
    EXPECT_TRUE(empty.fakeip_state_path.empty() && empty.geosite_srs_path.empty() && empty.geoip_srs_path.empty());
    config::Config any;
    any.geoip_srs_path = (f.work / "geosite.srs").string();
    EXPECT_FALSE(confine_config_paths(any, std::vector<fs::path>{})) << "no roots: nothing is allowed";
}

TEST(ConfinePaths, ServiceRootsAreTheDataFolderAndTheRecordedWorkFolder) {
    Folders f;
    ::setenv("PROGRAMDATA", (f.top / "ProgramData").c_str(), 1);
    // No owner record exists yet, so the data folder is the only root.
    EXPECT_EQ(service_path_roots(), std::vector<fs::path>{f.data});
    // The temporary stream closes at the end of the statement, so the record is on disk before the
    // roots are read again.
    std::ofstream(service_owner_path()) << R"({"user":"1000","work_folder":")" << f.work.string() << R"("})";
    EXPECT_EQ(service_path_roots(), (std::vector<fs::path>{f.data, f.work}));
    // Opening the stream truncates the old record; one that cannot be parsed adds no root and does
    // not take away the data folder.
    std::ofstream(service_owner_path()) << "not json";
    EXPECT_EQ(service_path_roots(), std::vector<fs::path>{f.data});
    ::unsetenv("PROGRAMDATA");
}

}  // namespace
