/*
 * Binds the addresses named in the options and starts the loops that serve them. start_node takes
 * the stream listeners first, then the status port, then the datagram sockets, and gathers a line
 * to announce for each. One shared NodeShared ties the parts together, as listeners, datagram
 * channels and the status loop use its options and counters. Stream connections go on to
 * serve_connection, while status requests are answered here with the counters as JSON.
 */
#include "ovra2_node/server.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/ip/udp.hpp>

#include "ovra2_node/datagram.hpp"
#include "ovra2_node/internal.hpp"
#include "ovra2_node/session.hpp"
#include "runtime/timeout.hpp"
#include "support/accept_everywhere.hpp"

namespace ovra2_node {

using udp = asio::ip::udp;

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tessel::ErrorKind;
using tessel::fail;

std::string address_text(const asio::ip::address& a, std::uint16_t port) {
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port)
                     : fmt::format("{}:{}", a.to_string(), port);
}

Result<tcp::acceptor> bind_acceptor(asio::io_context& io, const HostPort& at) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(at.host, ec);
    if (ec) return fail(ErrorKind::InvalidInput, fmt::format("{}: not an address", at.host));
    tcp::endpoint ep(addr, at.port);
    tcp::acceptor a(io);
    // Each step runs only while ec is clear, so the first failure is the one reported.
    // reuse_address has to be set before bind to have an effect on it.
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(ErrorKind::AddrInUse, fmt::format("{}: {}", address_text(addr, at.port), ec.message()));
    return a;
}

asio::awaitable<void> serve_status(std::shared_ptr<NodeShared> node, tcp::socket s) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto rd = http::async_read(s, buf, req, use_tuple);
    // The outer result is empty when the 10 s run out, and the error code inside it reports a
    // failed read. Either way the connection ends without an answer.
    auto got = co_await tessel::runtime::with_timeout(std::move(rd), 10s);
    if (!got || std::get<0>(*got)) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    // Neither method nor path is looked at: each request that parses gets the current counters.
    res.body() = node->stats.to_json();
    res.prepare_payload();
    [[maybe_unused]] auto [ec, n] = co_await http::async_write(s, res, use_tuple);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_status(std::shared_ptr<NodeShared> node,
                                    std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        // These codes mean that the acceptor itself was cancelled or closed. After other errors
        // the loop goes on accepting.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor->get_executor(), serve_status(node, std::move(socket)), asio::detached);
    }
}

}  // namespace

Result<std::vector<std::string>> start_node(IoPool& pool, NodeOptions options) {
    auto& io = pool.first();
    auto node = std::make_shared<NodeShared>(std::move(options));
    // The options were moved into node, so from here on they must be read from there and not from
    // the parameter.
    const auto& opt = node->options;
    std::vector<std::string> lines;
    std::vector<std::pair<std::shared_ptr<StreamListener>, std::shared_ptr<tcp::acceptor>>> streams;

    for (const auto& entry : opt.listens) {
        auto acceptor = bind_acceptor(io, entry.at);
        if (!acceptor) return fail(acceptor.error());
        // The address is asked from the socket because port 0 in the options lets the system
        // choose; the announced line then shows the real port.
        auto bound = acceptor->local_endpoint();
        auto l = std::make_shared<StreamListener>();
        l->node = node;
        l->kind = entry.kind;
        l->name = address_text(bound.address(), bound.port());
        // The listener keeps a plain pointer to this entry, so the entry must not move when
        // further streams are added. l->node keeps the stats alive as long as the listener.
        l->counters = &node->stats.add_stream(l->name, std::string(carrier_name(entry.kind)));
        // open_carrier dereferences l->tls for every kind but Native, so the context has to exist
        // before the listener starts accepting.
        if (entry.kind != CarrierKind::Native) {
            auto tls = make_tls_context(opt, *l->counters);
            if (!tls) return fail(tls.error());
            l->tls = std::move(*tls);
        }
        lines.push_back(fmt::format("LISTEN {} {}", carrier_name(entry.kind), l->name));
        streams.emplace_back(l, std::make_shared<tcp::acceptor>(std::move(*acceptor)));
    }

    std::shared_ptr<tcp::acceptor> status;
    if (opt.status) {
        auto acceptor = bind_acceptor(io, *opt.status);
        if (!acceptor) return fail(ErrorKind::AddrInUse, "--status-port " + acceptor.error().text);
        auto bound = acceptor->local_endpoint();
        lines.push_back(fmt::format("STATUS {}", address_text(bound.address(), bound.port())));
        status = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    }

    std::vector<udp::socket> datagram_sockets;
    for (const auto& at : opt.udp) {
        auto socket = bind_datagram_socket(pool.next().get_executor(), at);
        if (!socket) return fail(socket.error());
        auto bound = socket->local_endpoint();
        lines.push_back(fmt::format("UDP {}", address_text(bound.address(), bound.port())));
        datagram_sockets.push_back(std::move(*socket));
    }

    // Nothing serves before every address is bound, so a failure leaves nothing running.
    for (auto& socket : datagram_sockets) {
        auto bound = socket.local_endpoint();
        auto& counters = node->stats.add_datagram(address_text(bound.address(), bound.port()));
        // Nothing listens on the port any more: every client datagram is answered with ICMP
        // port unreachable.
        if (opt.udp_refuse) {
            // The socket was bound first all the same, so the announced line names a real port
            // even if the options said 0.
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (auto s = start_datagram_channel(std::move(socket), node, counters, &pool); !s) return fail(s.error());
    }
    // Each accepted connection runs on the single-threaded context of the worker that accepted
    // it: TLS and WebSocket state is touched by one thread only.
    for (auto& [l, acceptor] : streams) {
        // The handler holds its own reference to the listener, which keeps the node and the TLS
        // context alive after start_node has returned.
        testing_support::accept_everywhere(std::move(*acceptor), pool.contexts(), [l](tcp::socket socket) {
            // Fetched beforehand because the socket is moved away within the co_spawn call.
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_connection(l, std::move(socket)), asio::detached);
        });
    }
    if (status) asio::co_spawn(io, accept_status(node, status), asio::detached);
    return lines;
}

}  // namespace ovra2_node
