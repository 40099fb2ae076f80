#pragma once
// The service control manager: a database of service definitions, and the start, control,
// status query and removal of services. The Windows values (access rights, service types,
// states, control codes, error codes) are kept, so callers build the same calls on both systems.
//
// On Linux the database is one per machine, in /var/lib/brenlow/services (under
// SystemPaths::state_dir() when BRENLOW_STATE_DIR is set); callers that may not write it get
// error 5 for every change. A started service is owned by a small supervisor process
// (brenlow-svcd, found through BRENLOW_SVCD, beside the running program, or in the build's bin
// folder) that launches the service's command line, relays controls, records status reports
// and applies the failure actions.
//
// Every error is a tessel::IoError whose os_code is the Windows error code and whose text is
// the Windows message followed by " (os error <code>)".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform {

// Access rights on the manager.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;

// Access rights on a service.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

// Service type, start type and error control.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorIgnore = 0;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// Current states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Controls a service accepts (the `controls_accepted` bits).
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

// Control codes.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// Windows error codes the manager and the service host give.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceNeverStarted = 1077;
inline constexpr std::uint32_t kErrorDuplicateServiceName = 1078;

// The Windows system message of a code ("Access is denied."); a generic text for unknown codes.
std::string_view service_error_message(std::uint32_t code);
// The error value for a Windows code: the message followed by " (os error <code>)".
tessel::IoError service_error(std::uint32_t code);

struct ServiceStatus {
    std::uint32_t service_type = kServiceWin32OwnProcess;
    std::uint32_t current_state = kServiceStopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint = 0;

    bool operator==(const ServiceStatus&) const = default;
};

// The status together with the service's process id (0 when no process runs).
struct ServiceStatusProcess {
    ServiceStatus status;
    std::uint32_t process_id = 0;
};

// One status report as the manager recorded it.
struct ServiceStatusRecord {
    std::int64_t unix_ms = 0;
    std::uint32_t process_id = 0;
    ServiceStatus status;
};

enum class ScActionType : std::uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct ScAction {
    ScActionType type = ScActionType::None;
    std::uint32_t delay_ms = 0;

    bool operator==(const ScAction&) const = default;
};

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// The n-th failure (counted since the last reset) takes actions[min(n, size) - 1]; the count
// goes back to zero after `reset_period_s` seconds without a failure (kInfinite: never).
struct FailureActions {
    std::uint32_t reset_period_s = kInfinite;
    std::string reboot_message;
    std::string command;
    std::vector<ScAction> actions;

    bool operator==(const FailureActions&) const = default;
};

struct ServiceConfig {
    std::string name;
    std::string display_name;  // empty: the name
    std::string description;
    std::uint32_t service_type = kServiceWin32OwnProcess;
    std::uint32_t start_type = kServiceDemandStart;
    std::uint32_t error_control = kServiceErrorNormal;
    // The full command line, split by the Windows program-argument rules when the service starts.
    std::string command_line;
    std::string load_order_group;
    std::vector<std::string> dependencies;
    // Recorded only: on Linux a service runs with the identity of whoever starts it.
    std::string account;  // empty: "LocalSystem"
    FailureActions failure_actions;
    // Failure actions also when the service reports stopped with a non-zero Win32 exit code,
    // not only when its process ends without reporting stopped.
    bool failure_actions_on_non_crash_failures = false;
};

// A configuration change: every field left empty keeps its value.
struct ServiceConfigChange {
    std::optional<std::uint32_t> service_type;
    std::optional<std::uint32_t> start_type;
    std::optional<std::uint32_t> error_control;
    std::optional<std::string> command_line;
    std::optional<std::string> load_order_group;
    std::optional<std::vector<std::string>> dependencies;
    std::optional<std::string> account;
    std::optional<std::string> password;  // accepted and not stored
    std::optional<std::string> display_name;
};

// An open service. Each operation needs the matching access right of the handle (else error 5).
class Service {
  public:
    Service(Service&&) noexcept;
    Service& operator=(Service&&) noexcept;
    ~Service();

    const std::string& name() const;

    tessel::Status change_config(const ServiceConfigChange& change);      // kServiceChangeConfig
    tessel::Status set_description(std::string_view text);                // kServiceChangeConfig
    tessel::Status set_failure_actions(const FailureActions& actions);    // kServiceChangeConfig
    tessel::Status set_failure_actions_flag(bool on_non_crash_failures);  // kServiceChangeConfig
    tessel::Result<ServiceConfig> query_config() const;                   // kServiceQueryConfig

    // Launches the service and returns once it has made its first status report (1056 when it
    // runs already, 1058 when disabled, 1053 when it makes no report within 30 s, 1067 when its
    // process ends before reporting, the launch error when the command cannot be run).
    tessel::Status start();  // kServiceStart

    // Sends a control and returns the status after the service's handler answered; a non-zero
    // answer of the handler is the error code. 1062 when the service is not running, 1061 while
    // it is start or stop pending, 1052 for a control it does not accept.
    // Rights: stop and shutdown kServiceStop, pause/continue kServicePauseContinue, interrogate
    // kServiceInterrogate, codes 128-255 kServiceUserDefinedControl.
    tessel::Result<ServiceStatus> control(std::uint32_t code);

    tessel::Result<ServiceStatus> query_status() const;                 // kServiceQueryStatus
    tessel::Result<ServiceStatusProcess> query_status_process() const;  // kServiceQueryStatus
    // The status reports since the service was last started, oldest first, across the restarts
    // of the failure actions.
    tessel::Result<std::vector<ServiceStatusRecord>> status_history() const;  // kServiceQueryStatus

    // Removes the service; a running service is marked for deletion and removed when it stops
    // (it is not restarted any more).
    tessel::Status delete_service();  // kServiceDelete

    void close();

  private:
    friend class ServiceManager;
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ServiceManager {
  public:
    // Opens the manager of the local machine. Rights beyond connecting and enumerating need
    // write access to the database (else error 5).
    static tessel::Result<ServiceManager> open(std::uint32_t access);

    ServiceManager(ServiceManager&&) noexcept;
    ServiceManager& operator=(ServiceManager&&) noexcept;
    ~ServiceManager();

    // Needs kScManagerCreateService. 1073 when the name exists, 1078 when the display name is
    // taken, 1072 when a service of that name is still marked for deletion.
    tessel::Result<Service> create_service(const ServiceConfig& config, std::uint32_t access);
    // Needs kScManagerConnect. 1060 when there is no such service; rights that change the
    // service need write access to the database (else error 5).
    tessel::Result<Service> open_service(std::string_view name, std::uint32_t access);

    // The folder of the service database.
    const std::filesystem::path& database_dir() const;

    void close();

  private:
    struct Impl;
    explicit ServiceManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
