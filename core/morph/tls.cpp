/*
 * Builds the client side of TLS in two stages. One context holds what connections share: trust
 * anchors, peer verification and the ALPN offer. Each connection then gets its own stream from it,
 * with the expected peer name set before the handshake, because without that name verification
 * would check the chain but not whom it was issued to.
 */
#include "morph/tls.hpp"

#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "morph/protocol.hpp"

namespace tessel::morph {

namespace asio = boost::asio;

namespace {
bool is_ip_address(const std::string& name) {
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}
}  // namespace

void ensure_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL 3 loads its default provider on first use; initialising here makes that
        // happen once, up front, instead of racing on the first handshakes.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

std::shared_ptr<asio::ssl::context> make_tls_config() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ovra::set_trust_anchors(ctx->native_handle());
    ctx->set_verify_mode(asio::ssl::verify_peer);
    // ALPN wire format: a length byte, then that many characters, here 8 for "http/1.1".
    static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
    // OpenSSL's error queue is per thread, and leftovers could be mistaken for the failure of a
    // later call.
    ERR_clear_error();
    return ctx;
}

Result<std::unique_ptr<TlsStream>> make_tls_stream(asio::ip::tcp::socket socket, asio::ssl::context& config,
                                                   const std::string& server_name) {
    if (auto problem = server_name_problem(server_name); !problem.empty())
        return fail(ErrorKind::InvalidInput, "bad sni: " + problem);
    auto stream = std::make_unique<TlsStream>(std::move(socket), config);
    SSL* ssl = stream->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses patterns like "w*.example.com"; a whole-label "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok = false;
    if (is_ip_address(server_name)) {
        // SNI never carries an address; the certificate must name it instead.
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1;
    } else {
        // Two separate settings: the first is what gets sent, the second what the certificate is
        // checked against.
        ok = SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 &&
             SSL_set1_host(ssl, server_name.c_str()) == 1;
    }
    if (!ok) {
        ERR_clear_error();
        return fail(ErrorKind::InvalidInput, "bad sni: name refused by the TLS client");
    }
    return stream;
}

}  // namespace tessel::morph
