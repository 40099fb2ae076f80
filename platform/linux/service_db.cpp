/*
 * Stores the installed services and the traces of their runs as files below one folder. The
 * service list is a single JSON file that load reads whole and save replaces whole; neither takes
 * a lock, so a caller that changes the list must hold a DbLock from before load until after save.
 * Each service also has files under "run": a lock that shows whether its supervisor lives, a state
 * file with the latest status and a history with one line per record. Both JSON files are replaced
 * by rename, so a reader finds the old or the new content, not a mixture. System errors pass
 * through errno_error on their way out.
 */
#include "service_db.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/system_paths.hpp"

namespace platform::svcdb {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Folds only A to Z, whatever the locale, and leaves other bytes as they are. Both same_name and
// run_paths build on it, so names that compare equal also share their run files.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The keys must match those in status_from_json, which throws if one is missing.
json::object status_to_json(const ServiceStatus& s) {
    return {{"service_type", s.service_type},
            {"current_state", s.current_state},
            {"controls_accepted", s.controls_accepted},
            {"win32_exit_code", s.win32_exit_code},
            {"service_specific_exit_code", s.service_specific_exit_code},
            {"checkpoint", s.checkpoint},
            {"wait_hint", s.wait_hint}};
}

// Throws if the key is absent or the value does not fit 32 unsigned bits, such as -1. load and
// read_run_state catch this and treat the file as malformed.
std::uint32_t u32(const json::object& o, std::string_view key) {
    return json::value_to<std::uint32_t>(o.at(key));
}

ServiceStatus status_from_json(const json::object& o) {
    ServiceStatus s;
    s.service_type = u32(o, "service_type");
    s.current_state = u32(o, "current_state");
    s.controls_accepted = u32(o, "controls_accepted");
    s.win32_exit_code = u32(o, "win32_exit_code");
    s.service_specific_exit_code = u32(o, "service_specific_exit_code");
    s.checkpoint = u32(o, "checkpoint");
    s.wait_hint = u32(o, "wait_hint");
    return s;
}

// Writes every field that entry_from_json demands. A field added to one must be added to the
// other, and a new required key makes a database written before it unreadable, because load
// refuses the whole file when a key is missing.
json::object entry_to_json(const ServiceEntry& e) {
    const ServiceConfig& c = e.config;
    json::array deps;
    for (const auto& d : c.dependencies)
        deps.emplace_back(d);
    json::array actions;
    for (const auto& a : c.failure_actions.actions)
        actions.push_back(
            json::object{{"type", static_cast<std::uint32_t>(a.type)}, {"delay_ms", a.delay_ms}});
    return {{"name", c.name},
            {"id", e.id},
            {"marked_for_delete", e.marked_for_delete},
            {"display_name", c.display_name},
            {"description", c.description},
            {"service_type", c.service_type},
            {"start_type", c.start_type},
            {"error_control", c.error_control},
            {"command_line", c.command_line},
            {"load_order_group", c.load_order_group},
            {"dependencies", std::move(deps)},
            {"account", c.account},
            {"failure_actions", json::object{{"reset_period_s", c.failure_actions.reset_period_s},
                                             {"reboot_message", c.failure_actions.reboot_message},
                                             {"command", c.failure_actions.command},
                                             {"actions", std::move(actions)}}},
            {"failure_actions_on_non_crash_failures", c.failure_actions_on_non_crash_failures}};
}

std::string str(const json::object& o, std::string_view key) {
    return std::string(o.at(key).as_string());
}

// Has no defaults: a missing key or a wrong kind of value throws, and load turns that into one
// error for the whole database.
ServiceEntry entry_from_json(const json::object& o) {
    ServiceEntry e;
    ServiceConfig& c = e.config;
    c.name = str(o, "name");
    e.id = json::value_to<std::uint64_t>(o.at("id"));
    e.marked_for_delete = o.at("marked_for_delete").as_bool();
    c.display_name = str(o, "display_name");
    c.description = str(o, "description");
    c.service_type = u32(o, "service_type");
    c.start_type = u32(o, "start_type");
    c.error_control = u32(o, "error_control");
    c.command_line = str(o, "command_line");
    c.load_order_group = str(o, "load_order_group");
    for (const auto& d : o.at("dependencies").as_array())
        c.dependencies.emplace_back(d.as_string());
    c.account = str(o, "account");
    const auto& fa = o.at("failure_actions").as_object();
    c.failure_actions.reset_period_s = u32(fa, "reset_period_s");
    c.failure_actions.reboot_message = str(fa, "reboot_message");
    c.failure_actions.command = str(fa, "command");
    for (const auto& a : fa.at("actions").as_array()) {
        const auto& ao = a.as_object();
        c.failure_actions.actions.push_back(
            {static_cast<ScActionType>(u32(ao, "type")), u32(ao, "delay_ms")});
    }
    c.failure_actions_on_non_crash_failures = o.at("failure_actions_on_non_crash_failures").as_bool();
    return e;
}

// Gives nullopt on any failure and sets err only then. load uses err to tell a missing file from
// an unreadable one, while the run file readers treat both alike.
std::optional<std::string> read_file(const fs::path& path, int* err = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (err) *err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// A single write may take only part of the data, so the rest is sent again until nothing is left.
// On false, some bytes may already be in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The lock has a file of its own because save renames a new file over database.json. A lock on the
// data file would stay with the replaced one, and the next process would lock the new file without
// waiting.
tessel::Result<int> open_lock_file(const fs::path& dir) {
    if (auto st = ensure_writable(dir); !st) return std::unexpected(st.error());
    int fd = ::open((dir / "database.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error(errno));
    return fd;
}

}  // namespace

fs::path database_dir() {
    // One database per machine, as services are: a user's own state folder would let anyone
    // install services. Only an explicit BRENLOW_STATE_DIR moves it (tests, relocated installs).
    const char* v = std::getenv("BRENLOW_STATE_DIR");
    // A variable that is set but empty counts as not set.
    if (v != nullptr && *v != '\0') return SystemPaths::state_dir() / "services";
    return fs::path("/var/lib/brenlow") / "services";
}

RunPaths run_paths(const fs::path& dir, std::string_view name) {
    fs::path base = dir / "run" / lower_ascii(name);
    // The ending is appended to the full name, since replacing an extension would cut names that
    // contain a dot. "Foo.Bar" gives "run/foo.bar.lock", and "Foo.Baz" keeps separate files.
    auto with = [&](const char* ext) { return fs::path(base.string() + ext); };
    return {with(".lock"), with(".sock"), with(".state"), with(".history"), with(".output")};
}

// The name becomes part of file names in run_paths, so separators, control characters and the two
// special folder names are refused. Spaces are allowed.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
    // Unsigned, so that the bytes of non-ASCII UTF-8 text compare as 0x80 and above and pass. As
    // negative chars they would fall below 0x20 and be refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) return false;
    return true;
}

bool same_name(std::string_view a, std::string_view b) {
    return lower_ascii(a) == lower_ascii(b);
}

// Maps the errno values with a service counterpart to service error codes, so callers see the same
// kind of error as from the service calls. A read-only file system counts as access denied.
// Everything else keeps its errno.
tessel::IoError errno_error(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return service_error(kErrorAccessDenied);
        case ENOSPC:
            return service_error(112);
        case ENOMEM:
            return service_error(8);
        default:
            return tessel::IoError::from_errno(err);
    }
}

tessel::Status ensure_writable(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir / "run", ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    // create_directories also succeeds for existing folders that the caller cannot write to, so
    // access is tested separately. AT_EACCESS tests with the effective user, the one that later
    // opens use, and not the real one.
    for (const fs::path& p : {dir, dir / "run"})
        if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return std::unexpected(errno_error(errno));
    return {};
}

// Waits without limit for other holders. The lock belongs to the open descriptor, so it lasts as
// long as the returned DbLock and the kernel drops it if the process dies; the lock file itself
// stays in place.
tessel::Result<DbLock> DbLock::acquire(const fs::path& dir) {
    auto fd = open_lock_file(dir);
    if (!fd) return std::unexpected(fd.error());
    while (::flock(*fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(*fd);
        return std::unexpected(errno_error(err));
    }
    return DbLock(*fd);
}

// flock has no timeout of its own, so this tries without blocking and sleeps 10 ms between tries.
// The deadline is checked only after a failed try: a timeout of 0 still makes one attempt, and a
// wait can run over by about one sleep.
tessel::Result<DbLock> DbLock::acquire_for(const fs::path& dir, int timeout_ms) {
    auto fd = open_lock_file(dir);
    if (!fd) return std::unexpected(fd.error());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int err = errno;
            ::close(*fd);
            return std::unexpected(errno_error(err));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(*fd);
            return std::unexpected(service_error(kErrorServiceRequestTimeout));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return DbLock(*fd);
}

DbLock::DbLock(DbLock&& other) noexcept : fd_(other.fd_) {
    // Without this the moved-from object would close the descriptor in its destructor and release
    // the lock while the new owner still counts on it.
    other.fd_ = -1;
}

DbLock::~DbLock() {
    if (fd_ >= 0) ::close(fd_);
}

tessel::Result<std::vector<ServiceEntry>> load(const fs::path& dir) {
    int err = 0;
    auto data = read_file(dir / "database.json", &err);
    if (!data) {
        // No database yet means no services, which is the normal state before the first save.
        if (err == ENOENT || err == ENOTDIR) return std::vector<ServiceEntry>{};
        return std::unexpected(errno_error(err));
    }
    std::vector<ServiceEntry> entries;
    try {
        json::value root = json::parse(*data);
        for (const auto& v : root.as_object().at("services").as_array())
            entries.push_back(entry_from_json(v.as_object()));
    } catch (const std::exception&) {
        // One bad entry rejects the whole list. Returning only the readable entries would let the
        // next save erase the others for good.
        return std::unexpected(service_error(kErrorInvalidData));
    }
    return entries;
}

tessel::Status save(const fs::path& dir, const std::vector<ServiceEntry>& entries) {
    json::array arr;
    for (const auto& e : entries)
        arr.push_back(entry_to_json(e));
    json::object root{{"services", std::move(arr)}};
    return replace_file(dir / "database.json", json::serialize(root) + "\n");
}

// Ignores ASCII case. The pointer leads into the vector, so adding or erasing entries, as
// purge_deleted does, can make it invalid.
ServiceEntry* find(std::vector<ServiceEntry>& entries, std::string_view name) {
    for (auto& e : entries)
        if (same_name(e.config.name, name)) return &e;
    return nullptr;
}

// Tests whether somebody holds an exclusive lock on the service's lock file, without waiting.
// Getting the shared lock means nobody does, and the close gives it back at once. A lock file that
// is missing or cannot be opened counts as not alive.
bool supervisor_alive(const RunPaths& paths) {
    int fd = ::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool alive = false;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Only EWOULDBLOCK shows a holder; any other flock error leaves the answer at false.
        alive = errno == EWOULDBLOCK;
        break;
    }
    ::close(fd);
    return alive;
}

// Drops services that are marked for deletion once their supervisor is gone; a marked one that is
// still supervised stays for a later call. This changes only the vector, and true tells the caller
// that there is something to save.
bool purge_deleted(const fs::path& dir, std::vector<ServiceEntry>& entries) {
    auto before = entries.size();
    std::erase_if(entries, [&](const ServiceEntry& e) {
        return e.marked_for_delete && !supervisor_alive(run_paths(dir, e.config.name));
    });
    return entries.size() != before;
}

// A missing, unreadable or malformed state file gives nullopt, so callers cannot tell these cases
// apart. The stored service_id lets a caller compare the state with an entry's id, since the file
// is found by name alone.
std::optional<RunState> read_run_state(const RunPaths& paths) {
    auto data = read_file(paths.state);
    if (!data) return std::nullopt;
    try {
        json::object o = json::parse(*data).as_object();
        RunState st;
        st.service_id = json::value_to<std::uint64_t>(o.at("service_id"));
        st.supervisor_pid = u32(o, "supervisor_pid");
        st.process_id = u32(o, "process_id");
        st.status = status_from_json(o.at("status").as_object());
        st.failures.count = u32(o, "failure_count");
        st.failures.last_failure_ms = json::value_to<std::int64_t>(o.at("last_failure_ms"));
        return st;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

tessel::Status write_run_state(const RunPaths& paths, const RunState& st) {
    json::object o{{"service_id", st.service_id},        {"supervisor_pid", st.supervisor_pid},
                   {"process_id", st.process_id},        {"status", status_to_json(st.status)},
                   {"failure_count", st.failures.count}, {"last_failure_ms", st.failures.last_failure_ms}};
    return replace_file(paths.state, json::serialize(o) + "\n");
}

// O_APPEND puts each write at the current end of the file, so earlier records are not overwritten.
// The labels and their order must match the pattern in read_history.
tessel::Status append_history(const RunPaths& paths, const ServiceStatusRecord& r) {
    int fd = ::open(paths.history.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error(errno));
    const ServiceStatus& s = r.status;
    std::string line =
        fmt::format("{} pid={} type={} state={} controls={} exit={} specific={} checkpoint={} wait_hint={}\n",
                    r.unix_ms, r.process_id, s.service_type, s.current_state, s.controls_accepted,
                    s.win32_exit_code, s.service_specific_exit_code, s.checkpoint, s.wait_hint);
    bool ok = write_all(fd, line);
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (!ok) return std::unexpected(errno_error(err));
    return {};
}

// Returns the records in file order. A history that is missing or cannot be read gives an empty
// list, not an error.
std::vector<ServiceStatusRecord> read_history(const RunPaths& paths) {
    std::vector<ServiceStatusRecord> out;
    auto data = read_file(paths.history);
    if (!data) return out;
    std::istringstream in(*data);
    std::string line;
    while (std::getline(in, line)) {
        ServiceStatusRecord r;
        ServiceStatus& s = r.status;
        long long ms = 0;
        int n = std::sscanf(line.c_str(),
                            "%lld pid=%u type=%u state=%u controls=%u exit=%u specific=%u checkpoint=%u "
                            "wait_hint=%u",
                            &ms, &r.process_id, &s.service_type, &s.current_state, &s.controls_accepted,
                            &s.win32_exit_code, &s.service_specific_exit_code, &s.checkpoint, &s.wait_hint);
        // Nine conversions are the time plus eight labelled numbers. A line cut off at
        // "wait_hint=" yields eight and is skipped, without losing the lines around it.
        if (n != 9) continue;
        r.unix_ms = ms;
        out.push_back(r);
    }
    return out;
}

tessel::Status replace_file(const fs::path& path, std::string_view data) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    // The process id separates processes and the counter separates calls within one, so two
    // writers do not share a temporary file. It lies beside the target because rename cannot cross
    // file systems.
    tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error(errno));
    // The data is synced before the rename, so that the final name does not come to stand for
    // content that has not reached the disk.
    bool ok = write_all(fd, data) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    // Replaces the target in one step. If it fails, the old file is untouched and the temporary
    // one is removed below.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(err));
    }
    return {};
}

// Wall-clock time, which can jump when the clock is set, so it suits stored timestamps; the
// deadline in acquire_for uses the steady clock instead.
std::int64_t unix_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace platform::svcdb
