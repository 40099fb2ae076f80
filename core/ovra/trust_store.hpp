#pragma once
// Trust anchors of every TLS client of tessel that verifies its server: the system's root store,
// plus the certificates of the PEM file that BRENLOW_EXTRA_CA names when it is set (how a test
// makes its own certificate authority trusted without touching the system store). Verification
// itself is never switched off by the setting.

#include <openssl/types.h>

namespace tessel::ovra {

inline constexpr const char* kExtraCaVariable = "BRENLOW_EXTRA_CA";

// A new store with the system anchors and, when BRENLOW_EXTRA_CA is set, the certificates of its
// file, read now. A file that cannot be read, holds no certificate or breaks off in a damaged
// block is logged as one warning naming the path (once per path in the process); the store
// then holds the system anchors and whatever certificates came before the damage. Never fails.
// The caller owns the store (X509_STORE_free) until it hands it to a context.
X509_STORE* build_root_store();

// Makes a store built as above the verification store of `ctx`, replacing the one it had.
void set_trust_anchors(SSL_CTX* ctx);

}  // namespace tessel::ovra
