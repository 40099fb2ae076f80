/*
 * Builds TLS server contexts for the test peers, records which ALPN protocols a client offered,
 * and fills in a client configuration that matches the test node. A log object hangs on each
 * context: the selection callback writes it during a handshake and offered_alpn reads it from the
 * test's thread, so its mutex covers both. Two constants at the end exist for the set-up that
 * their initializers run.
 */
#include "support.hpp"

#include <openssl/ssl.h>

#include "ovra2/client_config.hpp"

namespace ovra2_test {

namespace {

struct AlpnLog {
    std::mutex mu;
    std::string last;
};

// OpenSSL also calls this for contexts that never stored a log; ptr is then null and the delete
// does nothing.
void free_alpn_log(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<AlpnLog*>(ptr);
}

// The static registers the index once per process, even when threads race here; storing and
// reading must use the same slot.
int alpn_log_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_alpn_log);
    return index;
}

// Records what the client offered and picks http/1.1 when it is there, else nothing.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void* arg) {
    auto* log = static_cast<AlpnLog*>(arg);
    std::string offered;
    bool http11 = false;
    // The input is a run of length-prefixed names. For h2 and http/1.1 it is 12 bytes long, so i
    // goes 0, 3, 12 and offered ends as "h2,http/1.1".
    for (unsigned i = 0; i < inlen;) {
        const unsigned len = in[i];
        const std::string proto(reinterpret_cast<const char*>(in + i + 1), len);
        if (!offered.empty()) offered += ",";
        offered += proto;
        if (proto == "http/1.1") {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            http11 = true;
        }
        i += 1 + len;
    }
    {
        std::lock_guard lock(log->mu);
        log->last = offered;
    }
    // NOACK lets the handshake go on without a protocol, so offering only h2 is not an error.
    return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> server_tls_context(const testing_support::LeafFiles& leaf) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(leaf.cert.string());
    ctx->use_private_key_file(leaf.key.string(), boost::asio::ssl::context::pem);
    auto* log = new AlpnLog();  // freed with the context
    SSL_CTX_set_ex_data(ctx->native_handle(), alpn_log_index(), log);
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_alpn, log);
    return ctx;
}

std::string offered_alpn(boost::asio::ssl::context& ctx) {
    // ctx must come from server_tls_context, which stores the log at this index.
    auto* log = static_cast<AlpnLog*>(SSL_CTX_get_ex_data(ctx.native_handle(), alpn_log_index()));
    std::lock_guard lock(log->mu);
    return log->last;
}

tessel::ovra2::Ovra2ClientConfig test_config(std::string server, tessel::ovra2::CarrierKind carrier,
                                             std::vector<std::string> entries) {
    tessel::ovra2::Ovra2ClientConfig c;
    c.server = std::move(server);
    c.entry_candidates = std::move(entries);
    c.carrier = carrier;
    c.carrier_sni = "node.test";
    c.ws_path = "/api/sync";
    c.edge_psk = test_psk();
    c.client_id = tessel::ovra2::derive_client_id("pw");
    c.node_id = 7;
    return c;
}

}  // namespace ovra2_test

namespace ovra2_test {
// Installed before any test runs, so that every line of the program is captured, and the test
// CA trusted before any client TLS configuration is built.
[[maybe_unused]] const bool log_capture_installed = LogCapture::active();
// The comma drops the reference and keeps true; what counts is that get() sets BRENLOW_EXTRA_CA.
[[maybe_unused]] const bool pki_ready = (Pki::get(), true);
}  // namespace ovra2_test
