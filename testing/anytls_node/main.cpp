// anytls_node: an AnyTLS node for tests and benchmarks (see --help).

#include <signal.h>

#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include "anytls_node/node.hpp"
#include "anytls_node/options.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = anytls_node::parse_options(args, error);
    if (!options) {
        fmt::print(stderr, "anytls_node: {}\n\n{}", error, anytls_node::usage_text());
        // Status 2 marks a bad command line; a node that fails to start returns 1 further down.
        return 2;
    }
    if (options->help) {
        fmt::print("{}", anytls_node::usage_text());
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);

    tessel::runtime::Runtime rt(options->threads);
    boost::asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
    std::promise<void> stop;
    // The wait is armed once, so a second signal cannot set the promise again.
    signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });

    std::string bound;
    try {
        bound = anytls_node::start_node(rt.io(), *options);
    } catch (const std::exception& e) {
        fmt::print(stderr, "anytls_node: {}\n", e.what());
        return 1;
    }
    // Printed only after the listener is bound, with the real port, so a parent process can wait
    // for this line and then connect.
    fmt::print("LISTEN {}\n", bound);
    // Stdout is fully buffered on a pipe; without the flush the parent would not see the line
    // while the node runs.
    std::fflush(stdout);

    stop.get_future().wait();
    rt.shutdown();
    return 0;
}
