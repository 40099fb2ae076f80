#pragma once
// A listening socket accepted on every worker at once. Each worker waits on a handle of its own
// in its own reactor and runs what it accepts itself: with one accepting thread, that thread's
// accept work and the hand-over of every connection to another worker capped the rate of new
// connections while the other workers had time to spare.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/semaphore.hpp"

namespace tessel {

struct AcceptHooks {
    // Runs on the accepting worker with the new connection, whose executor is a strand of that
    // worker of its own, the client's address and the permit taken for it.
    std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&, runtime::Permit)>
        accepted;
    // Whether an accept error passes: that worker gives the permit back and goes on after a
    // short pause. Any other error ends the listener.
    std::function<bool(const boost::system::error_code&)> passes;
    // Optional. Runs on the accepting worker when a client waits and no permit is free, before
    // the wait for one: it may end connections so that a permit comes back.
    std::function<void()> pressed;
};

// Accepts on `listener` from every worker of the runtime that runs it, taking one permit of
// `permits` before each accept: while none is free nothing is accepted and new clients wait in
// the backlog. A waiting worker holds no permit. Ends with the first error that does not pass,
// or operation_aborted when cancelled, and only once every handle of the listening socket is
// closed, so the port can be bound again at once.
boost::asio::awaitable<boost::system::error_code> accept_on_every_worker(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<runtime::AsyncSemaphore> permits,
    AcceptHooks hooks);

}  // namespace tessel
