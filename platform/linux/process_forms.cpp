// taskkill, net session (also through "cmd /c") and the app's two PowerShell scripts.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "app_forms.hpp"
#include "owned_fd.hpp"

namespace platform {

namespace process_impl {

constexpr std::string_view kDnsScript =
    "Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object {$_.ServerAddresses.Count -gt 0} | "
    "Select-Object -ExpandProperty ServerAddresses";
constexpr std::string_view kRefreshScript =
    "Add-Type -TypeDefinition 'using System;using System.Runtime.InteropServices;public class "
    "WI{[DllImport(\"wininet.dll\")]public static extern bool InternetSetOption(IntPtr h,int o,IntPtr "
    "b,int l);}';[WI]::InternetSetOption([IntPtr]::Zero,39,[IntPtr]::Zero,0);[WI]::InternetSetOption(["
    "IntPtr]::Zero,37,[IntPtr]::Zero,0)";

std::optional<pid_t> pid_of(std::string_view text) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v <= 1) return std::nullopt;
    return v;
}

// The parent of a process from /proc/<pid>/stat (the field after the parenthesised name).
std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

std::vector<std::string> resolv_conf_servers(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    static const std::regex line_re(R"(^\s*nameserver\s+(\d+\.\d+\.\d+\.\d+)\s*(#.*)?$)");
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, line_re)) out.push_back(m[1]);
    return out;
}

}  // namespace process_impl

CommandOutput run_taskkill(const FormArgs& args) {
    using namespace process_impl;
    // /F and /PID <n>, in any order; nothing else.
    bool force = false;
    std::optional<std::string> pid_text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (same_word(args[i], "/F") && !force) {
            force = true;
        } else if (same_word(args[i], "/PID") && !pid_text && i + 1 < args.size()) {
            pid_text = args[++i];
        } else {
            return unknown_form("taskkill", args);
        }
    }
    if (!force || !pid_text) return unknown_form("taskkill", args);
    const auto pid = pid_of(*pid_text);
    if (!pid) return form_output(1, {}, crlf("ERROR: Invalid syntax. Value expected for '/PID'.\n"));
    const auto not_found = crlf(fmt::format("ERROR: The process \"{}\" not found.\n", *pid_text));
    // The descriptor pins the process, so the check below and the kill reach the same one.
    Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (handle.get() < 0) return form_output(128, {}, not_found);
    // Only the app's own children: the one process it ever ends this way is its tessel.
    if (parent_of(*pid) != ::getpid())
        return form_output(1, {},
                           crlf(fmt::format("ERROR: The process with PID {} could not be terminated.\n"
                                            "Reason: Access is denied.\n",
                                            *pid)));
    if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0)
        return form_output(128, {}, not_found);
    return form_output(0, crlf(fmt::format("SUCCESS: The process with PID {} has been terminated.\n", *pid)));
}

CommandOutput run_net(const FormArgs& args) {
    using namespace process_impl;
    if (args.size() != 1 || !same_word(args[0], "session")) return unknown_form("net", args);
    if (::geteuid() == 0) return form_output(0, crlf("There are no entries in the list.\n\n"));
    return form_output(2, {}, crlf("System error 5 has occurred.\n\nAccess is denied.\n\n"));
}

CommandOutput run_cmd(const FormArgs& args) {
    using namespace process_impl;
    // The command shell runs only the forms it is known to be asked for, never a general line.
    if (args.size() == 3 && same_word(args[0], "/c") && same_word(args[1], "net"))
        return run_net({args.begin() + 2, args.end()});
    return unknown_form("cmd", args);
}

CommandOutput run_powershell(const FormArgs& args) {
    using namespace process_impl;
    if (args == FormArgs{"-NoProfile", "-Command", std::string(kDnsScript)}) {
        // The servers the resolver uses; behind systemd-resolved's stub, the ones it forwards to.
        auto servers = resolv_conf_servers("/etc/resolv.conf");
        if (servers == std::vector<std::string>{"127.0.0.53"}) {
            auto upstream = resolv_conf_servers("/run/systemd/resolve/resolv.conf");
            if (!upstream.empty()) servers = std::move(upstream);
        }
        std::string out;
        for (const auto& s : servers)
            out += s + "\r\n";
        return form_output(0, out);
    }
    if (args == FormArgs{"-NoProfile", "-WindowStyle", "Hidden", "-Command", std::string(kRefreshScript)}) {
        // Programs here read the proxy setting when they start; there is nothing to tell them.
        return form_output(0, crlf("True\nTrue\n"));
    }
    return unknown_form("powershell", args);
}

}  // namespace platform
