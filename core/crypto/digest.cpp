#include "crypto/digest.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tessel::crypto {

namespace {

// A failing digest call means OpenSSL itself is broken or out of memory; no caller can
// recover from that, and returning a made-up digest would be worse.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
}

// Fetched once: an implicit fetch on every call costs a provider lookup.
const EVP_MD* sha256_md() {
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (m == nullptr) fatal("SHA-256 fetch");
        return m;
    }();
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (m == nullptr) fatal("HMAC fetch");
        return m;
    }();
    return mac;
}

// One HMAC context per thread, re-keyed for every call.
struct MacCtx {
    EVP_MAC_CTX* ctx = nullptr;
    MacCtx() : ctx(EVP_MAC_CTX_new(hmac_mac())) {
        char digest_name[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end(),
        };
        if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) fatal("HMAC context");
    }
    ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

Sha256Digest sha256(ByteView data) {
    Sha256Digest out;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) fatal("SHA-256");
    return out;
}

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    State() : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) fatal("SHA-256 init");
    }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) fatal("SHA-256 update");
}

Sha256Digest Sha256::finish() {
    Sha256Digest out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 ||
        EVP_DigestInit_ex2(state_->ctx, nullptr, nullptr) != 1)
        fatal("SHA-256 final");
    return out;
}

Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    thread_local MacCtx mac;
    // An empty key still needs a valid pointer.
    static const std::uint8_t no_key = 0;
    const std::uint8_t* key_ptr = key.empty() ? &no_key : key.data();
    if (EVP_MAC_init(mac.ctx, key_ptr, key.size(), nullptr) != 1) fatal("HMAC init");
    for (ByteView part : parts) {
        if (!part.empty() && EVP_MAC_update(mac.ctx, part.data(), part.size()) != 1) fatal("HMAC update");
    }
    Sha256Digest out;
    std::size_t len = 0;
    if (EVP_MAC_final(mac.ctx, out.data(), &len, out.size()) != 1 || len != out.size()) fatal("HMAC final");
    return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    return hmac_sha256(key, {data});
}

}  // namespace tessel::crypto
