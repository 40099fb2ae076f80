#include "tessel/proxy/socks5_proxy.hpp"

#include <exception>

#include "engine/sniffer.hpp"
#include "runtime/log.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/request_read.hpp"
#include "tessel/proxy/proxy_route.hpp"
#include "tessel/proxy/socks5_request.hpp"

namespace tessel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using engine::RouteAction;

namespace {

// Greeting and request together are at most 257 + 262 bytes; what follows them is read too
// when it came in the same piece, and is forwarded.
constexpr std::size_t kRequestBuffer = 4096;

std::string_view reply_text(const std::array<std::uint8_t, 10>& reply) {
    return {reinterpret_cast<const char*>(reply.data()), reply.size()};
}

template <class Parse>
asio::awaitable<Result<Socks5Parse>> read_message(tcp::socket& client, Bytes& buf,
                                                  std::chrono::steady_clock::time_point deadline, Parse parse,
                                                  bool answered) {
    bool at_eof = false;
    for (;;) {
        Socks5Parse parsed = parse(buf, at_eof);
        if (parsed.status == Socks5Parse::Status::Done) co_return parsed;
        if (parsed.status == Socks5Parse::Status::Error)
            co_return fail(ErrorKind::InvalidData, std::string(parsed.error));
        auto read = read_request_piece(client, buf, kRequestBuffer, deadline, answered);
        answered = false;
        const Result<std::size_t> n = co_await std::move(read);
        if (!n) co_return fail(n.error());
        at_eof = *n == 0;
    }
}

asio::awaitable<void> reply(tcp::socket& client, const std::array<std::uint8_t, 10>& bytes) {
    auto write = write_all(client, bytes);
    co_await std::move(write);
}

asio::awaitable<Status> reply_or_fail(tcp::socket& client, const std::array<std::uint8_t, 10>& bytes) {
    auto write = write_all(client, bytes);
    co_return co_await std::move(write);
}

asio::awaitable<Status> relayed(asio::awaitable<Result<RelayEnd>> leg) {
    const Result<RelayEnd> end = co_await std::move(leg);
    if (!end) co_return fail(end.error());
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> handle_socks5(ProxyConn& c) {
    const ProxyEnv& env = *c.env;
    if (!c.pending.watch(c.client)) co_return Status{};
    const auto deadline = std::chrono::steady_clock::now() + env.request_timeout;
    Bytes buf;
    buf.reserve(kRequestBuffer);

    auto greeting_read = read_message(c.client, buf, deadline, parse_socks5_greeting, false);
    const Result<Socks5Parse> greeting = co_await std::move(greeting_read);
    if (!greeting) co_return fail(greeting.error());
    auto method = write_all(c.client, kSocks5NoAuth);
    if (const Status s = co_await std::move(method); !s) co_return s;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(greeting->size));

    auto request_read = read_message(c.client, buf, deadline, parse_socks5_request, true);
    Result<Socks5Parse> request = co_await std::move(request_read);
    if (!request) co_return fail(request.error());
    c.pending.done();
    const net::Target requested = std::move(*request->target);
    std::string target = std::move(request->target_text);
    // Client bytes that came with the request belong to the target.
    Bytes early(buf.begin() + static_cast<std::ptrdiff_t>(request->size), buf.end());
    // The request buffer would otherwise stay with the connection for the whole relay.
    Bytes().swap(buf);

    const RouteAction action = route_request(env, requested, "SOCKS5", target);
    if (action == RouteAction::Reject) {
        co_await reply(c.client, kSocks5NotAllowed);
        co_return Status{};
    }
    if (action == RouteAction::Direct) {
        auto direct = direct_or_fallback(env, requested, "SOCKS5", target, true);
        DirectAttempt attempt = co_await std::move(direct);
        if (attempt.remote) {
            auto ok = reply_or_fail(c.client, kSocks5Succeeded);
            if (const Status s = co_await std::move(ok); !s) co_return s;
            auto leg = direct_and_relay(c, std::move(*attempt.remote), early, std::nullopt);
            auto relaying = relayed(std::move(leg));
            co_return co_await std::move(relaying);
        }
        if (attempt.refused) {
            co_await reply(c.client, kSocks5HostUnreachable);
            co_return Status{};
        }
    }

    const TunnelAnswers answers{reply_text(kSocks5Succeeded), reply_text(kSocks5HostUnreachable)};
    // Without anything to sniff the dial comes first, so that a failed dial is still answered.
    if (!should_sniff_target(env, requested)) {
        auto leg = tunnel_and_relay(c, requested, std::move(early), answers, std::nullopt);
        auto relaying = relayed(std::move(leg));
        co_return co_await std::move(relaying);
    }

    // First bytes sent with the request (optimistic data) are sniffed before any answer, so
    // the client can still be told of a refusal.
    if (!early.empty()) {
        auto relaying = sniff_and_relay(c, requested, std::move(early), "SOCKS5",
                                        {answers, reply_text(kSocks5NotAllowed), reply_text(kSocks5HostUnreachable)});
        co_return co_await std::move(relaying);
    }

    // Otherwise the client sends its first bytes only after the success reply.
    auto ok = reply_or_fail(c.client, kSocks5Succeeded);
    if (const Status s = co_await std::move(ok); !s) co_return s;
    auto relaying = sniff_and_relay(c, requested, {}, "SOCKS5", {});
    co_return co_await std::move(relaying);
}

asio::awaitable<void> socks5_conn_handler(ProxyConn conn) {
    Status outcome;
    try {
        auto handling = handle_socks5(conn);
        outcome = co_await std::move(handling);
    } catch (const std::exception& e) {
        outcome = fail(ErrorKind::Other, e.what());
    }
    // A client closed for holding a permit without a request is no error of the proxy's.
    if (!outcome && conn.pending.shed())
        TLOG_DEBUG(kProxyLog, "SOCKS5 {} closed: no request while the listener was full", peer_text(conn.peer));
    else if (!outcome)
        TLOG_WARN(kProxyLog, "SOCKS5 {} error: {}", peer_text(conn.peer), outcome.error().text);
}

}  // namespace tessel::proxy
