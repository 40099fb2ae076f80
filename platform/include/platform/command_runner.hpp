#pragma once
// Child processes run with their arguments as a list (no shell), standard input empty and both
// outputs captured, under a time limit. The Windows command lines the engine builds (netsh for
// the adapter's DNS server and the firewall rule) and the app builds (reg, netsh winhttp and
// interface, sc, taskkill, net, route, PowerShell) run through `run_system_command`, which on
// this system carries each known form out with its real equivalent and answers with the exit
// code and texts the Windows command would give.

#include <chrono>
#include <string>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform {

struct CommandOutput {
    int exit_code = 0;            // as the Windows process would report it (unsigned 32-bit bits)
    std::vector<std::uint8_t> out;  // standard output, raw
    std::vector<std::uint8_t> err;  // standard error, raw
};

// Runs `program` (found on PATH) with `args`, each one argument. Both pipes are drained at once
// so neither can stall the child. Past `limit` the child and its process group are killed and
// the result is an error of kind TimedOut "<program> timed out after <ms> ms". A program that
// cannot be started is the system's error.
tessel::Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit);

// The platform's way of carrying out a Windows system command (`program` "netsh", ...). Forms
// it does not know end with exit code 1 and a message on standard error.
tessel::Result<CommandOutput> run_system_command(const std::string& program, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit);

}  // namespace platform

namespace platform {

// The DNS server setting that the "interface ipv4 set dnsservers name=<adapter> ..." form made is
// bound to the adapter: on Windows it goes with the adapter. Here the resolver configuration it
// replaced is kept aside and put back by this call, which the adapter's close makes and which a
// start makes first when an earlier run was killed. Nothing to do when nothing was replaced. An
// error when what was kept could not be put back; it stays kept for the next call.
tessel::Status restore_adapter_dns(const std::string& adapter_name);

}  // namespace platform
