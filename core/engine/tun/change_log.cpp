/*
 * Keeps the list of system changes in memory and mirrors it into a small text file. The
 * constructor parses the file into the list; later edits happen under one mutex and rewrite the
 * whole file, and an empty list is stored as no file at all. Writer and parser share one line
 * format and must be changed together. A separate lock file keeps processes apart, and the
 * process-wide log tries to take it before it reads the record.
 */
#include "engine/tun/change_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/tun/log_targets.hpp"
#include "net/ip_literal.hpp"
#include "platform/durable_file.hpp"
#include "platform/system_paths.hpp"
#include "runtime/log.hpp"

namespace tessel::engine::tun {

namespace {

// The parser compares the first line with this text exactly and treats a record with any other
// header as empty, so changing it abandons the records already on disk.
constexpr std::string_view kHeader = "brenlow-tun-changes 1";

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // must be checked too: "24x" reads as 24 and is refused here. Empty or overflowing text is
    // reported through ec.
    if (ec != std::errc() || p != end) return std::nullopt;
    return value;
}

// Runs of spaces count as one separator and give no empty words. The views point into the line's
// text, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const auto start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "route <ifindex> <destination>/<prefix> <next hop|on-link> <metric>"
std::optional<platform::Ipv4Route> parse_route(std::string_view rest) {
    const auto w = words(rest);
    if (w.size() != 4) return std::nullopt;
    const auto slash = w[1].find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    platform::Ipv4Route r;
    const auto ifindex = number<std::uint32_t>(w[0]);
    const auto destination = net::parse_ipv4(w[1].substr(0, slash));
    const auto prefix = number<unsigned>(w[1].substr(slash + 1));
    const auto metric = number<std::uint32_t>(w[3]);
    // The range check has to come before the narrowing below, where a prefix of 288 would turn
    // into 32.
    if (!ifindex || !destination || !prefix || *prefix > 32 || !metric) return std::nullopt;
    r.ifindex = *ifindex;
    r.destination = *destination;
    r.prefix_len = static_cast<std::uint8_t>(*prefix);
    r.metric = *metric;
    if (w[2] != "on-link") {
        const auto gateway = net::parse_ipv4(w[2]);
        if (!gateway) return std::nullopt;
        if (!gateway->is_unspecified()) r.gateway = *gateway;
    }
    return r;
}

}  // namespace

TunChange TunChange::of_route(const platform::Ipv4Route& route) {
    TunChange c;
    c.kind = Kind::Route;
    c.route = route;
    if (c.route.gateway && c.route.gateway->is_unspecified()) c.route.gateway.reset();
    return c;
}

TunChange TunChange::firewall_rule(std::string name) {
    TunChange c;
    c.kind = Kind::FirewallRule;
    c.name = std::move(name);
    return c;
}

TunChange TunChange::adapter_dns(std::string adapter) {
    TunChange c;
    c.kind = Kind::AdapterDns;
    c.name = std::move(adapter);
    return c;
}

bool same_route(const platform::Ipv4Route& a, const platform::Ipv4Route& b) {
    const auto hop = [](const platform::Ipv4Route& r) {
        return r.gateway.value_or(boost::asio::ip::address_v4::any());
    };
    return a.ifindex == b.ifindex && a.destination == b.destination && a.prefix_len == b.prefix_len &&
           hop(a) == hop(b) && a.metric == b.metric;
}

bool operator==(const TunChange& a, const TunChange& b) {
    if (a.kind != b.kind) return false;
    // Only what the kind uses is compared: a route's name and the other kinds' route are ignored.
    if (a.kind == TunChange::Kind::Route) return same_route(a.route, b.route);
    return a.name == b.name;
}

std::string format_changes(const std::vector<TunChange>& changes) {
    std::string out(kHeader);
    out += '\n';
    for (const auto& c : changes) {
        switch (c.kind) {
            case TunChange::Kind::Route:
                out +=
                    fmt::format("route {} {}/{} {} {}\n", c.route.ifindex, c.route.destination.to_string(),
                                c.route.prefix_len,
                                c.route.gateway ? c.route.gateway->to_string() : "on-link", c.route.metric);
                break;
            case TunChange::Kind::FirewallRule:
                // The name is written as it is and read back as everything after the first space,
                // so it may contain spaces but no line break.
                out += fmt::format("firewall {}\n", c.name);
                break;
            case TunChange::Kind::AdapterDns:
                out += fmt::format("dns {}\n", c.name);
                break;
        }
    }
    return out;
}

std::vector<TunChange> parse_changes(std::string_view text) {
    std::vector<TunChange> out;
    bool first = true;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // Without a final newline nl is npos, and substr then takes all that is left, so an
        // unterminated last line is still read.
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // True for the first line only; exchange clears the flag whichever way the header test
        // goes.
        if (std::exchange(first, false)) {
            if (line != kHeader) return {};
            continue;
        }
        const auto space = line.find(' ');
        // Skips lines with no space or with nothing after it, so the name of a firewall or DNS
        // entry is not empty.
        if (space == std::string_view::npos || space + 1 == line.size()) continue;
        const auto kind = line.substr(0, space);
        const auto rest = line.substr(space + 1);
        if (kind == "route") {
            if (auto r = parse_route(rest)) out.push_back(TunChange::of_route(*r));
        } else if (kind == "firewall") {
            out.push_back(TunChange::firewall_rule(std::string(rest)));
        } else if (kind == "dns") {
            out.push_back(TunChange::adapter_dns(std::string(rest)));
        }
    }
    return out;
}

TunChangeLog::TunChangeLog(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // Lines the parser skipped are not in the list, so the next rewrite drops them from the file
    // as well.
    changes_ = parse_changes(text.str());
}

void TunChangeLog::add(const TunChange& change) {
    std::lock_guard lock(mu_);
    // Duplicates are kept: a change added twice needs two removes, since remove erases only the
    // first equal entry.
    changes_.push_back(change);
    write_locked();
}

void TunChangeLog::remove(const TunChange& change) {
    std::lock_guard lock(mu_);
    auto it = std::find(changes_.begin(), changes_.end(), change);
    // An unknown change leaves the file unwritten.
    if (it == changes_.end()) return;
    changes_.erase(it);
    write_locked();
}

void TunChangeLog::clear() {
    std::lock_guard lock(mu_);
    changes_.clear();
    write_locked();
}

std::vector<TunChange> TunChangeLog::entries() const {
    std::lock_guard lock(mu_);
    // A copy, so a caller can walk it while calling remove for each entry.
    return changes_;
}

bool TunChangeLog::holds(const TunChange& change) const {
    std::lock_guard lock(mu_);
    return std::find(changes_.begin(), changes_.end(), change) != changes_.end();
}

std::vector<platform::Ipv4Route> TunChangeLog::routes_to(boost::asio::ip::address_v4 destination,
                                                         std::uint8_t prefix_len) const {
    std::lock_guard lock(mu_);
    std::vector<platform::Ipv4Route> out;
    for (const auto& c : changes_)
        if (c.kind == TunChange::Kind::Route && c.route.destination == destination &&
            c.route.prefix_len == prefix_len)
            out.push_back(c.route);
    return out;
}

// The caller must hold mu_, which covers the file as well as the list, so rewrites reach the disk
// in the order of the edits.
void TunChangeLog::write_locked() {
    if (changes_.empty()) {
        std::error_code ec;
        // Removing a file that does not exist sets no error, so clearing a record that was never
        // written does not warn.
        std::filesystem::remove(file_, ec);
        if (ec) TLOG_WARN(kTarget, "TUN change record {} not removed: {}", file_.string(), ec.message());
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    auto temp = file_;
    // The temporary file sits beside the record because a rename replaces a file in one step only
    // within one file system.
    temp += ".tmp";
    if (auto written = platform::replace_file_durably(file_, temp, format_changes(changes_)); !written)
        TLOG_WARN(kTarget, "TUN change record {} not written: {}", file_.string(), written.error().text);
}

std::optional<TunRecordHold> TunRecordHold::try_take(const std::filesystem::path& record) {
    // A file of its own: the record is replaced by renames, which a lock on it would not survive.
    auto lock = record;
    lock += ".lock";
    std::error_code ec;
    std::filesystem::create_directories(lock.parent_path(), ec);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a lock file nobody can hold the record either.
    if (fd < 0) return TunRecordHold(-1);
    // A lock of the process, not of the open file: a child forked meanwhile (a command the
    // process runs) never keeps it past the process's end.
    struct flock whole {};
    // The zeroed start and length together cover the whole file, as a length of 0 means up to its
    // end, however far it grows.
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // F_SETLK does not wait: a lock held by another process fails at once, and any failure is
    // taken as held.
    if (::fcntl(fd, F_SETLK, &whole) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return TunRecordHold(fd);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
TunRecordHold::TunRecordHold(TunRecordHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TunRecordHold::~TunRecordHold() {
    // Closing also releases the lock. A POSIX record lock belongs to the process, so closing any
    // descriptor of the lock file drops it.
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path tun_change_record_path() { return platform::SystemPaths::state_dir() / "tun-changes"; }

TunChangeLog& tun_change_log() {
    // A function-local static is initialised once even when several threads call first. The log is
    // never deleted, so it can still be used during process exit.
    static auto* log = [] {
        const auto path = tun_change_record_path();
        // Kept for the process's life; a second tessel at once finds it taken and goes on.
        static std::optional<TunRecordHold> hold = TunRecordHold::try_take(path);
        if (!hold)
            TLOG_WARN(kTarget, "TUN change record {} is held by another running process", path.string());
        return new TunChangeLog(path);
    }();
    return *log;
}

}  // namespace tessel::engine::tun
