// The driver library search: candidates in order, missing files skipped, entry points checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/tun_device.hpp"

namespace platform {
namespace {

// Files that exist, each with the entry points it lacks or the error its load gives.
struct FakeFile {
    std::vector<std::string> missing;
    std::optional<std::string> load_error;
};

class FakeLoader final : public AdapterLibraryLoader {
  public:
    std::map<std::string, FakeFile> files;
    std::optional<FakeFile> default_search;  // empty: the default search finds nothing
    std::vector<std::string> loads;          // every load attempted, in order

    bool file_exists(const std::string& path) override { return files.contains(path); }
    tessel::Result<std::vector<std::string>> load_and_check(const std::string& path,
                                                            std::span<const std::string_view> eps) override {
        loads.push_back(path);
        EXPECT_EQ(eps.size(), 14u);
        return outcome(files.at(path));
    }
    tessel::Result<std::vector<std::string>> load_default(std::string_view name,
                                                          std::span<const std::string_view>) override {
        loads.push_back("default:" + std::string(name));
        if (!default_search)
            return tessel::fail(tessel::ErrorKind::NotFound, "The specified module could not be found.");
        return outcome(*default_search);
    }

  private:
    static tessel::Result<std::vector<std::string>> outcome(const FakeFile& f) {
        if (f.load_error) return tessel::fail(tessel::ErrorKind::Other, *f.load_error);
        return f.missing;
    }
};

constexpr const char* kSystem = "C:\\Windows\\System32\\wintun.dll";
constexpr const char* kBeside = "C:\\Brenlow\\wintun.dll";

TEST(AdapterLibrarySearch, TriesCandidatesInOrder) {
    struct Case {
        const char* name;
        std::string exe_dir;
        std::map<std::string, FakeFile> files;
        std::optional<FakeFile> default_search;
        bool loaded;
        std::string path;                 // the candidate that loaded
        std::vector<std::string> loads;   // loads attempted
        std::vector<std::string> errors;  // per step, "" for loaded or skipped
        std::string error;                // the default search's error
    };
    const Case cases[] = {
        {"beside the program",
         "C:\\Brenlow",
         {{kBeside, {}}, {kSystem, {}}},
         std::nullopt,
         true,
         kBeside,
         {kBeside},
         {""},
         ""},
        {"beside lacks an entry point, system copy loads",
         "C:\\Brenlow\\",
         {{kBeside, {{"WintunSetLogger"}, {}}}, {kSystem, {}}},
         std::nullopt,
         true,
         kSystem,
         {kBeside, kSystem},
         {"missing entry point: WintunSetLogger", ""},
         ""},
        {"unloadable files, default search fails",
         "/opt/brenlow",
         {{"/opt/brenlow/wintun.dll", {{}, "bad image"}},
          {kSystem, {{"WintunSendPacket", "WintunEndSession"}, {}}}},
         std::nullopt,
         false,
         "",
         {"/opt/brenlow/wintun.dll", kSystem, "default:wintun"},
         {"bad image", "missing entry points: WintunSendPacket, WintunEndSession", ""},
         "The specified module could not be found."},
        {"program folder unknown, default search loads",
         "",
         {},
         FakeFile{},
         true,
         "",
         {"default:wintun"},
         {"", ""},
         ""},
        {"default search finds a library lacking an entry point",
         "",
         {},
         FakeFile{{"WintunOpenAdapter"}, {}},
         false,
         "",
         {"default:wintun"},
         {"", ""},
         "missing entry point: WintunOpenAdapter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoader loader;
        loader.files = c.files;
        loader.default_search = c.default_search;
        const auto search = search_adapter_library(loader, c.exe_dir);
        EXPECT_EQ(search.loaded, c.loaded);
        EXPECT_EQ(search.path, c.path);
        EXPECT_EQ(search.error, c.error);
        EXPECT_EQ(loader.loads, c.loads);
        ASSERT_EQ(search.steps.size(), c.errors.size());
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            const auto& step = search.steps[i];
            EXPECT_EQ(step.error, c.errors[i]) << step.path;
            EXPECT_EQ(step.skipped, !loader.files.contains(step.path)) << step.path;
            EXPECT_EQ(step.loaded, !step.skipped && c.errors[i].empty()) << step.path;
        }
    }
}

TEST(AdapterLibrarySearch, FixedCandidates) {
    FakeLoader loader;
    const auto search = search_adapter_library(loader, "");
    ASSERT_EQ(search.steps.size(), 2u);
    EXPECT_EQ(search.steps[0].path, kSystem);
    const auto& further = search.steps[1].path;
    EXPECT_TRUE(further.size() > 3 && further[1] == ':' && further[2] == '\\') << further;
    EXPECT_TRUE(further.ends_with("\\wintun.dll")) << further;
    EXPECT_NE(further, kSystem);

    const auto eps = adapter_library_entry_points();
    ASSERT_EQ(eps.size(), 14u);
    for (auto name : {"WintunCreateAdapter", "WintunGetRunningDriverVersion", "WintunDeleteDriver",
                      "WintunReleaseReceivePacket", "WintunAllocateSendPacket"})
        EXPECT_NE(std::find(eps.begin(), eps.end(), name), eps.end()) << name;
    EXPECT_EQ(std::set<std::string_view>(eps.begin(), eps.end()).size(), 14u);
}

}  // namespace
}  // namespace platform
