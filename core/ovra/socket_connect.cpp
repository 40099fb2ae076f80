/*
 * Takes an outgoing IPv4 connection from a raw descriptor to a connected asio socket.
 * open_tcp4_socket creates the descriptor, start_connect issues the connect and hands the
 * descriptor to asio, and connect_outcome reads the result once the socket is writable, which
 * finish_connect waits for. Until the hand-over SocketFd owns the descriptor, so an error return
 * closes it. move_socket_to later rebinds an established socket to another context.
 */
#include "ovra/socket_connect.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::ovra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

SocketFd& SocketFd::operator=(SocketFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then store its number again.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SocketFd::~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<SocketFd> open_tcp4_socket() {
    // Setting both flags in the call itself leaves no moment in which another thread could fork
    // and exec with the descriptor inherited.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(IoError::from_errno(errno));
    return SocketFd(fd);
}

Result<tcp::socket> start_connect(SocketFd fd, const tcp::endpoint& address,
                                  const asio::any_io_executor& ex) {
    if (!address.address().is_v4())
        return fail(ErrorKind::InvalidInput,
                    fmt::format("not an IPv4 socket address: {}", address.address().to_string()));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port());
    sa.sin_addr.s_addr = htonl(address.address().to_v4().to_uint());
    // Connected at once, or in progress: either way the outcome comes with writability. An
    // interrupted non-blocking connect goes on as well.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS &&
        errno != EINTR)
        return fail(IoError::from_errno(errno));

    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd.get(), ec);
    if (ec) return fail(IoError::from_error_code(ec));
    // Released only after assign has succeeded: earlier, a failed assign would leak the
    // descriptor; never, and both owners would close it.
    fd.release();
    return socket;
}

Status connect_outcome(tcp::socket& socket) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Reading SO_ERROR also clears it, so a second call after a failure would report success. It
    // is 0 while the connect is pending too, hence the wait for writability first.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
        return fail(IoError::from_errno(errno));
    if (so_error != 0) return fail(IoError::from_errno(so_error));
    return {};
}

asio::awaitable<Result<tcp::socket>> finish_connect(tcp::socket socket) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    // Dropped by the caller: leave as a cancelled operation; the socket closes as we unwind.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(IoError::from_error_code(ec));
    if (auto outcome = connect_outcome(socket); !outcome) co_return fail(std::move(outcome.error()));
    co_return std::move(socket);
}

std::string socket_addr_text(const tcp::endpoint& address) {
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

void move_socket_to(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& ex) {
    if (!socket.is_open()) return;
    // Contexts are compared, not executors: a socket on another executor of the same context keeps
    // its own.
    auto& here = boost::asio::query(socket.get_executor(), boost::asio::execution::context);
    auto& there = boost::asio::query(ex, boost::asio::execution::context);
    if (&here == &there) return;
    boost::system::error_code ec;
    // The protocol is needed for assign and must be read while the socket still holds its
    // descriptor.
    const auto local = socket.local_endpoint(ec);
    if (ec) return;
    // From here until assign succeeds no object owns the descriptor, so the failure branch has to
    // close it by hand.
    const auto fd = socket.release(ec);
    if (ec) return;
    boost::asio::ip::tcp::socket moved(ex);
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        socket = boost::asio::ip::tcp::socket(ex);  // closed: the caller sees a dead connection
        return;
    }
    socket = std::move(moved);
}

}  // namespace tessel::ovra
