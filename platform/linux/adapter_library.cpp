/*
 * Decides whether an adapter driver is available and hands out the library object that carries its
 * log sink. A search tries fixed candidate paths in order through a loader, then falls back to the
 * loader's default search, and records each step on the way. The loader used here refuses library
 * files and lets only the default search succeed, by opening the kernel's tun device. When that
 * works, the caller gets a TunDriver, whose logger can be replaced while other threads are
 * logging.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/system_paths.hpp"
#include "platform/tun_device.hpp"
#include "tun_driver.hpp"

namespace platform {

namespace {

// The size is spelled out, so it has to change with the list: a name removed without lowering it
// would leave an empty view at the end.
constexpr std::array<std::string_view, 14> kEntryPoints = {
    "WintunCreateAdapter",
    "WintunCloseAdapter",
    "WintunOpenAdapter",
    "WintunGetAdapterLUID",
    "WintunGetRunningDriverVersion",
    "WintunDeleteDriver",
    "WintunSetLogger",
    "WintunStartSession",
    "WintunEndSession",
    "WintunGetReadWaitEvent",
    "WintunReceivePacket",
    "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket",
    "WintunSendPacket",
};

constexpr std::string_view kLibraryFile = "wintun.dll";
constexpr std::string_view kSystemCopy = "C:\\Windows\\System32\\wintun.dll";
// Where the installer puts the driver library when it cannot write beside the program.
constexpr std::string_view kInstallCopy = "C:\\Program Files\\Brenlow\\wintun.dll";
constexpr std::string_view kDefaultSearchName = "wintun";

// `dir` joined with the library's file name, in the separator the folder is written with.
std::string beside(std::string_view dir) {
    // The folder must not be empty, because back() is read at once. "C:\App" gives
    // "C:\App\wintun.dll", "/opt/app" gives "/opt/app/wintun.dll", and a root folder "/" gets no
    // second slash.
    std::string out(dir);
    if (out.back() != '\\' && out.back() != '/') out += out.find('\\') != std::string::npos ? '\\' : '/';
    out += kLibraryFile;
    return out;
}

std::string missing_text(const std::vector<std::string>& missing) {
    // One name gives "missing entry point: A", two give "missing entry points: A, B".
    return fmt::format("missing entry point{}: {}", missing.size() == 1 ? "" : "s", fmt::join(missing, ", "));
}

// The outcome of one load attempt as a step's error text; empty when it loaded with every entry point.
std::string load_error(const tessel::Result<std::vector<std::string>>& r) {
    if (!r) return r.error().text;
    if (!r->empty()) return missing_text(*r);
    return {};
}

// No driver library is loaded here: the kernel's tun driver plays its part, and the default search
// finds it at /dev/net/tun. A file of the library's name that lies about is not loadable.
class TunDriverLoader final : public AdapterLibraryLoader {
  public:
    // A stat that fails for another reason, such as a folder that may not be searched, also counts
    // as absent, so the candidate is skipped without an error.
    bool file_exists(const std::string& path) override {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }
    tessel::Result<std::vector<std::string>> load_and_check(const std::string&,
                                                            std::span<const std::string_view>) override {
        return tessel::fail(tessel::ErrorKind::Unsupported, "not loadable on this system");
    }
    tessel::Result<std::vector<std::string>> load_default(std::string_view,
                                                          std::span<const std::string_view>) override {
        // Opening the device creates no interface, so this is only a probe and the descriptor is
        // closed again at once.
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            auto e = tessel::IoError::from_errno(errno);
            e.text = "/dev/net/tun: " + e.text;
            return tessel::fail(std::move(e));
        }
        ::close(fd);
        // An empty list means that no entry point is missing, which load_error turns into success.
        return std::vector<std::string>{};
    }
};

}  // namespace

std::span<const std::string_view> adapter_library_entry_points() {
    // The span points into a constant with static lifetime, so callers may keep it.
    return kEntryPoints;
}

LibrarySearch search_adapter_library(AdapterLibraryLoader& loader, std::string_view executable_dir) {
    std::vector<std::string> candidates;
    if (!executable_dir.empty()) candidates.push_back(beside(executable_dir));
    candidates.emplace_back(kSystemCopy);
    candidates.emplace_back(kInstallCopy);

    const auto entry_points = adapter_library_entry_points();
    LibrarySearch search;
    for (auto& path : candidates) {
        LibrarySearchStep step;
        step.path = path;
        if (!loader.file_exists(path)) {
            step.skipped = true;
            search.steps.push_back(std::move(step));
            continue;
        }
        // A candidate that exists but fails to load does not end the search: its error stays in
        // its own step and the next path is tried.
        step.error = load_error(loader.load_and_check(path, entry_points));
        step.loaded = step.error.empty();
        search.steps.push_back(step);
        if (step.loaded) {
            search.loaded = true;
            search.path = path;
            return search;
        }
    }
    // Reached only when no candidate loaded. Success here leaves the path empty, which is how
    // callers tell it from a loaded candidate.
    search.error = load_error(loader.load_default(kDefaultSearchName, entry_points));
    search.loaded = search.error.empty();
    return search;
}

void TunDriver::set_logger(AdapterLogger logger) {
    // An empty function is stored as a null pointer, which switches logging off.
    auto next = logger ? std::make_shared<const AdapterLogger>(std::move(logger)) : nullptr;
    std::lock_guard lock(mu_);
    logger_ = std::move(next);
}

void TunDriver::log(int level, std::string_view message) const {
    std::shared_ptr<const AdapterLogger> logger;
    {
        std::lock_guard lock(mu_);
        // The shared copy keeps the logger alive while it runs outside the lock, so it may itself
        // log or replace the logger without deadlocking. A logger just replaced can still receive
        // a message already under way.
        logger = logger_;
    }
    if (logger) (*logger)(level, message);
}

tessel::Result<std::shared_ptr<AdapterLibrary>> load_adapter_library(LibrarySearch* search) {
    std::string exe_dir;
    if (auto exe = SystemPaths::current_exe(); exe && exe->has_parent_path())
        exe_dir = exe->parent_path().string();
    TunDriverLoader loader;
    auto found = search_adapter_library(loader, exe_dir);
    // Both results are copied out before the search is moved to the caller, who thus receives the
    // steps on failure too.
    const bool loaded = found.loaded;
    std::string error = found.error;
    if (search) *search = std::move(found);
    if (!loaded) return tessel::fail(tessel::ErrorKind::Other, std::move(error));
    return std::make_shared<TunDriver>();
}

void set_adapter_logger(AdapterLibrary& library, AdapterLogger logger) {
    // Adapters of another library (a test's own) have no driver messages to route.
    if (auto* driver = dynamic_cast<TunDriver*>(&library)) driver->set_logger(std::move(logger));
}

}  // namespace platform
