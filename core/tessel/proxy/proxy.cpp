#include "tessel/proxy/proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra/socket_connect.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/accept_loops.hpp"
#include "tessel/base/connection_table.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/own_listeners.hpp"
#include "tessel/proxy/http_proxy.hpp"
#include "tessel/proxy/proxy_conn.hpp"
#include "tessel/proxy/socks5_proxy.hpp"

namespace tessel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kBacklog = 512;
constexpr int kBindAttempts = 10;
// Out of permits with a client waiting, a connection that has not sent its request within this
// long is closed; when none is that old, the oldest one that has not gives way.
constexpr auto kRequestGrace = std::chrono::seconds(3);
// ... but one accepted this recently is most likely still sending it: under a burst of real
// clients, cutting the newest off would refuse the load the permits exist to queue.
constexpr auto kRequestFloor = std::chrono::seconds(1);
// While the permits stay gone, room is looked for again this often (the idle ones age meanwhile).
constexpr auto kReliefEvery = std::chrono::milliseconds(500);

// Looks for room while the listener is out of permits; one such loop per listener at a time.
asio::awaitable<void> relieve_pressure(std::shared_ptr<ConnectionTable> pending,
                                       std::shared_ptr<runtime::AsyncSemaphore> permits,
                                       std::shared_ptr<std::atomic<bool>> relieving) {
    for (;;) {
        while (permits->available() == 0) {
            pending->make_room(kRequestGrace, kRequestFloor);
            co_await runtime::sleep_for(kReliefEvery);
        }
        relieving->store(false);
        // A press that came as this loop was ending found it still running: take it on.
        if (permits->available() != 0 || relieving->exchange(true)) co_return;
    }
}

enum class ProxyKind { Http, Socks5 };

// A prepared listening socket, not yet known to the runtime.
Result<ovra::SocketFd> listening_socket(std::uint16_t port) {
    ovra::SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) return fail(IoError::from_errno(errno));
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail(IoError::from_errno(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return fail(IoError::from_errno(errno));
    if (::listen(fd.get(), kBacklog) != 0) return fail(IoError::from_errno(errno));
    return fd;
}

// Accept failures that pass: the listener goes on after a short pause instead of ending.
bool transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_reset || ec == asio::error::interrupted || ec.value() == ENFILE ||
           ec.value() == EPROTO || ec.value() == EPERM;
}

asio::awaitable<Status> serve(tcp::acceptor listener, std::uint16_t port, ProxyEnv env, ProxyKind kind) {
    const char* name = kind == ProxyKind::Http ? "HTTP" : "SOCKS5";
    TLOG_INFO(kProxyLog, "{} proxy listening on 127.0.0.1:{}", name, port);
    boost::system::error_code no_address;
    const auto at = listener.local_endpoint(no_address);
    const OwnListeners::Registration own = env.own.add(no_address ? port : at.port());
    auto shared_env = std::make_shared<const ProxyEnv>(std::move(env));
    auto conn_sem = std::make_shared<runtime::AsyncSemaphore>(kConnPermits);
    auto dial_sem = std::make_shared<runtime::AsyncSemaphore>(kDialPermits);
    // Any local user can connect: connections that hold a permit without a request must not keep
    // the owner's requests out.
    auto pending = std::make_shared<ConnectionTable>(kConnPermits);
    auto next_id = std::make_shared<std::atomic<std::uint64_t>>(0);

    AcceptHooks hooks;
    // Each connection runs on the worker that accepted it, on a strand of its own, so its I/O
    // completes on the thread that runs it.
    hooks.accepted = [shared_env, conn_sem, dial_sem, kind, pending, next_id](
                         tcp::socket socket, const tcp::endpoint& peer, runtime::Permit permit) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto ex = socket.get_executor();
        PendingRequest waiting(pending, next_id->fetch_add(1, std::memory_order_relaxed), ex);
        ProxyConn conn{shared_env, conn_sem, dial_sem, std::move(permit), std::move(socket), peer, std::move(waiting)};
        if (kind == ProxyKind::Http)
            asio::co_spawn(ex, http_proxy_conn_task(std::move(conn)), asio::detached);
        else
            asio::co_spawn(ex, socks5_conn_handler(std::move(conn)), asio::detached);
    };
    hooks.passes = [name](const boost::system::error_code& ec) {
        if (!transient_accept_error(ec)) return false;
        TLOG_WARN(kProxyLog, "{} proxy accept failed: {}", name, IoError::from_error_code(ec).text);
        return true;
    };
    auto relieving = std::make_shared<std::atomic<bool>>(false);
    hooks.pressed = [pending, conn_sem, relieving, ex = listener.get_executor()] {
        if (relieving->exchange(true)) return;
        asio::co_spawn(ex, relieve_pressure(pending, conn_sem, relieving), asio::detached);
    };
    auto accepting = accept_on_every_worker(std::move(listener), conn_sem, std::move(hooks));
    const boost::system::error_code ec = co_await std::move(accepting);
    co_return fail(IoError::from_error_code(ec));
}

asio::awaitable<Status> bind_and_serve(ProxyEnv env, std::uint16_t port, ProxyKind kind) {
    auto binding = bind_local_port(port);
    Result<tcp::acceptor> listener = co_await std::move(binding);
    if (!listener) co_return fail(std::move(listener.error()));
    auto serving = serve(std::move(*listener), port, std::move(env), kind);
    co_return co_await std::move(serving);
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> bind_local_port(std::uint16_t port) {
    asio::io_context& io = runtime::io_context_of(co_await asio::this_coro::executor);
    for (int attempt = 1;; ++attempt) {
        auto fd = listening_socket(port);
        if (!fd) co_return fail(std::move(fd.error()));
        tcp::acceptor listener(io);
        boost::system::error_code ec;
        listener.assign(tcp::v4(), fd->get(), ec);
        if (!ec) {
            fd->release();
            co_return listener;
        }
        const IoError error = IoError::from_error_code(ec);
        if (attempt == kBindAttempts) co_return fail(error);
        TLOG_WARN(kProxyLog, "Port {} bind retry {}/{}: {}", port, attempt, kBindAttempts, error.text);
        co_await runtime::sleep_for(std::chrono::milliseconds(500));
    }
}

asio::awaitable<Status> serve_http_proxy(tcp::acceptor listener, std::uint16_t port, ProxyEnv env) {
    return serve(std::move(listener), port, std::move(env), ProxyKind::Http);
}

asio::awaitable<Status> serve_socks5_proxy(tcp::acceptor listener, std::uint16_t port, ProxyEnv env) {
    return serve(std::move(listener), port, std::move(env), ProxyKind::Socks5);
}

asio::awaitable<Status> run_http_proxy(ProxyEnv env, std::uint16_t port) {
    return bind_and_serve(std::move(env), port, ProxyKind::Http);
}

asio::awaitable<Status> run_socks5_proxy(ProxyEnv env, std::uint16_t port) {
    return bind_and_serve(std::move(env), port, ProxyKind::Socks5);
}

}  // namespace tessel::proxy
