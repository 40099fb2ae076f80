/*
 * Builds the OpenSSL client contexts and prepares each connection made from them. The
 * configuration functions pass their settings to build_context and keep the result in
 * function-local statics, so callers with the same setting share one context. build_context tags
 * the context with a ContextInfo in its ex data, and begin_client_session reads that tag back
 * through the SSL to learn whether the certificate's name must be checked. begin_client_session
 * has to run before the handshake, which sends the server name and checks the certificate.
 */
#include "ovra2/tls_config.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "runtime/tls_session_cache.hpp"

namespace tessel::ovra2 {

namespace ssl = boost::asio::ssl;

namespace {

struct ContextInfo {
    bool verify = true;
};

// Runs when OpenSSL destroys a context. The pointer is null for a context that never got a tag,
// and deleting null does nothing.
void free_context_info(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ContextInfo*>(ptr);
}

int context_info_index() {
    // Taken once per process: a second index would name an empty slot, and contexts tagged under
    // the first would look untagged.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_context_info);
    return index;
}

ContextInfo* context_info(SSL_CTX* ctx) {
    return static_cast<ContextInfo*>(SSL_CTX_get_ex_data(ctx, context_info_index()));
}

struct ContextSettings {
    bool verify = true;
    std::string_view alpn;  // wire form: length-prefixed protocol names
    unsigned max_fragment = 0;
};

SharedTlsContext build_context(const ContextSettings& settings) {
    install_default_tls_provider();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    if (settings.verify) {
        // The context takes over the store's reference, so each verifying context needs a store of
        // its own and nothing is freed here.
        SSL_CTX_set_cert_store(native, build_root_store());
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
        const std::string sigalgs(kNoCertVerifierSigalgs);
        SSL_CTX_set1_sigalgs_list(native, sigalgs.c_str());
    }
    if (!settings.alpn.empty())
        SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(settings.alpn.data()),
                                static_cast<unsigned>(settings.alpn.size()));
    // 0 keeps the library's own record size.
    if (settings.max_fragment != 0) SSL_CTX_set_max_send_fragment(native, settings.max_fragment);
    // A carrier sits idle for hours between bursts: its record buffers go back to the heap
    // whenever nothing is in flight, rather than 2 x ~17 KiB per connection for good.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

    auto* info = new ContextInfo{settings.verify};  // freed with the context
    SSL_CTX_set_ex_data(native, context_info_index(), info);
    // A pool refills with many opens to one node at a time; each resumed one skips the
    // certificate exchange and its checks.
    runtime::enable_client_session_cache(native);
    return ctx;
}

// Each name follows its length byte: 1 + 8 = 9 bytes here, (1 + 2) + (1 + 8) = 12 below.
constexpr std::string_view kAlpnHttp11{"\x08http/1.1", 9};
constexpr std::string_view kAlpnH2Http11{"\x02h2\x08http/1.1", 12};

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

void install_default_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); });
}

SharedTlsContext wss_tls_client_config(bool insecure) {
    install_default_tls_provider();
    if (insecure) {
        // Each branch has its own static, so a mode that is not asked for is not built.
        static const SharedTlsContext ctx = build_context({false, kAlpnHttp11, 4096});
        return ctx;
    }
    static const SharedTlsContext ctx = build_context({true, kAlpnHttp11, 4096});
    return ctx;
}

SharedTlsContext carrier_tls_client_config(bool insecure) {
    install_default_tls_provider();
    if (insecure) {
        static const SharedTlsContext ctx = build_context({false, kAlpnH2Http11, 0});
        return ctx;
    }
    static const SharedTlsContext ctx = build_context({true, kAlpnH2Http11, 0});
    return ctx;
}

SharedTlsContext urltest_tls_config() {
    static const SharedTlsContext ctx = build_context({true, {}, 0});
    return ctx;
}

bool is_ip_address(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // The copy supplies the terminating NUL that inet_pton needs; 16 bytes hold an address of
    // either family.
    const std::string s(name);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_valid_server_name(std::string_view name) {
    if (is_ip_address(name)) return true;
    // One trailing dot marks a fully qualified name and does not count toward the 253 characters.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_dns_label_char(c)) return false;
        last = label;
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
        if (dot != std::string_view::npos && name.empty()) return false;  // "a..b" or "a.."
    }
    // A name whose last label is all digits would read as a malformed address.
    for (char c : last)
        if (c < '0' || c > '9') return true;
    return false;
}

Status begin_client_session(SSL* ssl, const std::string& server_name) {
    const bool ip = is_ip_address(server_name);
    if (!ip && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1)
        return fail(ErrorKind::InvalidInput, "bad server name: " + server_name);
    auto* info = context_info(SSL_get_SSL_CTX(ssl));
    // A context without a tag counts as verifying, so a missing tag does not drop the name check.
    if (!info || info->verify) {
        const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str())
                          : SSL_set1_host(ssl, server_name.c_str());
        if (ok != 1) return fail(ErrorKind::InvalidInput, "bad server name: " + server_name);
    }
    // No tag means the context did not come from build_context, which is what turns the session
    // cache on.
    if (!info) return {};
    runtime::resume_client_session(ssl, server_name);
    return {};
}

}  // namespace tessel::ovra2
