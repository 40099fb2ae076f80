// The adapter's DNS server. With systemd-resolved it is a setting of the link, which goes with
// the link. Otherwise it replaces /etc/resolv.conf, and the file it replaced is kept in the
// state folder until it is put back; the copy outlives a killed process, so the next adapter
// of that name puts it back first.

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "netsh_form.hpp"
#include "output_bytes.hpp"
#include "platform/command_runner.hpp"
#include "platform/durable_file.hpp"
#include "platform/system_paths.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr auto kRevertLimit = std::chrono::seconds(10);

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty() && ::access(fmt::format("{}/{}", dir, program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// BRENLOW_RESOLVER chooses ("resolved" or "resolv.conf"); otherwise systemd-resolved when it runs.
bool use_resolved() {
    if (const char* v = std::getenv("BRENLOW_RESOLVER"); v && *v) return std::string_view(v) == "resolved";
    std::error_code ec;
    return fs::is_directory("/run/systemd/resolve", ec) && on_path("resolvectl");
}

// The copy is named after the network namespace it was taken in: the state folder is the
// machine's, but a program run in a network namespace of its own (`ip netns exec`) sees that
// namespace's file as /etc/resolv.conf, and a copy of one file must never be put back into
// another.
fs::path kept_copy(const std::string& adapter) {
    struct stat st{};
    const auto scope = ::stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : std::string("host");
    return SystemPaths::state_dir() / "resolver" / (adapter + "." + scope + ".resolv.conf");
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

tessel::IoError file_error(std::string_view step, const fs::path& path, int err) {
    auto e = tessel::IoError::from_errno(err);
    e.text = fmt::format("{} {}: {}", step, path.string(), e.text);
    return e;
}

tessel::Status write_all(int fd, std::string_view bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return tessel::fail(file_error("write", path, n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return tessel::fail(file_error("fsync", path, errno));
    return {};
}

tessel::Status write_in_place(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tessel::fail(file_error("open", path, errno));
    auto st = write_all(fd, bytes, path);
    if (::close(fd) != 0 && st) return tessel::fail(file_error("close", path, errno));
    return st;
}

// Whether the file is a mount of its own, as `ip netns exec` mounts a namespace's resolv.conf.
bool mounted_over(const char* path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
    return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// A whole new file renamed over the old one where that can be done. A symbolic link is written
// through, so it stays as the system made it; a file mounted over cannot be renamed over (EBUSY)
// and is written in place.
tessel::Status write_resolv_conf(std::string_view bytes) {
    const fs::path target(kResolvConf);
    struct stat st;
    if (::lstat(kResolvConf, &st) == 0 && S_ISLNK(st.st_mode)) return write_in_place(target, bytes);
    if (mounted_over(kResolvConf)) return write_in_place(target, bytes);

    const fs::path temp = target.parent_path() / ".resolv.conf.brenlow";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return write_in_place(target, bytes);
    ::fchmod(fd, 0644);
    auto written = write_all(fd, bytes, temp);
    ::close(fd);
    if (written && ::rename(temp.c_str(), kResolvConf) == 0) return {};
    const int err = errno;
    ::unlink(temp.c_str());
    if (!written) return written;
    if (err == EBUSY || err == EXDEV || err == EPERM) return write_in_place(target, bytes);
    return tessel::fail(file_error("rename over", target, err));
}

CommandOutput failure(std::string_view message) {
    CommandOutput out;
    out.exit_code = 1;
    out.err = bytes_of(fmt::format("{}\n", message));
    return out;
}

}  // namespace

tessel::Result<CommandOutput> set_adapter_dns(const SetDnsServer& form, const CommandStep& run) {
    if (::if_nametoindex(form.adapter.c_str()) == 0) {
        CommandOutput out;
        out.exit_code = 1;
        out.out = bytes_of("Element not found.\n");
        return out;
    }
    const auto address = form.address.to_string();
    if (use_resolved()) {
        for (const auto& args : {std::vector<std::string>{"dns", form.adapter, address},
                                 std::vector<std::string>{"domain", form.adapter, "~."}}) {
            auto r = run("resolvectl", args);
            if (!r) return r;
            if (r->exit_code != 0) {
                r->exit_code = 1;
                return r;
            }
        }
        return CommandOutput{};
    }

    // A second setting keeps the copy of the first, which holds the system's own file.
    const auto copy = kept_copy(form.adapter);
    std::error_code ec;
    if (!fs::exists(copy, ec)) {
        fs::create_directories(copy.parent_path(), ec);
        if (ec) return failure(fmt::format("create {}: {}", copy.parent_path().string(), ec.message()));
        // A missing file is kept as an empty one: the resolver reads both alike.
        const auto original = read_file(kResolvConf).value_or("");
        auto kept = replace_file_durably(copy, fs::path(copy).concat(".tmp"), original);
        if (!kept) return failure(kept.error().text);
    }
    auto written = write_resolv_conf(fmt::format("nameserver {}\n", address));
    if (!written) return failure(written.error().text);
    return CommandOutput{};
}

void restore_adapter_dns(const std::string& adapter_name) {
    if (!is_safe_adapter_name(adapter_name)) return;
    const auto copy = kept_copy(adapter_name);
    if (auto original = read_file(copy)) {
        // The copy stays until its content is back, so a failure here is retried at the next start.
        if (write_resolv_conf(*original)) {
            std::error_code ec;
            fs::remove(copy, ec);
        }
        return;
    }
    if (use_resolved() && ::if_nametoindex(adapter_name.c_str()) != 0)
        (void)run_command("resolvectl", {"revert", adapter_name}, kRevertLimit);
}

}  // namespace platform
