#pragma once
// The console's Ctrl+C event: SIGINT, SIGTERM and SIGHUP (its terminal closed) on Linux.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/io_error.hpp"

namespace platform {

class SignalWait {
public:
    // Installs the listener; fails when the signals cannot be caught.
    static tessel::Result<std::unique_ptr<SignalWait>> install(boost::asio::any_io_executor ex);
    ~SignalWait();

    // Completes when the first of the signals arrives (with its number).
    boost::asio::awaitable<tessel::Result<int>> wait();
    // Removes the listener; later signals take their default action again.
    void remove();

private:
    struct Impl;
    explicit SignalWait(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
