#pragma once
// The resolver file that the adapter's DNS server replaces where no systemd-resolved runs, and
// the copy of what it was before. The copy outlives a killed process, so whoever restores next
// puts back exactly that: the same bytes and mode, or no file where there was none. A file the
// system rewrote meanwhile (a DHCP client, a network manager) is left as the system made it.

#include <filesystem>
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

// Puts back what the copy holds, unless the live file is no longer what was written; then the
// copy goes. Nothing kept: nothing to do. On failure the copy stays for the next try.
tessel::Status restore_resolv_conf(const ResolvConfFiles& files);

}  // namespace platform
