// sc query|qc|start <service> on our service manager, printed as the Windows tool prints them.
// Windows answers "sc start" at once with START_PENDING; our start returns at the service's first
// status report, so it runs on a thread of its own and the caller's limit still holds.

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app_forms.hpp"
#include "platform/service_manager.hpp"

namespace platform {

namespace sc_impl {

// A number outside the listed states is not an error: the report still prints it, with UNKNOWN
// beside it.
std::string_view state_name(std::uint32_t s) {
    switch (s) {
        case kServiceStopped:
            return "STOPPED";
        case kServiceStartPending:
            return "START_PENDING";
        case kServiceStopPending:
            return "STOP_PENDING";
        case kServiceRunning:
            return "RUNNING";
        case kServiceContinuePending:
            return "CONTINUE_PENDING";
        case kServicePausePending:
            return "PAUSE_PENDING";
        case kServicePaused:
            return "PAUSED";
        default:
            return "UNKNOWN";
    }
}

// The caller prints the number and this word side by side, so an unlisted start type stays visible
// as a number next to UNKNOWN.
std::string_view start_type_name(std::uint32_t t) {
    switch (t) {
        case 0:
            return "BOOT_START";
        case 1:
            return "SYSTEM_START";
        case kServiceAutoStart:
            return "AUTO_START";
        case kServiceDemandStart:
            return "DEMAND_START";
        case kServiceDisabled:
            return "DISABLED";
        default:
            return "UNKNOWN";
    }
}

std::string_view error_control_name(std::uint32_t e) {
    switch (e) {
        case 0:
            return "IGNORE";
        case 1:
            return "NORMAL";
        case 2:
            return "SEVERE";
        case 3:
            return "CRITICAL";
        default:
            return "UNKNOWN";
    }
}

// Builds the text that query and start_now share. It uses bare newlines, which both callers pass
// through crlf. The exit codes appear in decimal and again in hex, so 1053 prints as "1053
// (0x41d)" and 0 as "0  (0x0)", while the service type is hex without a prefix, so 16 prints as
// 10.
std::string status_block(const std::string& name, const ServiceStatusProcess& sp, bool with_pid) {
    const auto& st = sp.status;
    const bool stoppable = (st.controls_accepted & kServiceAcceptStop) != 0;
    const bool pausable = (st.controls_accepted & kServiceAcceptPauseContinue) != 0;
    const bool shutdown = (st.controls_accepted & kServiceAcceptShutdown) != 0;
    std::string text = fmt::format(
        "\nSERVICE_NAME: {} \n"
        "        TYPE               : {:x}  WIN32_OWN_PROCESS  \n"
        "        STATE              : {}  {} \n"
        "                                ({}, {}, {})\n"
        "        WIN32_EXIT_CODE    : {}  ({:#x})\n"
        "        SERVICE_EXIT_CODE  : {}  ({:#x})\n"
        "        CHECKPOINT         : {:#x}\n"
        "        WAIT_HINT          : {:#x}\n",
        name, st.service_type, st.current_state, state_name(st.current_state),
        stoppable ? "STOPPABLE" : "NOT_STOPPABLE", pausable ? "PAUSABLE" : "NOT_PAUSABLE",
        shutdown ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN", st.win32_exit_code, st.win32_exit_code,
        st.service_specific_exit_code, st.service_specific_exit_code, st.checkpoint, st.wait_hint);
    // start_now asks for these two rows and query leaves them out. FLAGS has no value after its
    // colon.
    if (with_pid)
        text +=
            fmt::format("        PID                : {}\n        FLAGS              : \n", sp.process_id);
    return text;
}

// Turns an error from any step into the tool's failure text. The same code serves as the first
// argument of form_output, where the successful paths pass 0, and as the number in the message, so
// an os_code of 1060 gives "FAILED 1060:" and a result of 1060.
CommandOutput failed(std::string_view call, const tessel::IoError& e) {
    const auto code = static_cast<std::uint32_t>(e.os_code);
    return form_output(static_cast<int>(code), crlf(fmt::format("[SC] {} FAILED {}:\n\n{}\n\n", call, code,
                                                                service_error_message(code))));
}

// Stricter than svcdb::valid_name, which also takes spaces and other printable characters. A name
// with a space therefore never reaches the service manager from here, even if such a service
// exists. Exactly 256 characters still pass.
bool plain_name(std::string_view n) {
    return !n.empty() && n.size() <= 256 && std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

// Each step returns at its first error, labelled with the call that failed. The handles ask only
// for the rights that the step needs, so a caller who may look at a service but not control it can
// still run this.
CommandOutput query(const std::string& name) {
    auto scm = ServiceManager::open(kScManagerConnect);
    if (!scm) return failed("OpenSCManager", scm.error());
    auto svc = scm->open_service(name, kServiceQueryStatus);
    if (!svc) return failed("EnumQueryServicesStatus:OpenService", svc.error());
    auto st = svc->query_status_process();
    if (!st) return failed("QueryServiceStatus", st.error());
    return form_output(0, crlf(status_block(name, *st, false)));
}

CommandOutput query_config(const std::string& name) {
    auto scm = ServiceManager::open(kScManagerConnect);
    if (!scm) return failed("OpenSCManager", scm.error());
    auto svc = scm->open_service(name, kServiceQueryConfig);
    if (!svc) return failed("OpenService", svc.error());
    auto c = svc->query_config();
    if (!c) return failed("QueryServiceConfig", c.error());
    // The first dependency stays on the heading's row and each further one gets a row of its own
    // with the colon in the same column. With A and B, "A" follows the heading and "B" stands
    // below it; with none, the row ends after the colon.
    std::string deps;
    for (const auto& d : c->dependencies)
        deps += (deps.empty() ? "" : "\n                           : ") + d;
    // An empty display name is shown as the service name, and an empty account as LocalSystem. TAG
    // is a fixed 0, as it is not taken from the configuration.
    return form_output(
        0, crlf(fmt::format("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: {}\n"
                            "        TYPE               : {:x}  WIN32_OWN_PROCESS \n"
                            "        START_TYPE         : {}   {}\n"
                            "        ERROR_CONTROL      : {}   {}\n"
                            "        BINARY_PATH_NAME   : {}\n"
                            "        LOAD_ORDER_GROUP   : {}\n"
                            "        TAG                : 0\n"
                            "        DISPLAY_NAME       : {}\n"
                            "        DEPENDENCIES       : {}\n"
                            "        SERVICE_START_NAME : {}\n",
                            name, c->service_type, c->start_type, start_type_name(c->start_type),
                            c->error_control, error_control_name(c->error_control), c->command_line,
                            c->load_order_group, c->display_name.empty() ? name : c->display_name, deps,
                            c->account.empty() ? "LocalSystem" : c->account)));
}

// Blocks until start() returns, which is why start() below runs it on another thread. One handle
// carries both rights because the status is read through it right after the start.
CommandOutput start_now(const std::string& name) {
    auto scm = ServiceManager::open(kScManagerConnect);
    if (!scm) return failed("OpenSCManager", scm.error());
    auto svc = scm->open_service(name, kServiceStart | kServiceQueryStatus);
    if (!svc) return failed("StartService: OpenService", svc.error());
    if (auto s = svc->start(); !s) return failed("StartService", s.error());
    auto st = svc->query_status_process();
    if (!st) return failed("QueryServiceStatus", st.error());
    return form_output(0, crlf(status_block(name, *st, true)));
}

// The thread owns copies of the name and of the promise pointer, because it can outlive this call.
// With a reference to name, or a promise on this stack, a late finish would touch dead objects. A
// future from std::async would not do here, as its destructor waits for the work and would defeat
// the limit.
tessel::Result<CommandOutput> start(const std::string& name, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<CommandOutput>>();
    auto result = done->get_future();
    std::thread([done, name] { done->set_value(start_now(name)); }).detach();
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    // Only the wait ends here. The detached thread goes on, so the service may still come up after
    // the caller has seen this error, and its late result is dropped with the promise.
    return tessel::fail(tessel::ErrorKind::TimedOut, fmt::format("sc timed out after {} ms", limit.count()));
}

}  // namespace sc_impl

// Takes exactly a verb and a service name; any other shape, a name that fails plain_name or an
// unlisted verb goes to unknown_form. The limit bounds start alone, as query and qc run directly
// on the caller's thread.
tessel::Result<CommandOutput> run_sc(const FormArgs& args, std::chrono::milliseconds limit) {
    using namespace sc_impl;
    if (args.size() != 2 || !plain_name(args[1])) return unknown_form("sc", args);
    if (same_word(args[0], "query")) return query(args[1]);
    if (same_word(args[0], "qc")) return query_config(args[1]);
    if (same_word(args[0], "start")) return start(args[1], limit);
    return unknown_form("sc", args);
}

}  // namespace platform
