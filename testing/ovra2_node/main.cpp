// ovra2_node: an ovra2 node for tests and benchmarks (see --help).

#include <signal.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include "ovra2_node/options.hpp"
#include "ovra2_node/server.hpp"

// Returns 2 for a bad command line, 1 when the node cannot be set up, and 0 after --help or a
// signal.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = ovra2_node::parse_options(args);
    if (!options) {
        fmt::print(stderr, "ovra2_node: {}\n\n{}", options.error().text, ovra2_node::usage_text());
        return 2;
    }
    if (options->help) {
        fmt::print("{}", ovra2_node::usage_text());
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Must outlive the signal set below, which is bound to one of its contexts.
    ovra2_node::IoPool pool(options->threads);
    boost::asio::signal_set signals(pool.first(), SIGINT, SIGTERM);
    std::promise<void> stop;
    signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });

    // Comes before pool.start(), so a failed setup returns without worker threads to join.
    auto lines = ovra2_node::start_node(pool, std::move(*options));
    if (!lines) {
        fmt::print(stderr, "ovra2_node: {}\n", lines.error().text);
        return 1;
    }
    pool.start();
    for (const auto& line : *lines)
        fmt::print("{}\n", line);
    fmt::print("READY\n");
    // A piped stdout is block-buffered, so without the flush a parent process waiting for READY
    // would hang.
    std::fflush(stdout);

    stop.get_future().wait();
    pool.stop();
    return 0;
}
