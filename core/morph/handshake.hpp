#pragma once
// The Morph handshake: one round trip that turns a fresh TLS connection into a MorphStream.
// The sealed first flight (target, first bytes, timestamp, auth id, padding) travels as the
// offered WebSocket subprotocol; the node must echo it, and only the holder of the static key
// can produce frames that open afterwards.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "morph/conn.hpp"
#include "morph/tls.hpp"
#include "net/target.hpp"
#include "runtime/io_error.hpp"

namespace tessel::morph {

class MorphDialer;
struct MorphDialerSettings;

// The first flight and what the upgrade request is made of, before anything is sent.
struct PreparedUpgrade {
    std::string first_flight_text;      // base64url of the wire form
    std::size_t first_flight_size = 0;  // wire bytes before encoding
    std::size_t carried = 0;            // initial bytes inside it
    std::string url_host;
    std::string host_header;  // url host ":" port
    std::string path;
    FrameSealer sealer;
    FrameOpener opener;
};

// Steps that need no I/O: target, keys, padding, timestamp, seal, encoding, request path.
// Errors carry the texts the dial reports.
Result<PreparedUpgrade> prepare_upgrade(const MorphDialerSettings& settings, const net::Target& target,
                                        ByteView initial);

// Takes the connection (closed on failure and when the operation is dropped), holds one of the
// dialer's upgrade permits during the upgrade only. `pooled` only names the path in log lines.
boost::asio::awaitable<Result<MorphStream>> morph_dial(std::unique_ptr<TlsStream> tls,
                                                       std::chrono::steady_clock::time_point start,
                                                       std::shared_ptr<MorphDialer> dialer,
                                                       net::Target target, ByteView initial, bool pooled);

}  // namespace tessel::morph
