#pragma once
// DNS over HTTPS in the POST form: one query per connection, HTTP/1.1 over TLS over a protected
// TCP connection that leaves through the physical interface. The exchange runs on the calling
// thread (its own small event loop), so resolver workers call it like the UDP transport.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dns_codec.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tessel::engine {

// The DNS reply bytes (the response body), or none. `endpoint` is "a.b.c.d:port" (numeric, no
// lookup); the connect takes at most `timeout`, so do the TLS handshake with the request and
// the response. The first overload binds to DIRECT_IFINDEX, the second to `ifindex` (0: none).
std::optional<Bytes> doh_query(ByteView query, std::string_view endpoint, std::string_view tls_name,
                               std::chrono::milliseconds timeout);
std::optional<Bytes> doh_query(ByteView query, std::string_view endpoint, std::string_view tls_name,
                               std::chrono::milliseconds timeout, std::uint32_t ifindex);

// The one TLS client configuration of every DoH connection, built on first use: the built-in
// trust anchors, chain and name verified, no client certificate.
std::shared_ptr<boost::asio::ssl::context> doh_tls_config();

// The request head sent before a query of `length` bytes.
std::string doh_request_head(std::string_view tls_name, std::size_t length);

// The body of a response as read off the wire: status 200 over HTTP/1.1 or 1.0, and exactly
// Content-Length bytes after the head (bytes beyond are ignored). None otherwise, chunked
// responses included.
std::optional<Bytes> parse_doh_response(ByteView response);

// A host name the handshake can carry and the certificate be checked against: labels of
// letters, digits, '-' and '_', 1 to 63 bytes, no '-' at either end, at most 253 bytes in all,
// and not an IPv4 address.
bool is_valid_tls_name(std::string_view name);

}  // namespace tessel::engine
