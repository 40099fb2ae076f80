#pragma once
// Network namespaces for integration tests: a fresh namespace with only loopback up, veth
// links on request, programs run inside it. The namespace is deleted when the object goes,
// and namespaces left behind by a test process that died are swept at the next creation.

#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

class NetNs {
public:
    // Creates "brl<pid>-<tag>-<n>" with lo up. Throws when namespaces are unavailable.
    static NetNs create(const std::string& tag);
    // Whether this process may create namespaces (root with iproute2).
    static bool available();

    NetNs(NetNs&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }
    NetNs& operator=(NetNs&&) = delete;
    ~NetNs();

    const std::string& name() const { return name_; }

    // argv prefixed with "ip netns exec <name>" (an ip command gets "-n <name>" instead).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    Process spawn(const std::vector<std::string>& argv, const Process::Options& opts = {}) const;
    RunResult run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Runs a command inside and throws when it fails.
    void must(const std::vector<std::string>& argv) const;
    // The processes inside now, each with its command line (arguments joined by spaces).
    std::vector<std::pair<pid_t, std::string>> processes() const;
    // The processes still inside once `grace` has passed (sooner when none is left), one
    // "pid command line" per line; empty when none is. A process its parent ended may still be
    // on its way out for a moment on a loaded machine.
    std::string processes_left(std::chrono::milliseconds grace = std::chrono::seconds(10)) const;

    // A veth pair between this namespace and `peer`, with the given addresses ("10.1.0.1/24").
    void link(const NetNs& peer, const std::string& if_here, const std::string& addr_here,
              const std::string& if_there, const std::string& addr_there) const;

private:
    explicit NetNs(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Moves the calling thread into the namespace (throws when it cannot).
void enter(const NetNs& ns);

// Moves the calling thread into the namespace for its lifetime and back afterwards. Threads,
// sockets and processes it makes meanwhile stay inside. Ends before the NetNs, whose removal
// would otherwise count this process among those to end.
class Entered {
public:
    explicit Entered(const NetNs& ns);
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

private:
    int home_ = -1;
};

// Runs `f` on a fresh thread that entered the namespace, and gives its result. Sockets and
// threads made there stay in that namespace whichever thread uses them later; the calling
// thread itself never moves.
template <class F>
auto inside(const NetNs& ns, F f) -> decltype(f()) {
    using R = decltype(f());
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    std::exception_ptr error;
    std::thread t([&] {
        try {
            enter(ns);
            if constexpr (std::is_void_v<R>) {
                f();
                out.emplace(true);
            } else {
                out.emplace(f());
            }
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
}

}  // namespace testing_support
