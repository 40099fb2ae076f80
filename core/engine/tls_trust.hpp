#pragma once
// Trust anchors of tessel's TLS clients that verify their servers: the system's root store,
// plus the certificates of the PEM file that BRENLOW_EXTRA_CA names when it is set (how a test
// makes its own certificate authority trusted without touching the system store).

#include <openssl/types.h>

#include "runtime/io_error.hpp"

namespace tessel::engine {

// Loads both into the context's verification store. Fails when the extra file is named but
// cannot be read; the system store is loaded all the same.
Status add_trust_anchors(SSL_CTX* ctx);

}  // namespace tessel::engine
