#pragma once
// A test node's listening socket accepted on each of its workers, through a handle of its own in
// that worker's reactor. With one accept loop, every new connection waited for the one worker
// that ran the loop to get through its sessions' work first, and that queue, not the node's CPU,
// capped the connection rate a client could measure through the node.

#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

// Called on the accepting worker with the new connection, whose executor is a strand of that
// worker of its own.
using AcceptedFn = std::function<void(boost::asio::ip::tcp::socket)>;

// Starts one accept loop per context and takes the listener over. The loops run for as long as the
// contexts do; an accept error pauses a loop briefly (out of descriptors and the like).
void accept_everywhere(boost::asio::ip::tcp::acceptor listener, const std::vector<boost::asio::io_context*>& workers,
                       AcceptedFn accepted);

}  // namespace testing_support
