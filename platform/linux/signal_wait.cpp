/*
 * Turns SIGINT, SIGTERM and SIGHUP into a value that a coroutine can await. Installing registers
 * all three or fails as a whole, each wait yields the number of one signal, and removal empties
 * the set, which also ends a pending wait with an error.
 */
#include "platform/signal_wait.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace asio = boost::asio;

struct SignalWait::Impl {
    explicit Impl(asio::any_io_executor ex) : set(ex) {}
    asio::signal_set set;
};

SignalWait::SignalWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalWait::~SignalWait() = default;

tessel::Result<std::unique_ptr<SignalWait>> SignalWait::install(asio::any_io_executor ex) {
    auto impl = std::make_unique<Impl>(ex);
    boost::system::error_code ec;
    impl->set.add(SIGINT, ec);
    if (!ec) impl->set.add(SIGTERM, ec);
    // A closed terminal: the console stops as it does for Ctrl+C, not by the default action.
    if (!ec) impl->set.add(SIGHUP, ec);
    // An add is skipped once an earlier one failed, so ec holds the first error; destroying impl
    // unregisters what was added.
    if (ec) return std::unexpected(tessel::IoError::from_error_code(ec));
    return std::unique_ptr<SignalWait>(new SignalWait(std::move(impl)));
}

asio::awaitable<tessel::Result<int>> SignalWait::wait() {
    auto [ec, sig] = co_await impl_->set.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(tessel::IoError::from_error_code(ec));
    co_return sig;
}

void SignalWait::remove() {
    boost::system::error_code ec;
    impl_->set.clear(ec);
}

}  // namespace platform
