/*
 * Manages services through a database on disk and a separate supervisor process for each started
 * service. A ServiceManager handle creates or opens Service handles, which hold a folder, name, id
 * and granted rights but no copy of the configuration, so calls read the database afresh. Changes
 * run under the database lock as load, edit, save. A start takes the service's run lock and passes
 * it to a spawned supervisor; from then on controls go over that supervisor's socket, while status
 * queries read its state file and test the run lock.
 */
#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/system_paths.hpp"
#include "service_channel.hpp"
#include "service_db.hpp"
#include "service_failure.hpp"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kStandardWrite = 0x10000 | 0x40000 | 0x80000;  // delete, write DAC, write owner

// A manager opened with one of these rights must be able to write the database folder, which open
// checks.
constexpr std::uint32_t kManagerWriteRights = kScManagerCreateService | 0x0008 | 0x0020 | kStandardWrite;
constexpr std::uint32_t kServiceWriteRights = kServiceChangeConfig | kServiceStart | kServiceStop |
                                              kServicePauseContinue | kServiceUserDefinedControl |
                                              kStandardWrite;

constexpr int kSupervisorReadyMs = 10000;
// Beyond the supervisor's own 30 s limit for the first status report.
constexpr int kStartReplyMs = 40000;
constexpr int kControlReplyMs = 40000;

// Adds the specific rights behind each generic bit and keeps the generic bit itself. Generic read,
// 0x80000000, adds only connect and enumerate, so it does not trigger the write check in open.
std::uint32_t map_manager_rights(std::uint32_t a) {
    if (a & kGenericAll) a |= kScManagerAllAccess;
    if (a & kGenericRead) a |= kScManagerConnect | kScManagerEnumerateService;
    if (a & kGenericWrite) a |= kScManagerCreateService;
    if (a & kGenericExecute) a |= kScManagerConnect;
    return a;
}

std::uint32_t map_service_rights(std::uint32_t a) {
    if (a & kGenericAll) a |= kServiceAllAccess;
    if (a & kGenericRead) a |= kServiceQueryConfig | kServiceQueryStatus | kServiceInterrogate;
    if (a & kGenericWrite) a |= kServiceChangeConfig;
    if (a & kGenericExecute)
        a |= kServiceStart | kServiceStop | kServicePauseContinue | kServiceInterrogate |
             kServiceUserDefinedControl;
    return a;
}

// Joins two 32-bit draws: a high draw of 1 and a low draw of 2 give 0x100000002. Zero is replaced
// because it is the default id in ServiceEntry and RunState, and a default must not match a real
// service.
std::uint64_t new_service_id() {
    std::random_device rd;
    std::uint64_t id = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return id == 0 ? 1 : id;
}

// Service names and display names share one space, compared without regard to case. If a service
// backup is displayed as Nightly, a new service named nightly is refused whatever its own display
// name. Two equal service names are not tested here; create_service finds those itself. Entries
// marked for deletion still occupy their names.
bool display_name_taken(const std::vector<svcdb::ServiceEntry>& entries, std::string_view self,
                        std::string_view name, std::string_view display) {
    for (const auto& e : entries) {
        if (svcdb::same_name(e.config.name, self)) continue;
        if (svcdb::same_name(e.config.display_name, display) || svcdb::same_name(e.config.name, display) ||
            svcdb::same_name(e.config.display_name, name))
            return true;
    }
    return false;
}

tessel::Status validate_types(std::uint32_t service_type, std::uint32_t start_type,
                              std::uint32_t error_control) {
    if (service_type != kServiceWin32OwnProcess) return fail_code(kErrorInvalidParameter);
    // The bounds rely on the start types being numbered in a row from automatic to disabled.
    if (start_type < kServiceAutoStart || start_type > kServiceDisabled)
        return fail_code(kErrorInvalidParameter);
    if (error_control > 3) return fail_code(kErrorInvalidParameter);
    return {};
}

// Picks the program in order: the environment setting if not empty, a file beside the running
// executable, then the built-in choice. A bare name has no parent path, which makes
// launch_supervisor search PATH for it.
fs::path supervisor_program() {
    if (const char* v = std::getenv("BRENLOW_SVCD"); v != nullptr && *v != '\0') return v;
    if (auto exe = SystemPaths::current_exe()) {
        fs::path beside = exe->parent_path() / "brenlow-svcd";
        std::error_code ec;
        if (fs::exists(beside, ec)) return beside;
    }
#ifdef BRENLOW_SVCD_PATH
    return BRENLOW_SVCD_PATH;
#else
    return "brenlow-svcd";
#endif
}

// Reads one line from the ready pipe of a starting supervisor.
bool read_line(int fd, std::string& buffer, std::string& line, int timeout_ms) {
    // One deadline covers the whole line, and each poll gets only the time left, so data that
    // trickles in cannot stretch the wait.
    std::int64_t deadline = svcchan::monotonic_ms() + timeout_ms;
    for (;;) {
        // The buffer is searched before reading because one read can bring both reports. From
        // "L\nDONE 0\n" the first call returns L and leaves "DONE 0\n" for the second, which then
        // needs no read.
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        std::int64_t left = deadline - svcchan::monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the writing side is gone, so the wait ends at once instead of at the
        // deadline.
        if (n <= 0) return false;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

// "DONE <code>" to a result.
tessel::Status done_result(std::string_view message) {
    // A reply that does not parse counts as a timeout, since the outcome of the start is unknown.
    // "DONE 0" is success and "DONE 5" becomes error 5.
    auto w = svcchan::words(message);
    std::uint32_t code = 0;
    if (w.size() != 2 || w[0] != "DONE" || !svcchan::parse_u32(w[1], code))
        return fail_code(kErrorServiceRequestTimeout);
    if (code != 0) return fail_code(code);
    return {};
}

void wait_until_free(const svcdb::RunPaths& paths, int timeout_ms) {
    // Returns nothing about the outcome; the caller finds out by trying the run lock again.
    std::int64_t deadline = svcchan::monotonic_ms() + timeout_ms;
    while (svcdb::supervisor_alive(paths) && svcchan::monotonic_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Spawns the supervisor, which takes over the run lock (`run_fd`) and reports on a pipe: "L"
// once it listens for requests, then "DONE <code>" after the service's first status report.
// The database lock is released once the supervisor listens.
tessel::Status launch_supervisor(const fs::path& dir, const svcdb::ServiceEntry& entry,
                                 const svcdb::RunPaths& paths, int run_fd,
                                 std::optional<svcdb::DbLock>& db_lock) {
    // The failure count survives from one start to the next, but only under the same id, so a
    // re-created service does not inherit the count of its deleted namesake.
    svcdb::RunState st;
    st.service_id = entry.id;
    if (auto prev = svcdb::read_run_state(paths); prev && prev->service_id == entry.id)
        st.failures = prev->failures;
    st.status.current_state = kServiceStartPending;
    // Written while this process holds the run lock and before the spawn, so status queries see a
    // pending start instead of the previous run's last state. This function owns run_fd and closes
    // it on the error paths too.
    if (auto w = svcdb::write_run_state(paths, st); !w) {
        ::close(run_fd);
        return w;
    }
    // The history covers one start, so it is emptied here. A start goes on even if the file cannot
    // be opened.
    if (int h = ::open(paths.history.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); h >= 0)
        ::close(h);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(run_fd);
        return std::unexpected(svcdb::errno_error(err));
    }
    // Out of the way of the dup2 targets 0..4.
    int lock_high = ::fcntl(run_fd, F_DUPFD_CLOEXEC, 10);
    int ready_high = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(run_fd);
    ::close(pipe_fds[1]);

    fs::path program = supervisor_program();
    // Local copies, because argv needs writable character pointers that stay valid until the spawn
    // returns.
    std::string dir_arg = dir.string();
    std::string name_arg = entry.config.name;
    char arg0[] = "brenlow-svcd";
    char arg1[] = "--run";
    char* argv[] = {arg0, arg1, dir_arg.data(), name_arg.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Descriptors made by dup2 do not carry close-on-exec, so 3 and 4 reach the supervisor while
    // the high copies close by themselves. The supervisor must expect the lock on 3 and the ready
    // pipe on 4.
    posix_spawn_file_actions_adddup2(&fa, lock_high, 3);
    posix_spawn_file_actions_adddup2(&fa, ready_high, 4);
    // Blocked and ignored signals are inherited across exec. Without this reset, a caller that
    // ignores SIGCHLD or blocks SIGTERM would pass that on to the supervisor.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The new session detaches the supervisor from the caller's terminal, so a Ctrl-C or hangup
    // there does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = program.has_parent_path() ? posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ)
                                       : posix_spawnp(&pid, program.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(lock_high);
    ::close(ready_high);
    // The posix_spawn calls return the error number directly instead of setting errno.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(svcdb::errno_error(rc));
    }

    std::string buffer, line;
    // The parent's copy of the write end is closed by now, so if the supervisor exits early and
    // nobody else holds the pipe, the read ends at once instead of after 10 s.
    bool listening = read_line(pipe_fds[0], buffer, line, kSupervisorReadyMs) && line == "L";
    // The first supervisor process only detaches its child and ends.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Held until here so that no other start, change or deletion slips in before the supervisor
    // can take requests. The service may take up to 40 s more to report, and the database should
    // not stay blocked that long.
    db_lock.reset();
    tessel::Status result;
    if (!listening) {
        result = fail_code(kErrorServiceRequestTimeout);
    } else if (!read_line(pipe_fds[0], buffer, line, kStartReplyMs)) {
        result = fail_code(kErrorServiceRequestTimeout);
    } else {
        result = done_result(line);
    }
    ::close(pipe_fds[0]);
    return result;
}

}  // namespace

// ---- ServiceManager ----

struct ServiceManager::Impl {
    fs::path dir;
    std::uint32_t access = 0;
};

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::~ServiceManager() = default;

// Later create and open calls return kErrorInvalidHandle, as they do on a moved-from manager.
// References from database_dir end here too.
void ServiceManager::close() {
    impl_.reset();
}

const fs::path& ServiceManager::database_dir() const {
    // Static, so that the returned reference stays valid when there is no Impl.
    static const fs::path empty;
    return impl_ ? impl_->dir : empty;
}

tessel::Result<ServiceManager> ServiceManager::open(std::uint32_t access) {
    auto impl = std::make_unique<Impl>();
    impl->dir = svcdb::database_dir();
    impl->access = map_manager_rights(access);
    // Only callers that asked for write rights need the folders created and writable. Others can
    // read, and a missing database simply lists no services.
    if (impl->access & kManagerWriteRights) {
        if (auto st = svcdb::ensure_writable(impl->dir); !st) return std::unexpected(st.error());
    }
    return ServiceManager(std::move(impl));
}

// ---- Service ----

struct Service::Impl {
    fs::path dir;
    std::string name;
    // Compared with the stored entry, so an old handle cannot change a new service that took over
    // the same name.
    std::uint64_t id = 0;
    std::uint32_t access = 0;

    svcdb::RunPaths paths() const { return svcdb::run_paths(dir, name); }
    tessel::Status need(std::uint32_t right) const {
        // All requested bits must have been granted, not just one of them.
        if ((access & right) != right) return fail_code(kErrorAccessDenied);
        return {};
    }
    // This handle's entry in `entries`: 1072 once it is deleted or marked for deletion.
    tessel::Result<svcdb::ServiceEntry*> entry(std::vector<svcdb::ServiceEntry>& entries) const {
        // The result points into `entries`, so it is invalid once elements are added or removed.
        svcdb::ServiceEntry* e = svcdb::find(entries, name);
        if (e == nullptr || e->id != id || e->marked_for_delete)
            return fail_code(kErrorServiceMarkedForDelete);
        return e;
    }
    // Applies `change` to this service's entry under the database lock.
    template <class F>
    tessel::Status modify(F&& change) const {
        if (auto st = need(kServiceChangeConfig); !st) return st;
        auto lock = svcdb::DbLock::acquire(dir);
        if (!lock) return std::unexpected(lock.error());
        auto entries = svcdb::load(dir);
        if (!entries) return std::unexpected(entries.error());
        auto e = entry(*entries);
        if (!e) return std::unexpected(e.error());
        // An error from `change` returns before the save, so the stored database stays as it was.
        // `change` must not resize the list while it still uses its entry.
        if (auto st = change(**e, *entries); !st) return st;
        return svcdb::save(dir, *entries);
    }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

void Service::close() {
    impl_.reset();
}

const std::string& Service::name() const {
    static const std::string empty;
    return impl_ ? impl_->name : empty;
}

tessel::Result<Service> ServiceManager::create_service(const ServiceConfig& config, std::uint32_t access) {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (!(impl_->access & kScManagerCreateService)) return fail_code(kErrorAccessDenied);
    if (!svcdb::valid_name(config.name)) return fail_code(kErrorInvalidName);
    if (config.command_line.empty()) return fail_code(kErrorInvalidParameter);
    if (auto st = validate_types(config.service_type, config.start_type, config.error_control); !st)
        return std::unexpected(st.error());

    // Held to the end of the call, so two callers cannot both find the name free and both add it.
    auto lock = svcdb::DbLock::acquire(impl_->dir);
    if (!lock) return std::unexpected(lock.error());
    auto entries = svcdb::load(impl_->dir);
    if (!entries) return std::unexpected(entries.error());
    // Frees names whose deletion was waiting for the service to stop. An entry still marked after
    // this belongs to a running service, so its name cannot be reused yet. The purge reaches the
    // disk with the save below.
    svcdb::purge_deleted(impl_->dir, *entries);
    if (const auto* old = svcdb::find(*entries, config.name))
        return fail_code(old->marked_for_delete ? kErrorServiceMarkedForDelete : kErrorServiceExists);

    svcdb::ServiceEntry entry;
    entry.config = config;
    // Defaults are filled in before the duplicate test, so an empty display name is tested as the
    // service name it stands for.
    if (entry.config.display_name.empty()) entry.config.display_name = config.name;
    if (entry.config.account.empty()) entry.config.account = "LocalSystem";
    if (display_name_taken(*entries, config.name, config.name, entry.config.display_name))
        return fail_code(kErrorDuplicateServiceName);
    entry.id = new_service_id();

    // What a previous service of this name left behind does not belong to the new one.
    auto paths = svcdb::run_paths(impl_->dir, config.name);
    // A supervisor of the deleted service may still be winding down and using these files. The
    // lock file is not on the list: replacing it while some process has it open would give two
    // separate locks for one service.
    if (!svcdb::supervisor_alive(paths)) {
        for (const fs::path& p : {paths.state, paths.history, paths.output})
            ::unlink(p.c_str());
    }

    entries->push_back(entry);
    if (auto st = svcdb::save(impl_->dir, *entries); !st) return std::unexpected(st.error());

    auto impl = std::make_unique<Service::Impl>();
    impl->dir = impl_->dir;
    impl->name = entry.config.name;
    impl->id = entry.id;
    // Unlike open_service, this needs no separate write check, because the save has just written
    // the database.
    impl->access = map_service_rights(access);
    return Service(std::move(impl));
}

tessel::Result<Service> ServiceManager::open_service(std::string_view name, std::uint32_t access) {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (!(impl_->access & kScManagerConnect)) return fail_code(kErrorAccessDenied);
    if (!svcdb::valid_name(name)) return fail_code(kErrorInvalidName);
    // Reads without the database lock. That works because save replaces the file by renaming, so a
    // reader gets either the old or the new content in full.
    auto entries = svcdb::load(impl_->dir);
    if (!entries) return std::unexpected(entries.error());
    // An entry marked for deletion can still be opened, for instance to query or stop it; start
    // and the changing calls refuse it later.
    const svcdb::ServiceEntry* e = svcdb::find(*entries, name);
    if (e == nullptr) return fail_code(kErrorServiceDoesNotExist);

    std::uint32_t rights = map_service_rights(access);
    // Reports missing write permission at opening rather than at the first change.
    if (rights & kServiceWriteRights) {
        if (auto st = svcdb::ensure_writable(impl_->dir); !st) return std::unexpected(st.error());
    }
    auto impl = std::make_unique<Service::Impl>();
    impl->dir = impl_->dir;
    // Keeps the stored spelling, so opening BACKUP when backup is stored gives a handle named
    // backup.
    impl->name = e->config.name;
    impl->id = e->id;
    impl->access = rights;
    return Service(std::move(impl));
}

tessel::Status Service::change_config(const ServiceConfigChange& change) {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    return impl_->modify(
        [&](svcdb::ServiceEntry& e, std::vector<svcdb::ServiceEntry>& all) -> tessel::Status {
            // Edits a copy that replaces the entry only after all checks pass. Fields not set in
            // `change` keep their value. An empty text differs by field: the command line is
            // refused, the account goes back to LocalSystem and the display name to the service
            // name.
            ServiceConfig c = e.config;
            if (change.service_type) c.service_type = *change.service_type;
            if (change.start_type) c.start_type = *change.start_type;
            if (change.error_control) c.error_control = *change.error_control;
            if (change.command_line) {
                if (change.command_line->empty()) return fail_code(kErrorInvalidParameter);
                c.command_line = *change.command_line;
            }
            if (change.load_order_group) c.load_order_group = *change.load_order_group;
            if (change.dependencies) c.dependencies = *change.dependencies;
            if (change.account) c.account = change.account->empty() ? "LocalSystem" : *change.account;
            if (change.display_name)
                c.display_name = change.display_name->empty() ? c.name : *change.display_name;
            // Checks the merged values, so new and kept settings are tested together.
            if (auto st = validate_types(c.service_type, c.start_type, c.error_control); !st) return st;
            if (display_name_taken(all, c.name, c.name, c.display_name))
                return fail_code(kErrorDuplicateServiceName);
            e.config = std::move(c);
            return {};
        });
}

tessel::Status Service::set_description(std::string_view text) {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    return impl_->modify([&](svcdb::ServiceEntry& e, auto&) -> tessel::Status {
        e.config.description = std::string(text);
        return {};
    });
}

tessel::Status Service::set_failure_actions(const FailureActions& actions) {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    // Checked before the lock is taken; one action type past the last known one refuses the whole
    // set.
    for (const auto& a : actions.actions)
        if (static_cast<std::uint32_t>(a.type) > static_cast<std::uint32_t>(ScActionType::RunCommand))
            return fail_code(kErrorInvalidParameter);
    return impl_->modify([&](svcdb::ServiceEntry& e, auto&) -> tessel::Status {
        e.config.failure_actions = actions;
        return {};
    });
}

tessel::Status Service::set_failure_actions_flag(bool on_non_crash_failures) {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    return impl_->modify([&](svcdb::ServiceEntry& e, auto&) -> tessel::Status {
        e.config.failure_actions_on_non_crash_failures = on_non_crash_failures;
        return {};
    });
}

tessel::Result<ServiceConfig> Service::query_config() const {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (auto st = impl_->need(kServiceQueryConfig); !st) return std::unexpected(st.error());
    auto entries = svcdb::load(impl_->dir);
    if (!entries) return std::unexpected(entries.error());
    const svcdb::ServiceEntry* e = svcdb::find(*entries, impl_->name);
    // Unlike Impl::entry, this accepts an entry marked for deletion, so its configuration can be
    // read until the entry is gone or re-created.
    if (e == nullptr || e->id != impl_->id) return fail_code(kErrorServiceMarkedForDelete);
    return e->config;
}

tessel::Status Service::start() {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (auto st = impl_->need(kServiceStart); !st) return st;
    const fs::path& dir = impl_->dir;
    const svcdb::RunPaths paths = impl_->paths();

    // A supervisor that is winding down is waited for, then the start is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Optional, so that launch_supervisor can release it partway through. Each attempt locks
        // and loads again, because the service may have been changed or deleted during the wait.
        std::optional<svcdb::DbLock> lock;
        if (auto l = svcdb::DbLock::acquire(dir); l) {
            lock.emplace(std::move(*l));
        } else {
            return std::unexpected(l.error());
        }
        auto entries = svcdb::load(dir);
        if (!entries) return std::unexpected(entries.error());
        auto e = impl_->entry(*entries);
        if (!e) return std::unexpected(e.error());
        if ((*e)->config.start_type == kServiceDisabled) return fail_code(kErrorServiceDisabled);

        int run_fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (run_fd < 0) return std::unexpected(svcdb::errno_error(errno));
        // Getting the lock without waiting proves that no supervisor owns the service. From here
        // launch_supervisor owns run_fd.
        if (::flock(run_fd, LOCK_EX | LOCK_NB) == 0) return launch_supervisor(dir, **e, paths, run_fd, lock);
        ::close(run_fd);

        // A supervisor owns the service: it runs, or waits to restart it.
        auto st = svcdb::read_run_state(paths);
        if (st && st->status.current_state != kServiceStopped) return fail_code(kErrorServiceAlreadyRunning);
        // The state is stopped or unreadable although the run lock is taken, so the supervisor may
        // be waiting to restart the service. It is asked to start now instead of being replaced.
        int fd = svcchan::connect_to(paths.socket);
        if (fd >= 0) {
            std::string reply;
            if (svcchan::send_message(fd, "START") &&
                svcchan::recv_message(fd, reply, kSupervisorReadyMs) == svcchan::Recv::Message) {
                // ACCEPTED promises a later DONE, after up to 40 s, so the database lock is
                // released first. A DONE without ACCEPTED is already the final answer.
                if (reply == "ACCEPTED") {
                    lock.reset();
                    auto r = svcchan::recv_message(fd, reply, kStartReplyMs);
                    ::close(fd);
                    if (r != svcchan::Recv::Message) return fail_code(kErrorServiceRequestTimeout);
                    return done_result(reply);
                }
                if (reply.starts_with("DONE")) {
                    ::close(fd);
                    return done_result(reply);
                }
            }
            ::close(fd);
        } else if (fd == -EACCES) {
            return fail_code(kErrorAccessDenied);
        }
        // Released before the wait of up to 5 s, so that others can use the database meanwhile.
        // Three attempts add at most about 15 s of such waiting.
        lock.reset();
        wait_until_free(paths, 5000);
    }
    return fail_code(kErrorServiceAlreadyRunning);
}

tessel::Result<ServiceStatus> Service::control(std::uint32_t code) {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (code == 0 || code > 255) return fail_code(kErrorInvalidParameter);
    // The needed right follows from the code: 200 needs the user-defined right, while 100 matches
    // no case below and keeps the pause and continue right.
    std::uint32_t right = kServicePauseContinue;
    if (code == kServiceControlStop || code == kServiceControlShutdown)
        right = kServiceStop;
    else if (code == kServiceControlInterrogate)
        right = kServiceInterrogate;
    else if (code >= 128)
        right = kServiceUserDefinedControl;
    if (auto st = impl_->need(right); !st) return std::unexpected(st.error());

    int fd = svcchan::connect_to(impl_->paths().socket);
    if (fd == -EACCES || fd == -EPERM) return fail_code(kErrorAccessDenied);
    // No reachable socket is taken to mean that no supervisor is there to pass the control on.
    if (fd < 0) return fail_code(kErrorServiceNotActive);
    std::string reply;
    bool sent = svcchan::send_message(fd, fmt::format("CONTROL {}", code));
    // A failed send is treated like a closed connection, so both end as a service that is not
    // active.
    auto r = sent ? svcchan::recv_message(fd, reply, kControlReplyMs) : svcchan::Recv::Eof;
    ::close(fd);
    if (r == svcchan::Recv::Timeout) return fail_code(kErrorServiceRequestTimeout);
    if (r != svcchan::Recv::Message) return fail_code(kErrorServiceNotActive);
    auto w = svcchan::words(reply);
    std::uint32_t result = 0;
    ServiceStatus status;
    // The reply is "RESULT <code> <status words>". The status starts at word 2 and is read only
    // when the code is 0.
    if (w.size() < 2 || w[0] != "RESULT" || !svcchan::parse_u32(w[1], result))
        return fail_code(kErrorServiceNotActive);
    if (result != 0) return fail_code(result);
    if (!svcchan::decode_status(w, 2, status)) return fail_code(kErrorInvalidData);
    return status;
}

tessel::Result<ServiceStatus> Service::query_status() const {
    auto s = query_status_process();
    if (!s) return std::unexpected(s.error());
    return s->status;
}

tessel::Result<ServiceStatusProcess> Service::query_status_process() const {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (auto st = impl_->need(kServiceQueryStatus); !st) return std::unexpected(st.error());
    const svcdb::RunPaths paths = impl_->paths();
    ServiceStatusProcess out;
    auto st = svcdb::read_run_state(paths);
    // A state file with another id was left by an earlier service of this name, so this one counts
    // as never started.
    if (!st || st->service_id != impl_->id) {
        out.status.win32_exit_code = kErrorServiceNeverStarted;
        return out;
    }
    out.status = st->status;
    out.process_id = st->process_id;
    // The state file outlives a supervisor that was killed; its lock does not.
    if (!svcdb::supervisor_alive(paths)) {
        // The number may already belong to an unrelated process. If the file says start pending
        // with process 812 but the lock is free, the caller gets process 0 and
        // kErrorProcessAborted; a stopped state keeps its own exit codes.
        out.process_id = 0;
        if (out.status.current_state != kServiceStopped) {
            out.status = ServiceStatus{};
            out.status.win32_exit_code = kErrorProcessAborted;
        }
    }
    return out;
}

tessel::Result<std::vector<ServiceStatusRecord>> Service::status_history() const {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (auto st = impl_->need(kServiceQueryStatus); !st) return std::unexpected(st.error());
    return svcdb::read_history(impl_->paths());
}

tessel::Status Service::delete_service() {
    if (!impl_) return fail_code(kErrorInvalidHandle);
    if (auto st = impl_->need(kServiceDelete); !st) return st;
    auto lock = svcdb::DbLock::acquire(impl_->dir);
    if (!lock) return std::unexpected(lock.error());
    auto entries = svcdb::load(impl_->dir);
    if (!entries) return std::unexpected(entries.error());
    auto e = impl_->entry(*entries);
    if (!e) return std::unexpected(e.error());

    const svcdb::RunPaths paths = impl_->paths();
    bool alive = svcdb::supervisor_alive(paths);
    auto state = svcdb::read_run_state(paths);
    // A supervisor that is only waiting to restart a stopped service does not count as running. In
    // that case the entry is removed at once and the supervisor is told below.
    bool running = alive && state && state->status.current_state != kServiceStopped;
    // A running service keeps its entry, marked, until it has stopped and purge_deleted drops it.
    if (running) {
        (*e)->marked_for_delete = true;
    } else {
        std::erase_if(*entries, [&](const svcdb::ServiceEntry& x) { return x.id == impl_->id; });
    }
    // Saved before the notice, so a supervisor that reads the database on receiving it already
    // sees the deletion.
    if (auto st = svcdb::save(impl_->dir, *entries); !st) return st;
    if (alive) {
        // Tells the supervisor not to restart the service; it also re-reads the database before
        // any restart, so a lost notice changes nothing.
        int fd = svcchan::connect_to(paths.socket);
        if (fd >= 0) {
            std::string reply;
            // Waits up to 2 s for an answer but ignores its content, since the deletion is already
            // stored.
            if (svcchan::send_message(fd, "DELETED")) svcchan::recv_message(fd, reply, 2000);
            ::close(fd);
        }
    }
    return {};
}

}  // namespace platform
