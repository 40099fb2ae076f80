#pragma once
// A minimal node for the tests, written from the node's side of the wire format: it accepts one
// carrier (bare TCP, TLS, or WebSocket over TLS), checks the padding records and the client
// authentication, answers with a server hello, reads the target hello and then echoes. It runs
// on a runtime of its own with one thread, so its connections need no locks. Switches make it
// misbehave the ways the tests need.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "ovra2/client_config.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "support/peer_tls.hpp"
#include "support/test_ca.hpp"

namespace ovra2_test {

using tcp = boost::asio::ip::tcp;
using NodeTls = testing_support::PeerTls;
using NodeWs = boost::beast::websocket::stream<NodeTls>;
using Bytes = std::vector<std::uint8_t>;

// The node's end of a carrier.
class PeerStream {
  public:
    explicit PeerStream(tcp::socket s);
    explicit PeerStream(std::unique_ptr<NodeTls> s);
    explicit PeerStream(std::unique_ptr<NodeWs> s);

    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf);  // 0 at the end
    boost::asio::awaitable<bool> read_exact(std::span<std::uint8_t> buf);
    boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data);
    tcp::socket& socket();
    NodeTls* tls();
    NodeWs* ws();

  private:
    std::unique_ptr<tcp::socket> plain_;
    std::unique_ptr<NodeTls> tls_;
    std::unique_ptr<NodeWs> ws_;
};

// What the node saw of one connection.
struct Observed {
    std::vector<std::size_t> padding_records;  // wire sizes, header included
    bool auth_ok = false;
    bool hello_seen = false;
    std::string ws_path;
    std::string user_agent;
    std::string sync_token;
    bool token_ok = false;
    std::string alpn;
    std::string target_host;
    std::uint16_t target_port = 0;
    Bytes initial;
    bool target_seen = false;
};

struct NodeScript {
    tessel::ovra2::CarrierKind carrier = tessel::ovra2::CarrierKind::Native;
    std::string listen_ip = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    tessel::ovra2::EdgeKey edge_psk{};
    tessel::ovra2::ClientId client_id{};
    std::uint16_t node_id = 0;
    std::string ws_path = "/api/sync";
    unsigned upgrade_status = 101;
    std::uint16_t server_hello_body = 32;
    std::optional<std::size_t> hello_body_sent;  // send only this much of the body, then close
    std::chrono::milliseconds delay_before_tls{0};
    std::chrono::milliseconds delay_before_hello{0};
    bool stranger_cert = false;  // a certificate from a CA the client does not trust
    // Relay to this address after the target hello (whatever target it names), instead of
    // echoing.
    std::optional<tcp::endpoint> relay_to;
};

enum class NodeClose {
    Fin,       // close the socket
    Reset,     // abort it
    Graceful,  // TLS close notification / WebSocket close frame, the TCP connection left open
};

class ScriptedNode {
  public:
    explicit ScriptedNode(NodeScript script);
    ~ScriptedNode();
    ScriptedNode(const ScriptedNode&) = delete;
    ScriptedNode& operator=(const ScriptedNode&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const;
    std::vector<Observed> observed() const;
    std::size_t accepted() const;
    // Connections that sent their client hello and still wait for a target hello.
    std::size_t waiting() const;
    // Ends every connection that waits for its target hello, as an idle timeout would.
    void close_waiting(NodeClose how);
    boost::asio::ssl::context& tls_context() { return *tls_; }

    struct Connection;

  private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(tcp::socket socket);
    boost::asio::awaitable<void> relay(PeerStream& carrier, Bytes initial);

    NodeScript script_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    mutable std::mutex mu_;
    std::vector<Observed> observed_;
    std::size_t accepted_ = 0;
    std::vector<std::shared_ptr<Connection>> waiting_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    // Last, so that it goes first: the connections it abandons still find the members above.
    tessel::runtime::Runtime rt_{1};
};

// What a node that knows the test key, password "pw" and node id 7 answers with.
inline NodeScript node_script(tessel::ovra2::CarrierKind kind = tessel::ovra2::CarrierKind::Native,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    NodeScript s;
    s.carrier = kind;
    s.edge_psk = test_psk();
    s.client_id = tessel::ovra2::derive_client_id("pw");
    s.node_id = 7;
    s.delay_before_hello = delay;
    return s;
}

}  // namespace ovra2_test
