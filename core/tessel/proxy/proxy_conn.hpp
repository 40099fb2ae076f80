#pragma once
// One accepted client connection of a local proxy listener, and the legs that the HTTP and the
// SOCKS5 handler share once they know the target: the Direct attempt, and the relay over a
// Direct connection or through the tunnel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/route_query.hpp"
#include "net/target.hpp"
#include "runtime/semaphore.hpp"
#include "tessel/base/connection_table.hpp"
#include "tessel/proxy/proxy_env.hpp"
#include "tessel/relay/http_request.hpp"
#include "tessel/relay/relay.hpp"

namespace tessel::proxy {

// A client that has not sent its request yet. It sits in its listener's table of such
// connections, which closes it when the listener is out of permits and another client waits
// (see ConnectionTable::make_room); it leaves the table once its request is in, or as it ends.
class PendingRequest {
  public:
    PendingRequest() = default;
    // Registers the connection accepted on `ex` (its strand) in `table`.
    PendingRequest(std::shared_ptr<ConnectionTable> table, std::uint64_t id, boost::asio::any_io_executor ex);
    PendingRequest(PendingRequest&& o) noexcept = default;
    PendingRequest& operator=(PendingRequest&&) = delete;
    ~PendingRequest() { done(); }

    // From the connection's strand, while the request is read: a shed cancels the client's I/O
    // and ends its receiving. False when it was shed before.
    bool watch(boost::asio::ip::tcp::socket& client);
    // The request is in (or the connection ends): no longer one to close.
    void done();
    bool shed() const;

  private:
    struct State;
    std::shared_ptr<ConnectionTable> table_;
    std::uint64_t id_ = 0;
    std::shared_ptr<State> state_;
};

struct ProxyConn {
    std::shared_ptr<const ProxyEnv> env;
    std::shared_ptr<runtime::AsyncSemaphore> conn_sem;
    std::shared_ptr<runtime::AsyncSemaphore> dial_sem;
    // Given back when the connection task ends, whatever the outcome.
    runtime::Permit permit;
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::endpoint peer;
    // Last, so that it lets go of the client before the client goes.
    PendingRequest pending;
};

// "a.b.c.d:port" of the client, for log lines.
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

struct DirectAttempt {
    std::optional<boost::asio::ip::tcp::socket> remote;
    // The target has no IPv4 address, or leads back to this process: refuse it, do not send it
    // through the tunnel.
    bool refused = false;
    IoError error;  // why not connected (a time-out included)
};

// resolve_direct_ipv4 within the Direct time limit; a connected socket gets TCP_NODELAY.
// `written`: the target as the request wrote it.
boost::asio::awaitable<DirectAttempt> try_direct(const ProxyEnv& env, net::Target target, std::string written);

// The two steps every listener takes before the tunnel. `what` names the request in the lines
// ("CONNECT", "HTTP", "SOCKS5", "<listener> sniffed") and `target` is its target as written.
//
// The router's action for the target; a Reject is logged "[Proxy-Route] <what> <target> → Reject".
engine::RouteAction route_request(const ProxyEnv& env, const net::Target& routed, std::string_view what,
                                  std::string_view target);
// The Direct attempt to `direct`, logged "[Proxy-Direct] <what> <target> OK" or "… rejected:
// <error>"; one that neither connected nor was refused goes on through the tunnel, and says so in
// a line "… failed, fallback to tunnel" when `fallback_line` is set.
boost::asio::awaitable<DirectAttempt> direct_or_fallback(const ProxyEnv& env, net::Target direct,
                                                         std::string_view what, std::string_view target,
                                                         bool fallback_line);

// Without a framer the relays below run as tasks of their own, which take over the connection's
// permit, and the legs return as soon as they have started them, with an empty end: a tunnel
// that sits idle keeps none of the handler's frames. With one, they return as the relay ends.
//
// Counts the Direct route, writes `first` to the remote and relays the two connections.
boost::asio::awaitable<Result<RelayEnd>> direct_and_relay(ProxyConn& c, boost::asio::ip::tcp::socket remote,
                                                          ByteView first,
                                                          std::optional<HttpRequestFramer> framer);

// What the client is told once the tunnel dial is done; empty texts tell it nothing.
struct TunnelAnswers {
    std::string_view connected;
    std::string_view failed;
};

// Dials the target through the tunnel with `initial` (bytes already read from the client that
// belong to the target), answers the client, sends what the dial did not carry and relays.
boost::asio::awaitable<Result<RelayEnd>> tunnel_and_relay(ProxyConn& c, net::Target target, Bytes initial,
                                                          TunnelAnswers answers,
                                                          std::optional<HttpRequestFramer> framer);

// What a client that has no answer yet is told on each way out; all empty once it was told it
// is connected.
struct SniffAnswers {
    TunnelAnswers tunnel;
    std::string_view rejected;
    std::string_view unreachable;  // Direct refused as IPv6
};

// Sniffs the client's first bytes, beginning with `early` (those that came with its request),
// routes the name they give again (Reject ends the connection, Direct connects when it can) and
// relays the sniffed target, or `target`, through the tunnel. `proto` names the listener in log
// lines ("CONNECT", "SOCKS5").
boost::asio::awaitable<Status> sniff_and_relay(ProxyConn& c, net::Target target, Bytes early,
                                               std::string_view proto, SniffAnswers answers);

}  // namespace tessel::proxy
