#pragma once
// The Windows command lines the app builds (reg, netsh winhttp and interface, sc, taskkill, net,
// route, PowerShell), each read into what it asks for and carried out with this system's
// equivalent, answering with the exit code and the texts (CR LF lines) the Windows command gives.
// A form that is not known, or a value that is not safe to pass on, ends with exit code 1 and a
// message on standard error.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.hpp"

namespace platform {

using FormArgs = std::vector<std::string>;

// reg query|add|delete on the file-backed registry of the current user.
CommandOutput run_reg(const FormArgs& args);
// netsh winhttp show|set|reset proxy; the setting is kept in winhttp.json in ProgramData.
CommandOutput run_winhttp(const FormArgs& args);
// netsh interface ipv4 show interfaces, from the kernel's links.
CommandOutput run_show_interfaces(const FormArgs& args);
// route print [-4] [destination], from the kernel's main table.
CommandOutput run_route_print(const FormArgs& args);
// sc query|qc|start <service> on our service manager; `limit` bounds the start.
tessel::Result<CommandOutput> run_sc(const FormArgs& args, std::chrono::milliseconds limit);
// taskkill /F /PID <n>: kills a child of this process.
CommandOutput run_taskkill(const FormArgs& args);
// net session (also through "cmd /c"): exit 0 for root, else 2 with "Access is denied."
CommandOutput run_net(const FormArgs& args);
CommandOutput run_cmd(const FormArgs& args);
// The two PowerShell scripts the app runs: the IPv4 DNS servers, and the WinINet refresh.
CommandOutput run_powershell(const FormArgs& args);

// Shared by the forms.
CommandOutput form_output(int exit_code, std::string_view out, std::string_view err = {});
CommandOutput unknown_form(std::string_view program, const FormArgs& args);
bool same_word(std::string_view a, std::string_view b);  // without regard to case
// "a\nb\n" with every line ended by CR LF.
std::string crlf(std::string_view text);

}  // namespace platform
