// The adapter's DNS server. Where systemd-resolved serves the names it is a setting of the link,
// which goes with the link. Otherwise it replaces /etc/resolv.conf, and what it replaced is kept in the state
// folder until it is put back (resolv_conf_file.hpp); the copy outlives a killed process, so
// the next adapter of that name or the next start puts it back first.

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "netsh_form.hpp"
#include "output_bytes.hpp"
#include "platform/command_runner.hpp"
#include "platform/system_paths.hpp"
#include "resolv_conf_file.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr auto kRevertLimit = std::chrono::seconds(10);

// BRENLOW_RESOLVER chooses ("resolved" or "resolv.conf"); otherwise what the system shows.
bool use_resolved() {
    if (const char* v = std::getenv("BRENLOW_RESOLVER"); v && *v) return std::string_view(v) == "resolved";
    return resolved_serves_names(observe_resolver());
}

// The copy is named after the network namespace it was taken in: the state folder is the
// machine's, but a program run in a network namespace of its own (`ip netns exec`) sees that
// namespace's file as /etc/resolv.conf, and a copy of one file must never be put back into
// another.
fs::path kept_copy(const std::string& adapter) {
    struct stat st{};
    const auto scope = ::stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : std::string("host");
    return SystemPaths::state_dir() / "resolver" / (adapter + "." + scope + ".resolv.conf");
}

CommandOutput failure(std::string_view message) {
    CommandOutput out;
    out.exit_code = 1;
    out.err = bytes_of(fmt::format("{}\n", message));
    return out;
}

}  // namespace

tessel::Result<CommandOutput> set_adapter_dns(const SetDnsServer& form, const CommandStep& run) {
    if (::if_nametoindex(form.adapter.c_str()) == 0) {
        CommandOutput out;
        out.exit_code = 1;
        out.out = bytes_of("Element not found.\n");
        return out;
    }
    const auto address = form.address.to_string();
    if (use_resolved()) {
        for (const auto& args : {std::vector<std::string>{"dns", form.adapter, address},
                                 std::vector<std::string>{"domain", form.adapter, "~."}}) {
            auto r = run("resolvectl", args);
            if (!r) return r;
            if (r->exit_code != 0) {
                r->exit_code = 1;
                return r;
            }
        }
        return CommandOutput{};
    }

    auto written = point_resolv_conf({kResolvConf, kept_copy(form.adapter)}, fmt::format("nameserver {}\n", address));
    if (!written) return failure(written.error().text);
    return CommandOutput{};
}

tessel::Status restore_adapter_dns(const std::string& adapter_name) {
    if (!is_safe_adapter_name(adapter_name)) return {};
    const ResolvConfFiles files{kResolvConf, kept_copy(adapter_name)};
    std::error_code ec;
    if (fs::exists(files.copy, ec)) return restore_resolv_conf(files);
    if (use_resolved() && ::if_nametoindex(adapter_name.c_str()) != 0) {
        auto reverted = run_command("resolvectl", {"revert", adapter_name}, kRevertLimit);
        if (!reverted) return tessel::fail(std::move(reverted.error()));
    }
    return {};
}

}  // namespace platform
