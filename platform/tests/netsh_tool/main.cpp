// Runs resolver-changing calls in a process of their own, started by the tests through
// `ip netns exec`, whose mount namespace puts the namespace's resolv.conf over /etc/resolv.conf.
//
//   platform_netsh_tool <namespace resolv.conf> netsh <args...>   run_system_command("netsh", args)
//   platform_netsh_tool <namespace resolv.conf> restore <adapter>  restore_adapter_dns
//   platform_netsh_tool <namespace resolv.conf> run <program> <args...>  run_system_command
//   platform_netsh_tool <namespace resolv.conf> adapter <adapter> <ip>
//       create the adapter, set its DNS server, print /etc/resolv.conf, release the adapter
//
// It refuses to run unless /etc/resolv.conf is the namespace's file, so that it can never change
// the machine's own.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_runner.hpp"
#include "platform/tun_device.hpp"

namespace {

bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int report(const tessel::Result<platform::CommandOutput>& r) {
    if (!r) {
        std::cerr << "error: " << r.error().text << "\n";
        return 98;
    }
    std::cout.write(reinterpret_cast<const char*>(r->out.data()),
                    static_cast<std::streamsize>(r->out.size()));
    std::cerr.write(reinterpret_cast<const char*>(r->err.data()),
                    static_cast<std::streamsize>(r->err.size()));
    return r->exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 97;
    if (!same_file(argv[1], "/etc/resolv.conf")) {
        std::cerr << "/etc/resolv.conf is not " << argv[1] << "\n";
        return 99;
    }
    const std::string verb = argv[2];
    const std::vector<std::string> rest(argv + 3, argv + argc);
    constexpr auto kLimit = std::chrono::seconds(20);
    if (verb == "netsh") return report(platform::run_system_command("netsh", rest, kLimit));
    if (verb == "run" && !rest.empty())
        return report(platform::run_system_command(rest[0], {rest.begin() + 1, rest.end()}, kLimit));
    if (verb == "restore" && rest.size() == 1) {
        if (auto r = platform::restore_adapter_dns(rest[0]); !r) {
            std::cerr << "error: " << r.error().text << "\n";
            return 98;
        }
        return 0;
    }
    if (verb == "adapter" && rest.size() == 2) {
        auto lib = platform::load_adapter_library();
        if (!lib) return 96;
        auto adapter = platform::create_tun_adapter(*lib, rest[0], "utun");
        if (!adapter) {
            std::cerr << adapter.error().text << "\n";
            return 95;
        }
        const int code = report(platform::run_system_command(
            "netsh",
            {"interface", "ipv4", "set", "dnsservers", "name=" + rest[0], "source=static",
             "address=" + rest[1], "register=none", "validate=no"},
            kLimit));
        std::ifstream in("/etc/resolv.conf");
        std::ostringstream s;
        s << in.rdbuf();
        std::cout << s.str();
        return code;
    }
    return 97;
}
