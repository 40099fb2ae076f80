#include "tessel/proxy/http_proxy.hpp"

#include <exception>

#include "engine/sniffer.hpp"
#include "runtime/log.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/request_read.hpp"
#include "tessel/proxy/proxy_route.hpp"

namespace tessel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using engine::RouteAction;

namespace {

using HeadRead = std::expected<HttpHead, HeadProblem>;

// Reads until `buf` holds a whole request head, or it is clear that it never will.
asio::awaitable<Result<HeadRead>> read_head(tcp::socket& client, Bytes& buf,
                                            std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        HeadRead head = parse_http_head(buf);
        if (head || head.error() != HeadProblem::Incomplete) co_return head;
        auto read = read_request_piece(client, buf, kMaxRequestHead, deadline);
        const Result<std::size_t> n = co_await std::move(read);
        if (!n) co_return fail(n.error());
        if (*n == 0) {
            if (buf.empty())
                co_return fail(ErrorKind::UnexpectedEof, "client closed before sending a request");
            co_return fail(ErrorKind::UnexpectedEof, "client closed inside its request head");
        }
    }
}

asio::awaitable<void> answer(tcp::socket& client, std::string_view text) {
    auto answering = answer_and_close(client, text);
    co_await std::move(answering);
}

asio::awaitable<Status> answer_or_fail(tcp::socket& client, std::string_view text) {
    auto write = write_all(client, text);
    co_return co_await std::move(write);
}

// CONNECT: the rest of the connection is a byte pipe to the target. `early` holds client bytes
// that came after the head.
asio::awaitable<Status> connect_tunnel(ProxyConn& c, std::string target, Bytes early) {
    const ProxyEnv& env = *c.env;
    const net::Target requested = proxy_target(target);
    const RouteAction action = route_request(env, requested, "CONNECT", target);
    if (action == RouteAction::Reject) {
        co_await answer(c.client, kHttpForbidden);
        co_return Status{};
    }
    if (action != RouteAction::Proxy) {
        auto direct = direct_or_fallback(env, requested, "CONNECT", target, true);
        DirectAttempt attempt = co_await std::move(direct);
        if (attempt.remote) {
            auto ok = answer_or_fail(c.client, kHttpConnected);
            if (const Status s = co_await std::move(ok); !s) co_return s;
            auto relay = direct_and_relay(c, std::move(*attempt.remote), early, std::nullopt);
            const auto end = co_await std::move(relay);
            if (!end) co_return fail(end.error());
            co_return Status{};
        }
        if (attempt.refused) {
            co_await answer(c.client, kHttpBadGateway);
            co_return Status{};
        }
    }

    const TunnelAnswers answers{kHttpConnected, kHttpBadGateway};
    // Without anything to sniff the dial comes first, so that a failed dial still gets its 502.
    if (!should_sniff_target(env, requested)) {
        auto tunnel = tunnel_and_relay(c, requested, std::move(early), answers, std::nullopt);
        const auto end = co_await std::move(tunnel);
        if (!end) co_return fail(end.error());
        co_return Status{};
    }

    // First bytes sent with the head (a pipelined ClientHello) are sniffed before any answer,
    // so the client can still be told of a refusal.
    if (!early.empty()) {
        auto relaying = sniff_and_relay(c, requested, std::move(early), "CONNECT",
                                        {answers, kHttpForbidden, kHttpBadGateway});
        co_return co_await std::move(relaying);
    }

    // Otherwise the client sends its first bytes only after the 200.
    auto ok = answer_or_fail(c.client, kHttpConnected);
    if (const Status s = co_await std::move(ok); !s) co_return s;
    auto relaying = sniff_and_relay(c, requested, {}, "CONNECT", {});
    co_return co_await std::move(relaying);
}

// One plain request and those after it for the same target. Gives the bytes of a following
// request for another target, read so far, when the connection goes on with it.
asio::awaitable<Result<std::optional<Bytes>>> plain_request(ProxyConn& c, std::string target, Bytes buf) {
    const ProxyEnv& env = *c.env;
    const net::Target requested = proxy_target(target);
    const RouteAction action = route_request(env, requested, "HTTP", target);
    if (action == RouteAction::Reject) {
        co_await answer(c.client, kHttpForbidden);
        co_return std::nullopt;
    }

    // What of the bytes read so far belongs to this target: this request, and those after it
    // that are for the same target.
    HttpRequestFramer framer(target);
    std::vector<ByteView> segments;
    if (framer.feed(buf, segments) == HttpRequestFramer::Step::Fail) {
        co_await answer(c.client, kHttpBadRequest);
        co_return fail(ErrorKind::InvalidData, "bad request body framing");
    }
    std::size_t mine = 0;
    for (const auto& s : segments)
        mine += s.size();
    buf.resize(mine);

    if (action != RouteAction::Proxy) {
        auto direct = direct_or_fallback(env, requested, "HTTP", target, true);
        DirectAttempt attempt = co_await std::move(direct);
        if (attempt.remote) {
            auto relay = direct_and_relay(c, std::move(*attempt.remote), buf, std::move(framer));
            auto end = co_await std::move(relay);
            if (!end) co_return fail(end.error());
            if (!end->client) co_return std::nullopt;
            c.client = std::move(*end->client);
            co_return std::move(end->next_request);
        }
        if (attempt.refused) {
            co_await answer(c.client, kHttpBadGateway);
            co_return std::nullopt;
        }
    }

    auto tunnel =
        tunnel_and_relay(c, requested, std::move(buf), {{}, kHttpBadGateway}, std::move(framer));
    auto end = co_await std::move(tunnel);
    if (!end) co_return fail(end.error());
    if (!end->client) co_return std::nullopt;
    c.client = std::move(*end->client);
    co_return std::move(end->next_request);
}

}  // namespace

asio::awaitable<Status> handle_http_proxy(ProxyConn& c) {
    if (!c.pending.watch(c.client)) co_return Status{};
    Bytes buf;
    buf.reserve(kMaxRequestHead);
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + c.env->request_timeout;
        auto reading = read_head(c.client, buf, deadline);
        Result<HeadRead> read = co_await std::move(reading);
        if (!read) co_return fail(read.error());
        c.pending.done();
        if (!*read) {
            co_await answer(c.client, kHttpBadRequest);
            co_return fail(ErrorKind::InvalidData, std::string(head_problem_text(read->error())));
        }
        const HttpHead& head = **read;
        auto target = request_target(head);
        if (!target) {
            co_await answer(c.client, kHttpBadRequest);
            co_return fail(ErrorKind::InvalidData, "empty Host header");
        }
        if (head.is_connect()) {
            Bytes early(buf.begin() + static_cast<std::ptrdiff_t>(head.size), buf.end());
            // The head buffer would otherwise stay with the connection for the whole relay.
            Bytes().swap(buf);
            auto tunnel = connect_tunnel(c, std::move(*target), std::move(early));
            co_return co_await std::move(tunnel);
        }
        auto serving = plain_request(c, std::move(*target), std::move(buf));
        auto next = co_await std::move(serving);
        if (!next) co_return fail(next.error());
        if (!*next) co_return Status{};
        buf = std::move(**next);
    }
}

bool is_http_proxy_noise(const IoError& e) {
    if (e.kind == ErrorKind::ConnectionReset || e.kind == ErrorKind::UnexpectedEof) return true;
    // Browsers open connections ahead of need and may never use them.
    for (std::string_view needle :
         {"request read timed out", "empty Host", "connection reset", "os error 10054",
          "\xE8\xBF\x9C\xE7\xA8\x8B\xE4\xB8\xBB\xE6\x9C\xBA\xE5\xBC\xBA\xE8\xBF\xAB"
          "\xE5\x85\xB3\xE9\x97\xAD"})
        if (e.text.find(needle) != std::string::npos) return true;
    return false;
}

asio::awaitable<void> http_proxy_conn_task(ProxyConn conn) {
    Status outcome;
    try {
        auto handling = handle_http_proxy(conn);
        outcome = co_await std::move(handling);
    } catch (const std::exception& e) {
        outcome = fail(ErrorKind::Other, e.what());
    }
    if (!outcome) {
        if (conn.pending.shed())
            TLOG_DEBUG(kProxyLog, "HTTP proxy {} closed: no request while the listener was full", peer_text(conn.peer));
        else if (is_http_proxy_noise(outcome.error()))
            TLOG_DEBUG(kProxyLog, "HTTP proxy {} noise: {}", peer_text(conn.peer), outcome.error().text);
        else
            TLOG_WARN(kProxyLog, "HTTP proxy {} error: {}", peer_text(conn.peer), outcome.error().text);
    }
}

}  // namespace tessel::proxy
