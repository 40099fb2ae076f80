#pragma once
// The resolver file that the adapter's DNS server replaces where no systemd-resolved runs, and
// the copy of what it was before. The copy outlives a killed process, so whoever restores next
// puts back exactly that: the same bytes and mode, or no file where there was none. A file the
// system rewrote meanwhile (a DHCP client, a network manager) is left as the system made it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/io_error.hpp"

namespace platform {

struct ResolvConfFiles {
    std::filesystem::path live;  // /etc/resolv.conf
    std::filesystem::path copy;  // in the state folder
};

// Keeps the live file's state in the copy unless a copy is kept already (a second setting keeps
// the system's file, not the first setting), notes `content` there as what this run wrote, then
// writes it as the live file. A link is written through, so it stays as the system made it.
tessel::Status point_resolv_conf(const ResolvConfFiles& files, std::string_view content);

// What tells whether systemd-resolved serves this process's names. It serves the links of its own
// network namespace only, and programs reach it only where /etc/resolv.conf hands them to it;
// otherwise the file is the resolver setting, whatever runs beside it.
struct ResolverFacts {
    bool resolved_listening = false;  // something answers on resolved's socket
    bool resolvectl = false;          // its command is on PATH
    bool same_namespace = false;      // resolved runs in this thread's network namespace
    std::optional<std::string> resolv_conf_link;  // the target, when /etc/resolv.conf is a link
    std::string resolv_conf;                      // the file's text as read through any link
};
ResolverFacts observe_resolver();
// True: the adapter's DNS server is a setting of its link (it goes with the link). False: it is
// written into /etc/resolv.conf, and put back from the copy.
bool resolved_serves_names(const ResolverFacts& facts);

// Puts back what the copy holds, unless the live file is no longer what was written; then the
// copy goes. Nothing kept: nothing to do. On failure the copy stays for the next try.
tessel::Status restore_resolv_conf(const ResolvConfFiles& files);

}  // namespace platform
