#pragma once
// The files of the service manager under services/ in the machine's state folder
// (/var/lib/brenlow, or SystemPaths::state_dir() when BRENLOW_STATE_DIR is set):
//   database.json       the service definitions, replaced atomically (write, then rename)
//   database.lock       flock'ed exclusively around every read-modify-write of the database
//   run/<key>.lock      flock'ed by the supervisor for as long as it owns the service
//   run/<key>.sock      the supervisor's request socket
//   run/<key>.state     the latest status, process ids and failure count (replaced atomically)
//   run/<key>.history   one line per status report since the last start
//   run/<key>.output    standard output and error of the service and its supervisor
// <key> is the service name in ASCII lower case (service names compare case-insensitively).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure_policy.hpp"
#include "platform/service_manager.hpp"
#include "runtime/io_error.hpp"

namespace platform::svcdb {

struct ServiceEntry {
    ServiceConfig config;
    std::uint64_t id = 0;  // tells a re-created service from a deleted one of the same name
    bool marked_for_delete = false;
};

struct RunPaths {
    std::filesystem::path lock, socket, state, history, output;
};

struct RunState {
    std::uint64_t service_id = 0;
    std::uint32_t supervisor_pid = 0;
    std::uint32_t process_id = 0;
    ServiceStatus status;
    FailureCounter failures;
};

std::filesystem::path database_dir();
RunPaths run_paths(const std::filesystem::path& dir, std::string_view name);

bool valid_name(std::string_view name);
bool same_name(std::string_view a, std::string_view b);

// File-system errors as the manager reports them: permission problems are error 5.
tessel::IoError errno_error(int err);

// Creates the database folders; error 5 when the caller may not write them.
tessel::Status ensure_writable(const std::filesystem::path& dir);

// An exclusive lock on database.lock, released on destruction.
class DbLock {
  public:
    static tessel::Result<DbLock> acquire(const std::filesystem::path& dir);
    // Gives up after `timeout_ms`.
    static tessel::Result<DbLock> acquire_for(const std::filesystem::path& dir, int timeout_ms);
    DbLock(DbLock&& other) noexcept;
    DbLock& operator=(DbLock&&) = delete;
    ~DbLock();

  private:
    explicit DbLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A missing database is an empty one.
tessel::Result<std::vector<ServiceEntry>> load(const std::filesystem::path& dir);
tessel::Status save(const std::filesystem::path& dir, const std::vector<ServiceEntry>& entries);
ServiceEntry* find(std::vector<ServiceEntry>& entries, std::string_view name);

// Whether a supervisor holds the run lock (a dead process holds none).
bool supervisor_alive(const RunPaths& paths);

// Drops entries marked for deletion whose service no longer runs; true when any was dropped.
bool purge_deleted(const std::filesystem::path& dir, std::vector<ServiceEntry>& entries);

std::optional<RunState> read_run_state(const RunPaths& paths);
tessel::Status write_run_state(const RunPaths& paths, const RunState& state);

tessel::Status append_history(const RunPaths& paths, const ServiceStatusRecord& record);
std::vector<ServiceStatusRecord> read_history(const RunPaths& paths);

// Writes `data` to a fresh file beside `path` and renames it over `path`.
tessel::Status replace_file(const std::filesystem::path& path, std::string_view data);

std::int64_t unix_ms_now();

}  // namespace platform::svcdb
