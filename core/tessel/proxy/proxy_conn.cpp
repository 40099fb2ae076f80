/*
 * Carries one accepted client from its pending request to a running relay, over a direct
 * connection or through the tunnel. route_request picks the action, direct_or_fallback tries the
 * direct connection, and direct_and_relay or tunnel_and_relay moves the bytes. sniff_and_relay
 * joins these legs and routes once more when the client's first bytes give a name. The legs share
 * one ProxyConn: they move its client socket into the relay and, without a framer, its permit too,
 * so a caller must not use either afterwards. PendingRequest covers the time before that, when the
 * listener's table may still close the connection.
 */
#include "tessel/proxy/proxy_conn.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "engine/sniffer.hpp"
#include "ovra/socket_connect.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/request_read.hpp"
#include "tessel/dial/proxy_dial.hpp"
#include "tessel/proxy/proxy_route.hpp"

namespace tessel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using engine::RouteAction;

struct PendingRequest::State {
    // Touched on the connection's strand only.
    tcp::socket* client = nullptr;
    // Set but never cleared, so a shed that came before watch() is still seen there.
    bool shed = false;
};

PendingRequest::PendingRequest(std::shared_ptr<ConnectionTable> table, std::uint64_t id, asio::any_io_executor ex)
    : table_(std::move(table)), id_(id), state_(std::make_shared<State>()) {
    // The callback only posts to the connection's executor, so the table may call it from
    // elsewhere without touching the socket. It holds the state weakly: a handler that runs after
    // the connection has ended finds nothing to lock and returns.
    auto shed = [ex, state = std::weak_ptr<State>(state_)] {
        asio::post(ex, [state] {
            const auto s = state.lock();
            if (!s) return;
            s->shed = true;
            if (s->client == nullptr) return;
            boost::system::error_code ignored;
            // Cancelling ends only the operations now outstanding; shutting down the receiving
            // side makes later reads end as well. The sending side stays open.
            s->client->cancel(ignored);
            s->client->shutdown(tcp::socket::shutdown_receive, ignored);
        });
    };
    // The table has a place for every permit, so it always admits.
    (void)table_->admit(id_, std::move(shed));
}

bool PendingRequest::watch(tcp::socket& client) {
    // A default-constructed object is in no table, so nothing can shed it.
    if (!state_) return true;
    state_->client = &client;
    return !state_->shed;
}

void PendingRequest::done() {
    // The empty table pointer marks the work as done, so the destructor may follow an explicit
    // call, and a moved-from object leaves the table alone.
    if (!table_) return;
    table_->leave(id_);
    table_.reset();
    // A shed handler may already be queued when the entry leaves the table. With the pointer
    // cleared it still sets the flag but no longer cancels a socket that is now in use for the
    // relay.
    state_->client = nullptr;
}

bool PendingRequest::shed() const {
    return state_ && state_->shed;
}

std::string peer_text(const tcp::endpoint& peer) {
    if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

namespace {

// What a relay that outlives the connection's task takes over from it.
RelayHold hold_connection(ProxyConn& c) {
    // Only the permit is moved out, so it is no longer given back when the ProxyConn goes but
    // belongs to the relay's hold. Call this once for each connection.
    return {c.env, c.conn_sem, std::move(c.permit)};
}

}  // namespace

// Ends in one of three ways: `remote` is set; `refused` is set with an error; or only the error is
// set, which lets the caller go on through the tunnel.
asio::awaitable<DirectAttempt> try_direct(const ProxyEnv& env, net::Target target, std::string written) {
    DirectAttempt attempt;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::optional<DirectStart> start = start_direct_ipv4(target, ex);
    if (start && start->failed) {
        attempt.error = std::move(*start->failed);
        co_return attempt;
    }
    if (start && start->connected) {
        // Connected within the call: no wait, so none of the time limit's machinery either.
        boost::system::error_code ignored;
        start->socket.set_option(tcp::no_delay(true), ignored);
        attempt.remote.emplace(std::move(start->socket));
        co_return attempt;
    }
    // A connect that is under way is only waited for. Names, IPv6 targets, port 0 and a connect
    // that could not be started take the resolving path, which also produces their errors.
    asio::awaitable<Result<tcp::socket>> connect =
        start ? ovra::finish_connect(std::move(start->socket)) : resolve_direct_ipv4(env, std::move(target), std::move(written));
    // One limit spans the lookup and all connect attempts: with the default 5000 ms, a name with
    // three addresses has 5 seconds in total, not 5 for each.
    auto timed = runtime::with_timeout(std::move(connect), env.direct_timeout);
    auto outcome = co_await std::move(timed);
    // Two layers: an empty outer result means the time ran out, the inner one is the connect's own
    // success or error.
    if (!outcome) {
        attempt.error = IoError(ErrorKind::TimedOut, "direct connect timed out");
    } else if (!*outcome) {
        // Read the cause before the error is moved away on the next line. Other failures leave
        // `refused` false.
        attempt.refused = is_ipv6_disabled_error(outcome->error()) || is_own_listener_error(outcome->error());
        attempt.error = std::move(outcome->error());
    } else {
        boost::system::error_code ignored;
        (*outcome)->set_option(tcp::no_delay(true), ignored);
        attempt.remote.emplace(std::move(**outcome));
    }
    co_return attempt;
}

RouteAction route_request(const ProxyEnv& env, const net::Target& routed, std::string_view what,
                          std::string_view target) {
    const RouteAction action = route_target(env, routed);
    if (action == RouteAction::Reject) TLOG_DEBUG(kProxyLog, "[Proxy-Route] {} {} \u2192 Reject", what, target);
    return action;
}

// `env`, `what` and `target` are held by reference or view across the wait, so the caller must
// keep them alive until this returns.
asio::awaitable<DirectAttempt> direct_or_fallback(const ProxyEnv& env, net::Target direct, std::string_view what,
                                                  std::string_view target, bool fallback_line) {
    auto attempting = try_direct(env, std::move(direct), std::string(target));
    DirectAttempt attempt = co_await std::move(attempting);
    if (attempt.remote) {
        TLOG_DEBUG(kProxyLog, "[Proxy-Direct] {} {} OK", what, target);
    } else if (attempt.refused) {
        TLOG_DEBUG(kProxyLog, "[Proxy-Direct] {} {} rejected: {}", what, target, attempt.error.text);
    } else if (fallback_line) {
        TLOG_DEBUG(kProxyLog, "[Proxy-Direct] {} {} failed, fallback to tunnel", what, target);
    }
    co_return attempt;
}

asio::awaitable<Result<RelayEnd>> direct_and_relay(ProxyConn& c, tcp::socket remote, ByteView first,
                                                   std::optional<HttpRequestFramer> framer) {
    c.env->counters.route_direct.fetch_add(1, std::memory_order_relaxed);
    c.env->counters.tcp_fwd.fetch_add(1, std::memory_order_relaxed);
    // These bytes have already been taken from the client, so the relay will not see them again;
    // they must reach the remote before anything it forwards.
    if (!first.empty()) {
        auto write = write_all(remote, first);
        const Status written = co_await std::move(write);
        if (!written) co_return fail(written.error());
    }
    RelayOptions options{c.env->counters, c.env->relay, std::move(framer)};
    // Every caller has answered the client, or has forwarded what it sent first.
    options.client_answered = true;
    // Without a framer the relay goes on by itself, and the empty end returned here says only that
    // it was started, not how it went.
    if (!options.framer) {
        options.hold = hold_connection(c);
        spawn_direct_relay(std::move(c.client), std::move(remote), std::move(options));
        co_return RelayEnd{};
    }
    auto relay = direct_relay(std::move(c.client), std::move(remote), std::move(options));
    co_return co_await std::move(relay);
}

// The order is fixed: dial, answer the client, send the rest of `initial`, relay. `initial` stays
// in this frame because the dial may carry just a part of it; with 300 bytes and 200 consumed, the
// last 100 still have to follow.
asio::awaitable<Result<RelayEnd>> tunnel_and_relay(ProxyConn& c, net::Target target, Bytes initial,
                                                   TunnelAnswers answers,
                                                   std::optional<HttpRequestFramer> framer) {
    const ProxyEnv& env = *c.env;
    auto dialing =
        proxy_dial(env.dialers, std::move(target), initial, c.dial_sem, env.counters, env.dial_timeout);
    Result<DialResult> dialed = co_await std::move(dialing);
    if (!dialed) {
        if (!answers.failed.empty()) {
            // The result of this answer is dropped, so that the caller gets the dial's error and
            // not a later one from the client socket.
            auto answering = answer_and_close(c.client, answers.failed);
            co_await std::move(answering);
        }
        co_return fail(std::move(dialed.error()));
    }
    if (!answers.connected.empty()) {
        auto write = write_all(c.client, answers.connected);
        if (const Status s = co_await std::move(write); !s) co_return fail(s.error());
    }
    auto remainder = write_initial_remainder(dialed->stream, initial, dialed->consumed);
    if (const Status s = co_await std::move(remainder); !s)
        co_return fail(s.error().kind, "failed to write sniffed initial data: " + s.error().text);

    RelayOptions options{env.counters, env.relay, std::move(framer)};
    if (!options.framer) {
        options.hold = hold_connection(c);
        spawn_relay_with_watchdog(std::move(c.client), std::move(dialed->stream), c.conn_sem, std::move(options));
        co_return RelayEnd{};
    }
    auto relay =
        relay_with_watchdog(std::move(c.client), std::move(dialed->stream), c.conn_sem, std::move(options));
    co_return co_await std::move(relay);
}

asio::awaitable<Status> sniff_and_relay(ProxyConn& c, net::Target target, Bytes early, std::string_view proto,
                                        SniffAnswers answers) {
    const ProxyEnv& env = *c.env;
    // `target` is needed until the sniff is over, so it is moved only after the wait.
    auto sniffing = engine::sniff_target(c.client, target, env.sniff_timeout, env.sniff_failures,
                                         env.sniff_counters, std::move(early));
    engine::SniffResult sniffed = co_await std::move(sniffing);
    net::Target dial_target = std::move(target);
    // An address on port 8443 whose first bytes name example.com is routed again as
    // example.com:8443. Without a name the original target goes to the tunnel and is not routed
    // again here.
    if (sniffed.name) {
        // The connection keeps its own port under the sniffed name.
        net::Target sniffed_target = net::Target::named(std::move(*sniffed.name), dial_target.port());
        // Both strings are named locals because the calls below keep views of them while they
        // wait.
        const std::string what = fmt::format("{} sniffed", proto);
        const std::string written = sniffed_target.text();
        const RouteAction again = route_request(env, sniffed_target, what, written);
        // A rejection is a routing result and not an I/O failure, so it ends with success.
        if (again == RouteAction::Reject) {
            if (!answers.rejected.empty()) {
                auto answering = answer_and_close(c.client, answers.rejected);
                co_await std::move(answering);
            }
            co_return Status{};
        }
        if (again == RouteAction::Direct) {
            // No line for the fall-back: the tunnel dial's own lines follow.
            auto direct = direct_or_fallback(env, sniffed_target, what, written, false);
            // The client is told nothing until the direct connection stands. If it fails, the
            // tunnel leg can still give the one answer, and `sniffed_target`, passed as a copy, is
            // still there to dial.
            DirectAttempt attempt = co_await std::move(direct);
            if (attempt.remote) {
                if (!answers.tunnel.connected.empty()) {
                    auto write = write_all(c.client, answers.tunnel.connected);
                    if (const Status s = co_await std::move(write); !s) co_return s;
                }
                auto relay = direct_and_relay(c, std::move(*attempt.remote), sniffed.peeked, std::nullopt);
                const auto end = co_await std::move(relay);
                if (!end) co_return fail(end.error());
                co_return Status{};
            }
            // A refused target must not reach the tunnel; any other direct failure falls through
            // to it.
            if (attempt.refused) {
                if (!answers.unreachable.empty()) {
                    auto answering = answer_and_close(c.client, answers.unreachable);
                    co_await std::move(answering);
                }
                co_return Status{};
            }
        }
        // From here on the sniffed name is dialed in place of the address the client asked for.
        dial_target = std::move(sniffed_target);
    }
    auto tunnel =
        tunnel_and_relay(c, std::move(dial_target), std::move(sniffed.peeked), answers.tunnel, std::nullopt);
    const auto end = co_await std::move(tunnel);
    if (!end) co_return fail(end.error());
    co_return Status{};
}

}  // namespace tessel::proxy
