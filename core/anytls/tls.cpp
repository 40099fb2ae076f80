#include "anytls/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "runtime/tls_session_cache.hpp"

namespace tessel::anytls {

namespace ssl = boost::asio::ssl;

namespace {

std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Labels of letters, digits, hyphens and underscores, 1 to 63 bytes, no hyphen at either end;
// at most 253 bytes in all, one trailing dot allowed.
bool valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const auto label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> make_client_tls_context(bool insecure) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    if (insecure) {
        ctx->set_verify_mode(ssl::verify_peer);
        ctx->set_verify_callback(NoCertVerifier{});
    } else {
        ovra::set_trust_anchors(native);
        ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    // Every TUN connection opens a session of its own: resuming spares each of them the
    // certificate's parsing and checks.
    runtime::enable_client_session_cache(native);
    static constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0)
        return fail(ErrorKind::Other, openssl_error_text());
    return ctx;
}

Status set_server_name(TlsStream& stream, std::string_view name, bool verify) {
    SSL* ssl_handle = stream.native_handle();
    const std::string text(name);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(text, ec);
    if (!ec) {
        // An address is no server name: nothing is sent, the certificate must name the address.
        if (verify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), text.c_str()) != 1)
            return fail(ErrorKind::Other, openssl_error_text());
        (void)ip;
        return {};
    }
    if (!valid_dns_name(name))
        return fail(ErrorKind::InvalidInput, fmt::format("bad sni: invalid dns name {}", text));
    if (SSL_set_tlsext_host_name(ssl_handle, text.c_str()) != 1)
        return fail(ErrorKind::Other, openssl_error_text());
    if (verify && SSL_set1_host(ssl_handle, text.c_str()) != 1)
        return fail(ErrorKind::Other, openssl_error_text());
    return {};
}

}  // namespace tessel::anytls
