#pragma once
// The relays of the local proxies: once a client connection has its remote side, bytes flow
// both ways until both sides have ended, either side fails, or the connection sits idle too
// long. Both directions run at once on the connection's strand, each reading into its own
// 64 KiB buffer and writing that chunk out before it reads again, so no byte is lost or
// reordered. No error leaves a relay.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"
#include "runtime/semaphore.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/relay/http_request.hpp"

namespace tessel {

inline constexpr std::size_t kRelayBuffer = 65536;
inline constexpr std::size_t kConnPermits = 1024;

struct RelayLimits {
    // Idle limits of a tunnel relay, by pressure level.
    std::chrono::milliseconds severe_pressure{30000};
    std::chrono::milliseconds pre_first_byte{30000};
    std::chrono::milliseconds pressure{120000};
    std::chrono::milliseconds bulk_pressure{240000};
    std::chrono::milliseconds established{600000};
    // A Direct relay ends after this long without a byte moved either way, unless it is
    // waiting for a peer to take a write.
    std::chrono::milliseconds direct_idle{300000};
    // Once the client's next request is for another target, the first target has this long of
    // quiet to finish its answers and close; a carrier without a half-close never closes.
    std::chrono::milliseconds switch_idle{5000};
    // A write (or a shutdown) that moves nothing for this long ends the relay.
    std::chrono::milliseconds write{300000};
    // How often the watchdog looks at the idle time at the least.
    std::chrono::milliseconds tick{1000};
};

struct PressureLevel {
    std::string_view
        phase;  // "severe_pressure", "pre_first_byte", "pressure", "bulk_pressure", "established"
    std::chrono::milliseconds idle;
    float free_share = 1.0f;
};

// The idle limit of a tunnel relay from the free permits of its listener's kConnPermits pool.
PressureLevel pressure_level(std::size_t available, bool first_byte_seen, const RelayLimits& limits);

// What a relay that runs as a task of its own keeps until it ends, in place of the connection
// task that started it: the listener's connection permit and what the permit and the options
// refer to. Members go in reverse order, so the permit is given back before its pool may go.
struct RelayHold {
    std::shared_ptr<const void> owner;
    std::shared_ptr<const void> pool;
    runtime::Permit permit;
};

struct RelayOptions {
    ProxyCounters& counters;
    RelayLimits limits;
    // Plain HTTP: the requests the client sends next are framed, and the relay hands the
    // connection back when one of them is for another target.
    std::optional<HttpRequestFramer> framer;
    // A caller that logs a tunnel relay's events its own way (TUN mode): the idle close, in
    // place of the proxies' line, and the first remote byte, in whole milliseconds since the
    // relay started (at least 1). Called on the relay's strand; they may outlive the caller's
    // frame, so they capture nothing by reference.
    std::function<void(const PressureLevel& level, std::chrono::milliseconds idle_for)> on_idle_close;
    std::function<void(std::chrono::milliseconds since_start)> on_first_byte;
    // TUN mode counts a client chunk in `tx` once all of it reached the remote (a chunk whose
    // write fails is not counted); the proxies count it as it is read.
    bool tx_after_write = false;
    // The client has just been answered (a proxy's success reply): its next bytes are a round
    // trip away, so the relay waits for them at once.
    bool client_answered = false;
    // Given up as the relay ends, right after its connection stops being counted.
    RelayHold hold;
};

// How a relay ended. `client` is set only when the framer stopped at a request for another
// target and the remote then ended cleanly: the client connection is handed back, its send
// direction still open, with that request's bytes read so far.
struct RelayEnd {
    std::optional<boost::asio::ip::tcp::socket> client;
    Bytes next_request;
};

// Sends the remote the part of `initial` (client bytes read before the dial) that the dial did
// not carry: everything from position `consumed` on. The write's error comes back unchanged.
boost::asio::awaitable<Status> write_initial_remainder(DialStream& remote, ByteView initial,
                                                       std::size_t consumed);

// The tunnel path: a client and a dialled stream, with the idle limit of the pressure level that
// the free permits of the listener's `conn_sem` give (read only, no permit is taken). Logs when
// it closes an idle relay.
boost::asio::awaitable<RelayEnd> relay_with_watchdog(boost::asio::ip::tcp::socket client, DialStream remote,
                                                     std::shared_ptr<const runtime::AsyncSemaphore> conn_sem,
                                                     RelayOptions options);

// The tunnel path over a bare TCP connection (a node reached without a carrier layer, as in
// TUN mode): the pressure-level idle limit of `pool` as above, both directions copied at once.
boost::asio::awaitable<RelayEnd> tunnel_tcp_relay(boost::asio::ip::tcp::socket client,
                                                  boost::asio::ip::tcp::socket remote,
                                                  std::shared_ptr<const runtime::AsyncSemaphore> pool,
                                                  RelayOptions options);

// The Direct path: a client and an ordinary TCP connection, with the fixed idle limit.
boost::asio::awaitable<RelayEnd> direct_relay(boost::asio::ip::tcp::socket client,
                                              boost::asio::ip::tcp::socket remote, RelayOptions options);

// relay_with_watchdog and direct_relay as tasks of their own on the client's executor, for a
// caller that has nothing left to do once the relay runs: none of its frames stays alive under
// an idle tunnel. Nothing is handed back (there must be no framer).
void spawn_relay_with_watchdog(boost::asio::ip::tcp::socket client, DialStream remote,
                               std::shared_ptr<const runtime::AsyncSemaphore> conn_sem, RelayOptions options);
void spawn_direct_relay(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket remote,
                        RelayOptions options);

}  // namespace tessel
