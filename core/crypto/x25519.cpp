/*
 * Generates X25519 keys and computes public keys and shared secrets through OpenSSL's EVP
 * interface. Keys go in and out as plain 32-byte arrays; a call that needs EVP objects builds its
 * own and frees them on return, so calls share no state here. A failure while setting up aborts
 * the process, whereas a failed final derivation comes back as zeros.
 */
#include "crypto/x25519.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"

namespace tessel::crypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void x25519_fatal(const char* what) {
    std::fprintf(stderr, "X25519 %s failed\n", what);
    std::abort();
}

Pkey private_pkey(const X25519Key& private_key) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    if (!key) x25519_fatal("private key");
    return key;
}

}  // namespace

X25519Key x25519_generate_private() {
    auto key = random_array<x25519_key_size>();
    // The scalar is little-endian: 248 clears its three lowest bits, making it a multiple of 8,
    // while 127 clears the top bit of the last byte and 64 sets the bit below. A last byte of 0xFF
    // becomes 0x7F, and 0x00 becomes 0x40.
    key[0] &= 248;
    key[31] &= 127;
    key[31] |= 64;
    return key;
}

X25519KeyPair x25519_generate_keypair() {
    X25519KeyPair pair{x25519_generate_private(), {}};
    pair.public_key = x25519_public_key(pair.private_key);
    return pair;
}

X25519Key x25519_public_key(const X25519Key& private_key) {
    Pkey key = private_pkey(private_key);
    X25519Key out;
    // OpenSSL reads len as the room in the buffer and writes back how many bytes it stored, so it
    // must start at 32.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        x25519_fatal("public key");
    return out;
}

X25519Key x25519(const X25519Key& private_key, const X25519Key& peer_public) {
    Pkey key = private_pkey(private_key);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!peer) x25519_fatal("peer key");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
        x25519_fatal("derive set-up");
    X25519Key out{};
    std::size_t len = out.size();
    // With well-formed 32-byte keys OpenSSL refuses exactly one outcome, the all-zero secret of a
    // low-order point; every other result is returned as computed.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        // A failed derive may have left bytes behind; the wipe makes the result the same zeros in
        // each failing case.
        secure_zero(out);
        // Leave no stale entry for a later TLS call on this thread to misread as its own.
        ERR_clear_error();
    }
    return out;
}

}  // namespace tessel::crypto
