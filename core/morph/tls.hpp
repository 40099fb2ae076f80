#pragma once
// The TLS side of a Morph connection: the shared client configuration (verification always on,
// ALPN "http/1.1") and the per-connection server name.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ovra/trust_store.hpp"
#include "runtime/io_error.hpp"
#include "runtime/tls_socket.hpp"

namespace tessel::morph {

using TlsStream = runtime::TlsSocket;

using ovra::kExtraCaVariable;

// Installs the process-wide TLS provider once; later calls do nothing.
void ensure_crypto_provider();

// Peer verification against ovra's trust anchors (the system roots plus the certificates of
// BRENLOW_EXTRA_CA, read now, once), ALPN offering exactly "http/1.1".
std::shared_ptr<boost::asio::ssl::context> make_tls_config();

// A client stream over `socket` that sends `server_name` as SNI (IP addresses go without SNI)
// and verifies the certificate for it. A name the TLS client cannot take fails with
// "bad sni: <reason>" (invalid input).
Result<std::unique_ptr<TlsStream>> make_tls_stream(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ssl::context& config,
                                                   const std::string& server_name);

}  // namespace tessel::morph
