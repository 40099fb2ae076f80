#pragma once
// First-bytes sniffer: when a connection's destination is only an address, the TLS server name
// or the HTTP Host in the client's first bytes lets the rules decide by name. Every byte read
// while sniffing is handed back for the caller to replay to the destination.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/dns_codec.hpp"
#include "engine/sniff_failure_cache.hpp"
#include "net/target.hpp"

namespace tessel::engine {

struct SniffResult {
    // Every byte read, in order.
    Bytes peeked;
    // A name was recognised, also when the skip list kept it from being used.
    bool sniffed = false;
    // The recognised name when it replaces the target's host; the connection keeps its own port.
    std::optional<std::string> name;
};

// One protocol test on the bytes read so far.
struct SniffProbe {
    enum class Kind { NeedMore, NoMatch, Found };
    Kind kind = Kind::NeedMore;
    // The validated name when Found (for an HTTP Host possibly followed by ":" and a port).
    std::string value;
    // The name of `value` alone, without the Host's port.
    std::string name;

    static SniffProbe need_more() { return {Kind::NeedMore, {}, {}}; }
    static SniffProbe no_match() { return {Kind::NoMatch, {}, {}}; }
    static SniffProbe found(std::string v) {
        std::string name = v;
        return {Kind::Found, std::move(v), std::move(name)};
    }
    static SniffProbe found(std::string v, std::string name) {
        return {Kind::Found, std::move(v), std::move(name)};
    }
};

// Process-wide statistics of the sniffer, read by the statistics snapshot.
struct SniffCounters {
    std::atomic<std::uint64_t> sniff_tls{0};
    std::atomic<std::uint64_t> sniff_http{0};
    std::atomic<std::uint64_t> sniff_override{0};
    std::atomic<std::uint64_t> sniff_miss{0};
    std::atomic<std::uint64_t> sniff_miss_timeout{0};
    std::atomic<std::uint64_t> sniff_miss_eof{0};
    std::atomic<std::uint64_t> sniff_miss_error{0};
    std::atomic<std::uint64_t> sniff_miss_parse{0};
    std::atomic<std::uint64_t> sniff_miss_no_sni{0};
    std::atomic<std::uint64_t> sniff_miss_not_protocol{0};
    // Counted by the callers when the failure cache tells them not to sniff.
    std::atomic<std::uint64_t> sniff_skip_cache{0};

    void reset();
};

SniffCounters& sniff_counters();

// Reads from `conn` until a name is found, the bytes cannot carry one, 1500 bytes are held, the
// stream ends or fails, or `time_limit` has passed since the call began. Never fails.
// `early` holds client bytes that were read already (with a proxy request, say); they are
// sniffed first, and the connection is read only while they could still become a match.
boost::asio::awaitable<SniffResult> sniff_target(boost::asio::ip::tcp::socket& conn, net::Target target,
                                                 std::chrono::milliseconds time_limit,
                                                 SniffFailureCache& failures, SniffCounters& counters,
                                                 Bytes early = {});

SniffProbe sniff_tls_sni(ByteView bytes);
SniffProbe sniff_http_host(ByteView bytes);

// The lower-cased name without trailing dots when it is a usable host name: at most 253 bytes,
// at least two labels of letters, digits and inner hyphens, not an IPv4 literal.
std::optional<std::string> validate_sniffed_host(std::string_view candidate);

// A Host header value as a name, or a name, ":" and the port digits; none for IPv6 literals,
// stray colons and invalid names.
std::optional<std::string> parse_host_value(std::string_view value);

}  // namespace tessel::engine
