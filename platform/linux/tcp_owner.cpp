/*
 * Finds which user, and where possible which process, holds the server side of a local TCP port or
 * connection. Both lookups read the kernel's socket tables afresh, pick the first matching row and
 * take the uid from it. The row's inode then leads to the process through the descriptor links
 * under /proc. IPv4 addresses are kept in their IPv6-mapped form, so rows of both tables compare
 * alike.
 */
#include "platform/tcp_owner.hpp"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

// States of the table: 01 established, 03 a connection the kernel accepted for a listener that has
// not taken it yet, 0A listening.
constexpr std::uint32_t kEstablished = 0x01;
constexpr std::uint32_t kSynRecv = 0x03;
constexpr std::uint32_t kListen = 0x0A;

struct TableEntry {
    TcpEndpoint local;
    TcpEndpoint remote;
    std::uint32_t state = 0;
    std::uint32_t uid = 0;
    std::string inode;
};

// The whole text must be hex digits: empty text, trailing characters and values above 32 bits give
// nothing.
std::optional<std::uint32_t> hex_u32(std::string_view text) {
    std::uint32_t v = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word of
// the address as it lies in memory, read in the machine's byte order: writing the parsed words
// back gives the address's bytes.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto addr = text.substr(0, colon);
    const auto port = hex_u32(text.substr(colon + 1));
    if (!port || *port > 0xFFFF || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
    TcpEndpoint e;
    e.port = static_cast<std::uint16_t>(*port);
    const std::size_t words = addr.size() / 8;
    // An IPv4 address fills the last four bytes behind the FF FF marker, the same form a tcp6 row
    // has for a mapped address.
    std::uint8_t* out = words == 1 ? e.address.data() + 12 : e.address.data();
    if (words == 1) e.address[10] = e.address[11] = 0xFF;
    for (std::size_t i = 0; i < words; ++i) {
        const auto w = hex_u32(addr.substr(i * 8, 8));
        if (!w) return std::nullopt;
        // On a little-endian machine 0100007F is stored as the bytes 7F 00 00 01, which is
        // 127.0.0.1.
        std::memcpy(out + i * 4, &*w, 4);
    }
    return e;
}

// Lines of /proc/net/tcp and tcp6: "sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ...".
std::vector<TableEntry> read_table() {
    std::vector<TableEntry> out;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        // A table that can't be opened is skipped, so the other one still counts.
        if (!in) continue;
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            auto l = parse_endpoint(local), r = parse_endpoint(remote);
            auto s = hex_u32(state);
            std::uint32_t u = 0;
            auto [end, err] = std::from_chars(uid.data(), uid.data() + uid.size(), u);
            // A row that doesn't parse in full is dropped rather than failing the lookup.
            if (!l || !r || !s || err != std::errc() || end != uid.data() + uid.size()) continue;
            out.push_back({*l, *r, *s, u, inode});
        }
    }
    return out;
}

bool is_any_or_loopback(const TcpEndpoint& e) {
    static const TcpEndpoint any4 = TcpEndpoint::ipv4(0, 0), loop4 = TcpEndpoint::ipv4(0x7F000001, 0);
    static const std::array<std::uint8_t, 16> any6{}, loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.address == any4.address || e.address == loop4.address || e.address == any6 || e.address == loop6;
}

// Walks the descriptors of every numbered /proc entry for a link such as "socket:[12345]". When
// several processes share the socket, the first one met is returned.
std::optional<std::uint32_t> owner_of_inode(const std::string& inode) {
    if (inode.empty() || inode == "0") return std::nullopt;  // not taken by a program yet
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = proc.path().filename().string();
        std::uint32_t pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc() || end != name.data() + name.size()) continue;
        std::error_code fd_ec;
        // If this folder can't be opened, because the process has ended or belongs to another
        // user, the loop runs zero times and the search moves on.
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const auto to = std::filesystem::read_symlink(fd.path(), link_ec);
            if (!link_ec && to.string() == target) return pid;
        }
    }
    return std::nullopt;
}

}  // namespace

// The highest byte goes first: 0x7F000001 puts 7F 00 00 01 into bytes 12 to 15.
TcpEndpoint TcpEndpoint::ipv4(std::uint32_t host_order_address, std::uint16_t port) {
    TcpEndpoint e;
    e.address[10] = e.address[11] = 0xFF;
    for (int i = 0; i < 4; ++i)
        e.address[12 + i] = static_cast<std::uint8_t>(host_order_address >> (24 - 8 * i));
    e.port = port;
    return e;
}

tessel::Result<TcpListenerOwner> tcp_listener_owner(std::uint16_t port) {
    for (const auto& e : read_table()) {
        if (e.state != kListen || e.local.port != port || !is_any_or_loopback(e.local)) continue;
        // The uid comes from the table itself, so it is known even when no process is found.
        return TcpListenerOwner{owner_of_inode(e.inode), e.uid};
    }
    return tessel::fail(tessel::ErrorKind::NotFound, fmt::format("nothing listens on port {}", port));
}

tessel::Result<TcpListenerOwner> tcp_connection_server_owner(const TcpEndpoint& local, const TcpEndpoint& peer,
                                                             bool with_process) {
    for (const auto& e : read_table()) {
        // The server's row is the mirror of the caller's: its local end is the caller's peer.
        // Without the swap the client's own row would match.
        if (e.local != peer || e.remote != local) continue;
        if (e.state != kEstablished && e.state != kSynRecv) continue;
        // The walk through /proc is costly, so it runs only when the caller asks for the process.
        return TcpListenerOwner{with_process ? owner_of_inode(e.inode) : std::nullopt, e.uid};
    }
    return tessel::fail(tessel::ErrorKind::NotFound,
                        fmt::format("no open server side of the connection to port {}", peer.port));
}

}  // namespace platform
