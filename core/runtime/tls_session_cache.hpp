#pragma once
// Client-side TLS session resumption, per client context and server name. A resumed handshake
// skips the server's certificate, its parsing and its verification on our side and the
// signature on the server's: most of a handshake's work at a high connection rate. The session
// was verified for the same name under the same context when it was first made, so resuming
// weakens no check.
//
// A TLS 1.3 ticket is used once and a burst of opens to one server runs many handshakes at a
// time, so each name keeps several sessions; the newest is taken first.

#include <openssl/ssl.h>

#include <string>

namespace tessel::runtime {

// Gives `ctx` a cache of its own (freed with the context) and files every new session of its
// connections under the name they were opened for. Idempotent.
void enable_client_session_cache(SSL_CTX* ctx);

// Notes `name` as the server name new sessions of `ssl` are filed under and offers a saved
// session for it, when there is one. Does nothing when the context has no cache.
void resume_client_session(SSL* ssl, const std::string& name);

}  // namespace tessel::runtime
