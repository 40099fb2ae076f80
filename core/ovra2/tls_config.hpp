#pragma once
// The TLS client configurations of the ovra2 carriers and of the URL-test probe. Each is built
// once, on first use, and shared read-only for the rest of the process, so a carrier open
// allocates no configuration.
//
// Trust anchors are ovra's (the system's store plus the certificates of BRENLOW_EXTRA_CA); each
// verifying configuration has its own store of them. The insecure mode (a node configured to
// skip verification) accepts any server certificate and is never used for the URL test.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "ovra/trust_store.hpp"
#include "runtime/io_error.hpp"

namespace tessel::ovra2 {

using SharedTlsContext = std::shared_ptr<boost::asio::ssl::context>;

// WebSocket carrier: ALPN "http/1.1", records of at most 4096 bytes.
SharedTlsContext wss_tls_client_config(bool insecure);
// TLS carrier: ALPN "h2", "http/1.1".
SharedTlsContext carrier_tls_client_config(bool insecure);
// URL test: verifying, no ALPN.
SharedTlsContext urltest_tls_config();

// A new store with the built-in anchors; the caller owns it until it hands it to a context.
using ovra::build_root_store;

// Makes the library's default provider the process-wide one; idempotent.
void install_default_tls_provider();

// The six signature schemes the insecure verifier declares and the client offers, in order.
inline constexpr std::string_view kNoCertVerifierSigalgs =
    "ECDSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";

// A TLS server name is a DNS name or an IP address.
bool is_valid_server_name(std::string_view name);
bool is_ip_address(std::string_view name);

// Prepares one client connection of a context built here: server name indication (DNS names
// only), the name or address the certificate must match (verifying contexts), and a session
// saved from an earlier connection to the same name, when there is one.
Status begin_client_session(SSL* ssl, const std::string& server_name);

}  // namespace tessel::ovra2
