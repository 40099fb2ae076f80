/*
 * Loads the library's default trust paths into a TLS context, then the optional extra PEM file on
 * top, and turns OpenSSL's queued error into the text of a returned failure.
 */
#include "engine/tls_trust.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tessel::engine {
namespace {

std::string openssl_error_text() {
    // Takes the oldest queued error; the rest are dropped so that a later failure on this thread
    // does not report them.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

Status add_trust_anchors(SSL_CTX* ctx) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        return fail(ErrorKind::Other, "system trust store: " + openssl_error_text());
    const char* extra = std::getenv("BRENLOW_EXTRA_CA");
    if (extra && *extra && SSL_CTX_load_verify_locations(ctx, extra, nullptr) != 1)
        return fail(ErrorKind::InvalidData,
                    fmt::format("BRENLOW_EXTRA_CA {}: {}", extra, openssl_error_text()));
    return {};
}

}  // namespace tessel::engine
