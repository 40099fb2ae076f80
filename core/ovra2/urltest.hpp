#pragma once
// The URL test of an ovra2 node: a ready stream of the entry race, a target hello toward the
// probe host on port 443, TLS with the probe host through the tunnel, then two timed HEAD
// requests on that TLS connection. It uses no pool; it shares only the entry-race state, the
// TLS configuration and a process-wide limit of 8 openings at once with the traffic path.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "ovra2/carrier_stream.hpp"
#include "ovra2/client_config.hpp"
#include "ovra2/entry_cache.hpp"
#include "runtime/io_error.hpp"
#include "runtime/semaphore.hpp"

namespace tessel::ovra2 {

// The public endpoint that answers "HEAD /generate_204" with 204 over HTTPS (and HTTP).
inline constexpr std::string_view URLTEST_PROBE_HOST = "www.gstatic.com";
// The probe host in use: set_urltest_probe_host, else BRENLOW_URLTEST_PROBE_HOST when set, else
// URLTEST_PROBE_HOST.
std::string urltest_probe_host();
void set_urltest_probe_host(std::string host);

using UrlTestTls = boost::asio::ssl::stream<CarrierStream>;

// Time left until the deadline, or "ovra2 urltest <phase> timeout" (timed out).
Result<Clock::duration> ovra2_urltest_timeout(Instant deadline, std::string_view phase);
// "ovra2 urltest <text>".
IoError ovra2_urltest_error(ErrorKind kind, std::string_view text);
// "ovra2 urltest <phase>: <error text>".
IoError ovra2_urltest_io_error(ErrorKind kind, std::string_view phase, const IoError& error);
inline IoError ovra2_urltest_error(ErrorKind kind, std::string_view phase, const IoError& error) {
    return ovra2_urltest_io_error(kind, phase, error);
}

// Where the reply head ends (the offset just past CR LF CR LF), if it has ended.
std::optional<std::size_t> reply_head_end(std::span<const std::uint8_t> received);
// The status code of a reply head, taken from its status line alone (the other header lines may
// carry any bytes): the second field, decimal digits after an optional "+", 16 bits.
std::optional<std::uint16_t> reply_status(std::span<const std::uint8_t> head);

// One HEAD request on the TLS connection; the time from its start until a reply head with an
// accepted status (the expected one, or with none any of 100..599) was read. The phase name
// must outlive the call (the callers pass literals).
boost::asio::awaitable<Result<Clock::duration>> ovra2_urltest(
    Instant deadline, UrlTestTls& stream, std::string_view phase,
    std::optional<std::uint16_t> expected = std::nullopt);

struct Ovra2ProbeResult {
    std::string mode;  // "unified_second" or "first_fallback"
    std::int64_t latency = 0;
    std::int64_t open_ms = 0;
    std::int64_t read_ms = 0;
    std::int64_t first_ms = 0;
    std::int64_t second_ms = 0;
    std::uint32_t attempt = 0;
};

inline constexpr std::chrono::seconds kProbeFirstBudget{3};
inline constexpr std::chrono::milliseconds kProbeSecondBudget{1200};
inline constexpr std::size_t kProbeOpenPermits = 8;
// Longer than an opening toward a reachable node usually takes, shorter than the first
// retransmission of an unanswered connect (1 s).
inline constexpr std::chrono::milliseconds kProbeOpenStall{300};

// The openings of all probes: each waits for a permit before it starts, and at most `permits`
// hold one at a time. An opening gives its permit back when it ends, or when its connect has
// gone unanswered for `stall` (it then goes on without one), so that addresses that never
// answer cannot keep the permits from nodes that do; a handshake in progress keeps its permit.
struct ProbeOpenLimiter {
    ProbeOpenLimiter(std::size_t permits, Clock::duration stall_after) : slots(permits), stall(stall_after) {}

    runtime::AsyncSemaphore slots;
    const Clock::duration stall;
};

// The process's: kProbeOpenPermits permits, kProbeOpenStall; created on first use.
ProbeOpenLimiter& urltest_open_limiter();

// At most two attempts (3 s each until one succeeded, 1.2 s after), the better result, or
// "ovra2 urltest all attempts failed: attempt1=...; attempt2=...".
boost::asio::awaitable<Result<Ovra2ProbeResult>> ovra2_urltest_probe(
    Ovra2ClientConfig config, Clock::duration limit, EntryRaceState& state, ProbeOpenLimiter& limiter);

}  // namespace tessel::ovra2
