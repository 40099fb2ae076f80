/*
 * Builds network namespaces for tests by running the ip tool, and removes them again. create()
 * first sweeps what dead test processes left, then adds a namespace whose name carries this
 * process's pid; that name is all a NetNs holds, and its destructor works from it. Commands reach
 * the inside through wrap(), while enter() and Entered move a thread there with setns. Setup
 * commands throw when they fail, whereas sweeping and removal ignore a failed command.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace testing_support {

namespace {

// A command ended by a signal or at the time limit has `exited` false and counts as failed,
// whatever its code holds.
void must_host(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (!r.status.exited || r.status.code != 0) {
        std::string cmd;
        for (auto& a : argv) cmd += a + " ";
        throw std::runtime_error(fmt::format("command failed: {}: {}{}", cmd, r.out, r.err));
    }
}

// Whether `name` is "brl<pid>-..." of a process that no longer exists.
bool is_stale(const std::string& name) {
    if (name.rfind("brl", 0) != 0) return false;
    auto dash = name.find('-');
    if (dash == std::string::npos) return false;
    pid_t pid = 0;
    try {
        // For "brl4711-dns-0" the dash is at 7, so the 4 characters from 3 on give 4711. Without
        // digits there stol throws, and the name counts as not stale.
        pid = static_cast<pid_t>(std::stol(name.substr(3, dash - 3)));
    } catch (...) {
        return false;
    }
    // Signal 0 only asks whether the process exists. ESRCH means it is gone, while EPERM would
    // mean it lives under another user. Zero and negative pids address process groups, so they are
    // kept out.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The per-namespace /etc folder `ip netns exec` mounts (tests put hosts files there).
std::filesystem::path etc_dir(const std::string& name) { return std::filesystem::path("/etc/netns") / name; }

// Deletes namespaces named brl<pid>-... whose process no longer exists, and their /etc folders.
void sweep_stale() {
    auto r = run({"ip", "netns", "list"});
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        auto line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
        auto name = line.substr(0, line.find(' '));
        if (is_stale(name)) run({"ip", "netns", "delete", name});
    }
    // Folders are matched on their own, so one whose namespace is already gone is swept too. With
    // `ec`, a missing /etc/netns gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/etc/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (is_stale(name)) std::filesystem::remove_all(entry.path(), ec);
    }
}

}  // namespace

bool NetNs::available() {
    if (::geteuid() != 0) return false;
    // Without ip installed the child ends with code 127, so the answer is false and not an
    // exception.
    auto r = testing_support::run({"ip", "netns", "list"});
    return r.status.exited && r.status.code == 0;
}

NetNs NetNs::create(const std::string& tag) {
    static std::atomic<int> counter{0};
    sweep_stale();
    // The pid is what is_stale() reads back later; the counter keeps two namespaces with the same
    // tag apart.
    auto name = fmt::format("brl{}-{}-{}", ::getpid(), tag, counter++);
    must_host({"ip", "netns", "add", name});
    // Owns the namespace from here on: when a later step throws, the destructor deletes it again.
    NetNs ns(name);
    // Programs run inside see this file as /etc/resolv.conf, so nothing in a test namespace
    // reads or writes the machine's own (tests that need a resolver write their own here).
    std::error_code ec;
    std::filesystem::create_directories(etc_dir(name), ec);
    std::ofstream(etc_dir(name) / "resolv.conf") << "nameserver 127.0.0.1\n";
    ns.must({"ip", "link", "set", "lo", "up"});
    return ns;
}

NetNs::~NetNs() {
    // Moved from: another object now has the name and deletes the namespace.
    if (name_.empty()) return;
    // Programs still inside would keep the namespace alive; end them first.
    auto pids = testing_support::run({"ip", "netns", "pids", name_});
    std::size_t pos = 0;
    while (pos < pids.out.size()) {
        auto nl = pids.out.find('\n', pos);
        auto tok = pids.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? pids.out.size() : nl + 1;
        try {
            if (!tok.empty()) ::kill(static_cast<pid_t>(std::stol(tok)), SIGKILL);
        } catch (...) {
        }
    }
    testing_support::run({"ip", "netns", "delete", name_});
    std::error_code ec;
    std::filesystem::remove_all(etc_dir(name_), ec);
}

std::vector<std::string> NetNs::wrap(const std::vector<std::string>& argv) const {
    // ip enters the namespace itself, without the second program and mounts of "netns exec".
    if (!argv.empty() && argv[0] == "ip") {
        std::vector<std::string> out{"ip", "-n", name_};
        out.insert(out.end(), argv.begin() + 1, argv.end());
        return out;
    }
    std::vector<std::string> out{"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

Process NetNs::spawn(const std::vector<std::string>& argv, const Process::Options& opts) const {
    return Process::spawn(wrap(argv), opts);
}

RunResult NetNs::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
    return testing_support::run(wrap(argv), limit);
}

void NetNs::must(const std::vector<std::string>& argv) const { must_host(wrap(argv)); }

std::vector<std::pair<pid_t, std::string>> NetNs::processes() const {
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream pids(testing_support::run({"ip", "netns", "pids", name_}).out);
    for (std::string pid; pids >> pid;) {
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The kernel ends each argument with a NUL byte, so "sleep" and "5" become "sleep 5 ". A
        // process that ended since the listing has an empty command line but is still reported.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        try {
            out.emplace_back(static_cast<pid_t>(std::stol(pid)), std::move(cmd));
        } catch (...) {
        }
    }
    return out;
}

std::string NetNs::processes_left(std::chrono::milliseconds grace) const {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Looks once before checking the clock, so a grace of zero still reports what is inside now.
    auto left = processes();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = processes();
    }
    std::string out;
    for (const auto& [pid, cmd] : left)
        out += std::to_string(pid) + " " + cmd + "\n";
    return out;
}

void enter(const NetNs& ns) {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open namespace " + ns.name());
    // Changes only the calling thread's network: unlike a program under "ip netns exec", it keeps
    // seeing the machine's own /etc/resolv.conf.
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot enter namespace " + ns.name());
}

Entered::Entered(const NetNs& ns) {
    // Opened before the move, as afterwards the path would name the new namespace. "thread-self"
    // matters off the main thread, where "self" would give the main thread's namespace. The
    // destructor must run on this same thread, because setns moves only its caller.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) throw std::runtime_error("cannot open this thread's namespace");
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    try {
        enter(ns);
    } catch (...) {
        ::close(home_);
        throw;
    }
}

Entered::~Entered() {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
}

void NetNs::link(const NetNs& peer, const std::string& if_here, const std::string& addr_here,
                 const std::string& if_there, const std::string& addr_there) const {
    // The far end is created directly in the peer's namespace, so its address and state are set
    // through `peer`.
    must({"ip", "link", "add", if_here, "type", "veth", "peer", "name", if_there, "netns", peer.name()});
    must({"ip", "addr", "add", addr_here, "dev", if_here});
    must({"ip", "link", "set", if_here, "up"});
    peer.must({"ip", "addr", "add", addr_there, "dev", if_there});
    peer.must({"ip", "link", "set", if_there, "up"});
}

}  // namespace testing_support
