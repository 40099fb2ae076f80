#pragma once
// The steps every outgoing TCP socket of the engine shares: a non-blocking IPv4 socket that
// child programs do not inherit, a connect started on it, and the wait for its outcome.

#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"

namespace tessel::ovra {

// Owns a descriptor until it is handed to the runtime; closes it otherwise.
class SocketFd {
  public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    SocketFd& operator=(SocketFd&& o) noexcept;
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

Result<SocketFd> open_tcp4_socket();

// Starts the connect of a prepared socket to `address` (IPv4) and registers the socket with the
// runtime. The connect is over once the socket is writable; connect_outcome tells how it ended.
Result<boost::asio::ip::tcp::socket> start_connect(SocketFd fd, const boost::asio::ip::tcp::endpoint& address,
                                                   const boost::asio::any_io_executor& ex);

// The outcome of a started connect whose socket became writable.
Status connect_outcome(boost::asio::ip::tcp::socket& socket);

// Waits for a started connect to end and gives the connected socket. Dropping the wait closes it.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> finish_connect(
    boost::asio::ip::tcp::socket socket);

// Moves an idle connected socket to the context of `ex` (nothing may be pending on it), so a
// connection opened ahead of time by a pool does its I/O on the worker that takes it over. A
// socket already there, or one whose descriptor cannot move, stays as it is.
void move_socket_to(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& ex);

// "a.b.c.d:port", as log lines write socket addresses.
std::string socket_addr_text(const boost::asio::ip::tcp::endpoint& address);

}  // namespace tessel::ovra
