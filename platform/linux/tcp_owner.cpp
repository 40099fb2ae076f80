#include "platform/tcp_owner.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr const char* kListen = "0A";

struct ListenEntry {
    std::uint32_t uid = 0;
    std::string inode;
};

// Lines of /proc/net/tcp: "sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ...".
std::optional<ListenEntry> find_listener(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    if (!in) return std::nullopt;
    const std::string loopback = fmt::format("0100007F:{:04X}", port);
    const std::string any = fmt::format("00000000:{:04X}", port);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != kListen || (local != loopback && local != any)) continue;
        ListenEntry e;
        std::from_chars(uid.data(), uid.data() + uid.size(), e.uid);
        e.inode = inode;
        return e;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> owner_of_inode(const std::string& inode) {
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = proc.path().filename().string();
        std::uint32_t pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc() || end != name.data() + name.size()) continue;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const auto to = std::filesystem::read_symlink(fd.path(), link_ec);
            if (!link_ec && to.string() == target) return pid;
        }
    }
    return std::nullopt;
}

}  // namespace

tessel::Result<TcpListenerOwner> tcp_listener_owner(std::uint16_t port) {
    const auto entry = find_listener(port);
    if (!entry) return tessel::fail(tessel::ErrorKind::NotFound, fmt::format("nothing listens on port {}", port));
    const auto pid = owner_of_inode(entry->inode);
    if (!pid)
        return tessel::fail(tessel::ErrorKind::NotFound, fmt::format("the owner of port {} cannot be seen", port));
    return TcpListenerOwner{*pid, entry->uid};
}

}  // namespace platform
