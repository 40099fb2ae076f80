#pragma once
// What the tests of this library share: captured log lines, descriptor counts, and code run
// inside a network namespace from a helper thread.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_setup.hpp"
#include "runtime/timeout.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/log_capture.hpp"

namespace tessel::ovra::testing {

using testing_support::LogCapture;

inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

using testing_support::inside;

// What one connect gave, observed while its stream was still open.
struct Outcome {
    bool timed_out = false;
    std::optional<IoError> error;  // empty on success
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
    std::chrono::milliseconds elapsed{0};
    std::size_t fds_while_open = 0;

    bool connected() const { return !timed_out && !error; }
};

inline boost::asio::awaitable<Outcome> observe(
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> op,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto start = std::chrono::steady_clock::now();
    auto limited = runtime::with_timeout(std::move(op), limit);
    auto r = co_await std::move(limited);
    Outcome o;
    o.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!r) {
        o.timed_out = true;
        co_return o;
    }
    if (!*r) {
        o.error = r->error();
        co_return o;
    }
    o.local = (*r)->local_endpoint();
    o.remote = (*r)->remote_endpoint();
    o.fds_while_open = open_descriptors();
    co_return o;
}

inline boost::asio::ip::tcp::endpoint ep(const char* ip, unsigned short port) {
    return {boost::asio::ip::make_address_v4(ip), port};
}

// Runs the tests of this program that match `filter` again in a child process inside `ns`,
// whose /etc/hosts there is `hosts` (`ip netns exec` mounts /etc/netns/<name>/ over /etc/), with
// `flag` set in its environment. Gives whether it passed and what it printed.
struct ChildRun {
    bool passed = false;
    std::string output;
};

inline ChildRun rerun_inside(const testing_support::NetNs& ns, const std::string& hosts,
                             const std::string& filter, const std::string& flag) {
    const std::filesystem::path dir = std::filesystem::path("/etc/netns") / ns.name();
    std::filesystem::create_directories(dir);
    struct RemoveDir {
        std::filesystem::path p;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    } cleanup{dir};
    std::ofstream(dir / "hosts") << hosts;

    testing_support::Process::Options opts;
    opts.env[flag] = "1";
    auto child = ns.spawn(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter}, opts);
    auto status = child.wait(std::chrono::seconds(120));
    ChildRun out;
    out.output = child.out() + child.err();
    out.passed = status && status->exited && status->code == 0 &&
                 out.output.find("[       OK ] ") != std::string::npos &&
                 out.output.find("[  SKIPPED ]") == std::string::npos;
    return out;
}

}  // namespace tessel::ovra::testing
