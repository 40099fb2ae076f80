#pragma once
// The TLS side of an AnyTLS pool: one client configuration shared by every connection of the
// pool, and the per-connection server name.

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "ovra/trust_store.hpp"
#include "runtime/io_error.hpp"
#include "runtime/tls_socket.hpp"

namespace tessel::anytls {

using ovra::kExtraCaVariable;

using TlsStream = runtime::TlsSocket;

// One TLS client connection with the configuration it was made from (kept alive with it).
struct TlsConn {
    TlsConn(std::shared_ptr<boost::asio::ssl::context> c, boost::asio::ip::tcp::socket socket)
        : ctx(std::move(c)), stream(std::move(socket), *ctx) {}
    std::shared_ptr<boost::asio::ssl::context> ctx;
    TlsStream stream;
};

// Accepts every certificate; used only when a node's configuration asks to skip verification.
struct NoCertVerifier {
    bool operator()(bool, boost::asio::ssl::verify_context&) const { return true; }
};

// ALPN "h2", "http/1.1"; the built-in trust anchors (ovra's, with BRENLOW_EXTRA_CA), or
// NoCertVerifier when `insecure`. Fails only when the TLS library refuses the ALPN list.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context(bool insecure);

// Sets what the handshake checks the certificate against: an IP literal is matched against the
// certificate's IP addresses and sends no server name; a DNS name is sent as the server name and
// matched against the certificate's names. Anything else: "bad sni: <reason>" (invalid input).
Status set_server_name(TlsStream& stream, std::string_view name, bool verify);

}  // namespace tessel::anytls
