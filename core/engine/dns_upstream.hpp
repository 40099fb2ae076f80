#pragma once
// Plain DNS over UDP to one upstream server, and what an upstream reply means. The socket
// leaves through the physical interface: while the TUN adapter holds the default routes, an
// unbound socket would carry tessel's own queries back into the adapter.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/dns_codec.hpp"

namespace tessel::engine {

// Why an upstream gave no address: it said the name has none (NXDOMAIN, or NOERROR without
// an A record), or the exchange failed (time-out, socket error, refusal, malformed reply).
enum class UpstreamFailure : std::uint8_t { NoSuchName, Failed };

// An answer here always holds at least one address.
using UpstreamResult = std::expected<DnsAnswer, UpstreamFailure>;

// What a reply to `query` says; none when the reply is not meant for it (another ID or
// question), which the caller ignores and keeps waiting.
std::optional<UpstreamResult> judge_upstream_reply(ByteView reply, ByteView query);

// Sends `query` to `server` ("a.b.c.d:port", numeric) from a fresh socket on 0.0.0.0 and waits
// up to `timeout` from the send for the reply. Only datagrams from the server's address and port
// that answer this query count; a datagram over 512 bytes fails. Bound to interface `ifindex`
// when it is not 0; the first overload reads DIRECT_IFINDEX. Blocks the calling thread.
UpstreamResult udp_dns_query(ByteView query, std::string_view server, std::chrono::milliseconds timeout);
UpstreamResult udp_dns_query(ByteView query, std::string_view server, std::chrono::milliseconds timeout,
                             std::uint32_t ifindex);

}  // namespace tessel::engine
