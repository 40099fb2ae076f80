#include "resolv_conf_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/durable_file.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The copy: a header, whether there was a file and its mode, the length of what this run
// wrote, then those bytes followed by the original's. A copy without the header is one of the
// earlier plain form: the original's bytes alone.
constexpr std::string_view kHeader = "brenlow-resolv-copy 1\n";
constexpr mode_t kDefaultMode = 0644;

struct Kept {
    std::optional<std::string> original;  // empty: there was no file
    mode_t mode = kDefaultMode;
    std::optional<std::string> written;  // empty: not known (a copy of the plain form)
};

tessel::IoError file_error(std::string_view step, const fs::path& path, int err) {
    auto e = tessel::IoError::from_errno(err);
    e.text = fmt::format("{} {}: {}", step, path.string(), e.text);
    return e;
}

// The file's bytes; empty when there is no file; an error when it exists but cannot be read.
tessel::Result<std::optional<std::string>> read_if_there(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return tessel::fail(file_error("open", path, errno));
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return tessel::fail(file_error("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

std::string format_kept(const Kept& k) {
    std::string out(kHeader);
    out += k.original ? fmt::format("original {:o}\n", static_cast<unsigned>(k.mode)) : "original none\n";
    const std::string& written = k.written ? *k.written : std::string();
    out += fmt::format("written {}\n", written.size());
    out += written;
    if (k.original) out += *k.original;
    return out;
}

std::optional<std::string_view> take_line(std::string_view& rest) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const auto line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return line;
}

template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
    T value{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<Kept> parse_kept(std::string_view text) {
    Kept k;
    if (!text.starts_with(kHeader)) {
        k.original = std::string(text);
        return k;
    }
    text.remove_prefix(kHeader.size());
    const auto original = take_line(text);
    const auto written = take_line(text);
    if (!original || !written || !original->starts_with("original ") || !written->starts_with("written "))
        return std::nullopt;
    const auto state = original->substr(9);
    if (state != "none") {
        const auto mode = number<unsigned>(state, 8);
        if (!mode || *mode > 07777) return std::nullopt;
        k.mode = static_cast<mode_t>(*mode);
        k.original.emplace();
    }
    const auto length = number<std::size_t>(written->substr(8));
    if (!length || *length > text.size()) return std::nullopt;
    k.written = std::string(text.substr(0, *length));
    text.remove_prefix(*length);
    if (k.original)
        *k.original = std::string(text);
    else if (!text.empty())
        return std::nullopt;
    return k;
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

tessel::Status write_in_place(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDefaultMode);
    if (fd < 0) return tessel::fail(file_error("open", path, errno));
    if (mode) ::fchmod(fd, *mode);
    auto st = write_all(fd, bytes, path);
    if (::close(fd) != 0 && st) return tessel::fail(file_error("close", path, errno));
    return st;
}

// Whether the file is a mount of its own, as `ip netns exec` mounts a namespace's resolv.conf.
bool mounted_over(const fs::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
    return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A whole new file renamed over the old one where that can be done. A symbolic link is written
// through, so it stays as the system made it; a file mounted over cannot be renamed over (EBUSY)
// and is written in place. `mode`: the new file's; the file's own mode stays when it is empty
// and the file is written in place.
tessel::Status write_live(const fs::path& live, std::string_view bytes, std::optional<mode_t> mode) {
    if (is_link(live) || mounted_over(live)) return write_in_place(live, bytes, mode);

    const fs::path temp = live.parent_path() / ("." + live.filename().string() + ".brenlow");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDefaultMode);
    if (fd < 0) return write_in_place(live, bytes, mode);
    ::fchmod(fd, mode.value_or(kDefaultMode));
    auto written = write_all(fd, bytes, temp);
    ::close(fd);
    if (written && ::rename(temp.c_str(), live.c_str()) == 0) return {};
    const int err = errno;
    ::unlink(temp.c_str());
    if (!written) return written;
    if (err == EBUSY || err == EXDEV || err == EPERM) return write_in_place(live, bytes, mode);
    return tessel::fail(file_error("rename over", live, err));
}

// There was no file: the one this run made goes. Through a link, that is the file it points at.
tessel::Status remove_live(const fs::path& live) {
    fs::path target = live;
    if (is_link(live)) {
        char resolved[PATH_MAX];
        if (!::realpath(live.c_str(), resolved)) return errno == ENOENT ? tessel::Status{} : tessel::fail(file_error("resolve", live, errno));
        target = resolved;
    }
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return tessel::fail(file_error("remove", target, errno));
    return {};
}

tessel::Status save_kept(const fs::path& copy, const Kept& kept) {
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    if (ec) return tessel::fail(tessel::ErrorKind::Other, fmt::format("create {}: {}", copy.parent_path().string(), ec.message()));
    return replace_file_durably(copy, fs::path(copy).concat(".tmp"), format_kept(kept));
}

}  // namespace

tessel::Status point_resolv_conf(const ResolvConfFiles& files, std::string_view content) {
    auto text = read_if_there(files.copy);
    if (!text) return tessel::fail(std::move(text.error()));
    std::optional<Kept> kept;
    if (*text) kept = parse_kept(**text);
    if (!kept) {
        // No copy yet (or one that cannot be read as one): the live file as it is now.
        auto live = read_if_there(files.live);
        if (!live) return tessel::fail(std::move(live.error()));
        kept.emplace();
        kept->original = std::move(*live);
        struct stat st {};
        if (kept->original && ::stat(files.live.c_str(), &st) == 0) kept->mode = st.st_mode & 07777;
    }
    kept->written = std::string(content);
    if (auto saved = save_kept(files.copy, *kept); !saved) return saved;
    return write_live(files.live, content, std::nullopt);
}

tessel::Status restore_resolv_conf(const ResolvConfFiles& files) {
    auto text = read_if_there(files.copy);
    if (!text) return tessel::fail(std::move(text.error()));
    if (!*text) return {};
    const auto kept = parse_kept(**text);
    auto drop_copy = [&]() -> tessel::Status {
        if (::unlink(files.copy.c_str()) != 0 && errno != ENOENT)
            return tessel::fail(file_error("remove", files.copy, errno));
        return {};
    };
    // A damaged copy cannot say what to put back; leaving the file as it is beats guessing.
    if (!kept) return drop_copy();

    if (kept->written) {
        auto live = read_if_there(files.live);
        if (!live) return tessel::fail(std::move(live.error()));
        if (*live != *kept->written) return drop_copy();
    }
    auto put_back = kept->original ? write_live(files.live, *kept->original, kept->mode) : remove_live(files.live);
    if (!put_back) return put_back;
    return drop_copy();
}

namespace {

constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

// The process that answers on the socket, when one does.
std::optional<pid_t> answering(const char* socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
    std::optional<pid_t> peer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        peer = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
    }
    ::close(fd);
    return peer;
}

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

// Whether `pid` (0: not known) is in this thread's network namespace; one that cannot be read
// counts as the same, as a resolver that answers mostly serves the machine it runs on.
bool in_namespace_of(pid_t pid) {
    struct stat self {}, other {};
    if (pid <= 0 || ::stat("/proc/thread-self/ns/net", &self) != 0 ||
        ::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &other) != 0)
        return true;
    return self.st_ino == other.st_ino && self.st_dev == other.st_dev;
}

std::vector<std::string_view> nameservers(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line.remove_prefix(first);
        if (!line.starts_with("nameserver") || line.size() == 10 || (line[10] != ' ' && line[10] != '\t')) continue;
        line.remove_prefix(10);
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        out.push_back(line.substr(0, std::min(line.find_first_of(" \t\r#;"), line.size())));
    }
    return out;
}

}  // namespace

ResolverFacts observe_resolver() {
    ResolverFacts f;
    const auto resolved = answering(kResolvedSocket);
    f.resolved_listening = resolved.has_value();
    f.resolvectl = on_path("resolvectl");
    f.same_namespace = resolved && in_namespace_of(*resolved);
    std::error_code ec;
    const fs::path live = "/etc/resolv.conf";
    if (fs::is_symlink(live, ec)) {
        const auto target = fs::read_symlink(live, ec);
        if (!ec) f.resolv_conf_link = target.string();
    }
    if (auto text = read_if_there(live); text && *text) f.resolv_conf = std::move(**text);
    return f;
}

bool resolved_serves_names(const ResolverFacts& f) {
    if (!f.resolved_listening || !f.resolvectl || !f.same_namespace) return false;
    // One of the files resolved keeps (its stub, its list of servers, the stub it ships).
    if (f.resolv_conf_link) {
        const std::string_view target(*f.resolv_conf_link);
        if (target.find("systemd/resolve/") != std::string_view::npos ||
            target.ends_with("lib/systemd/resolv.conf"))
            return true;
    }
    // A plain file that names only resolved's stub listeners hands the names to it as well.
    const auto servers = nameservers(f.resolv_conf);
    if (servers.empty()) return false;
    for (const auto s : servers)
        if (s != "127.0.0.53" && s != "127.0.0.54") return false;
    return true;
}

}  // namespace platform
