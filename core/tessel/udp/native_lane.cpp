/*
 * Carries one UDP flow to its node as sealed ovra2 datagrams and turns the replies back into
 * IPv4/UDP packets for the TUN writer. The flow function binds and connects the socket, spawns the
 * receive loop on its own executor, and then runs the send loop itself until that ends. The two
 * loops share the socket and an event: a receive error sets the event, which the send loop waits
 * on together with its queue. Once sending is over, the receive task is aborted and joined before
 * the flow returns. Failures before the receive task starts go back to the caller; later ones are
 * only logged or counted.
 */
#include "tessel/udp/native_lane.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/tun/tun_counters.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/yield.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/direct_socket.hpp"
#include "tessel/udp/flow_wait.hpp"
#include "tessel/udp/relay_constants.hpp"
#include "tessel/udp/reply_packet.hpp"
#include "tessel/udp/uot_records.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Delivers the error code as part of the result instead of throwing, so the receive loop can tell
// a refusal, a cancellation and other errors apart.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Datagrams sent in a row before the send side lets the other tasks of its worker run.
constexpr std::size_t kNativeSendBatch = 64;

// IPv6 text contains colons itself, so the brackets keep the port separable from the address.
std::string endpoint_text(const udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Relaxed order is enough because these are plain totals: no other data is published through them.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// The sealer's only invalid-input failures are the datagrams too large to frame.
bool oversized(const IoError& e) {
    return e.kind == ErrorKind::InvalidInput;
}

// Thinned like every per-packet loss line: the first and every hundredth.
bool worth_a_line(std::uint32_t count) {
    // For example, 250 losses give lines at counts 1, 100 and 200.
    return count == 1 || count % 100 == 0;
}

// Holds references only. They point into the frame of ovra2_native_flow, which awaits send_loop to
// its end, so they stay valid; running the loop as a detached task would break that.
struct SendSide {
    udp::socket& socket;
    ovra2::DatagramSealer& sealer;
    const UdpLane::Ovra2Native& lane;
    const std::string& host;
    std::uint16_t port;
    std::uint64_t session_id;
    const std::string& hash;
};

// Takes queued payloads one at a time, seals each into the shared buffer and sends it before
// taking the next. Returning from here is what ends the flow, so a datagram that is merely too
// large must not return, while any other sealing error or a send error does.
asio::awaitable<void> send_loop(FlowReceiver& flow, SendSide s, Clock::duration idle,
                                runtime::Event& broken) {
    std::uint32_t too_large = 0;
    std::vector<std::uint8_t> datagram;  // reused: a busy flow allocates nothing per datagram
    runtime::TurnBudget turns(kNativeSendBatch);
    for (;;) {
        if (turns.spend()) {
            auto yielding = runtime::yield_turn();
            co_await std::move(yielding);
        }
        // A busy flow is drained without a timed wait per datagram; the idle limit only matters
        // once the queue is empty.
        auto waiting = next_datagram(flow, idle, broken);
        const NextDatagram next = co_await std::move(waiting);
        if (next.outcome == FlowWait::Idle) {
            TLOG_DEBUG(kRelayLog, "[UDP-OvraV2] send idle timeout targetHash={}", s.hash);
            co_return;
        }
        // Covers the ends without a datagram other than idling, such as the receive side having
        // set the event. No line is written here, since a receive error has been dealt with on its
        // own side.
        if (next.outcome != FlowWait::Datagram) co_return;
        const Payload& payload = next.payload;
        auto sealed = s.sealer.seal({.node_id = s.lane.node_id,
                                     .client_id = s.lane.client_id,
                                     .session_id = s.session_id,
                                     .host = s.host,
                                     .port = s.port,
                                     .payload = payload},
                                    datagram);
        if (!sealed) {
            // One datagram that cannot be framed says nothing about the ones after it.
            if (oversized(sealed.error())) {
                engine::tun::record_pump_drop("udp_ovra2_payload_too_large");
                if (worth_a_line(++too_large))
                    TLOG_WARN(kRelayLog, "[UDP-OvraV2] send err targetHash={}: {}", s.hash,
                              sealed.error().text);
                // The skipped datagram is not counted in tx, and the next wait gets the full idle
                // limit again.
                continue;
            }
            TLOG_WARN(kRelayLog, "[UDP-OvraV2] send err targetHash={}: {}", s.hash, sealed.error().text);
            co_return;
        }
        // The buffer is lent to the send until it completes, so the next seal may overwrite it
        // only after this await.
        auto ec = co_await send_datagram(s.socket, asio::buffer(datagram));
        if (ec) {
            TLOG_WARN(kRelayLog, "[UDP-OvraV2] send err targetHash={}: {}", s.hash,
                      IoError::from_error_code(ec).text);
            co_return;
        }
        // Counts the application's payload bytes, not the larger sealed datagram, and only after
        // the send succeeded. The receive side counts rx the same way.
        bump(proxy_counters().tx, payload.size());
    }
}

}  // namespace

// Lets one caller through per interval. With a line at 1000 ms, events at 4000 and 9000 are held
// back, and one at 11000 is admitted and returns 2. The test for now_ms >= last keeps the unsigned
// subtraction from wrapping to a huge value when the wall clock steps back. If several threads see
// the interval expired, the compare-exchange lets a single one win; the losers count as
// suppressed.
std::optional<std::uint64_t> IcmpLogLimiter::admit(std::uint64_t now_ms) {
    std::uint64_t last = last_ms_.load();
    if ((last == 0 || (now_ms >= last && now_ms - last >= kIntervalMs)) &&
        last_ms_.compare_exchange_strong(last, now_ms))
        return suppressed_.exchange(0);
    suppressed_.fetch_add(1);
    return std::nullopt;
}

// A function-local static is initialised once even with concurrent first calls, so flows on
// different threads share the same limit.
IcmpLogLimiter& icmp_log_limiter() {
    static IcmpLogLimiter limiter;
    return limiter;
}

// Runs as a task of its own, so it takes its arguments by value and shares ownership of the
// socket: nothing here depends on the frame of the flow that spawned it. `node` serves only the
// refusal line, as the socket is already connected.
asio::awaitable<void> ovra2_udp_recv_loop(std::shared_ptr<udp::socket> socket, ovra2::AeadKey key,
                                          udp::endpoint node, std::string target_hash, WriterSender writer,
                                          ReplyAddresses reply, NativeLaneLimits limits,
                                          std::shared_ptr<runtime::Event> broken) {
    // A receive side that ends on an error takes the flow with it: its send side would send on
    // with every reply lost, where the next datagram of the key builds a new flow.
    const auto end_flow = [&broken] {
        if (broken) broken->set();
    };
    StatsCounters& stats = stats_counters();
    std::vector<std::uint8_t> buf(kReceiveBuffer);
    std::uint32_t dropped = 0;
    // Only a datagram that reached the writer channel, or was lost there, counts as traffic:
    // a stream of rejected ones must not keep a dead flow alive.
    auto deadline = Clock::now() + limits.recv_idle;
    for (;;) {
        // The wait is for the time left to a fixed deadline, not for a fresh limit. With 180 s
        // allowed and only rejected datagrams arriving, the loop still ends after 180 s, because a
        // deadline already passed skips the receive and leaves `got` empty.
        const auto left = deadline - Clock::now();
        std::optional<std::tuple<boost::system::error_code, std::size_t>> got;
        if (left > Clock::duration::zero())
            got = co_await runtime::with_timeout(socket->async_receive(asio::buffer(buf), use_tuple), left);
        if (!got) {
            TLOG_DEBUG(kRelayLog, "[UDP-OvraV2] recv idle timeout targetHash={}", target_hash);
            co_return;
        }
        auto [ec, n] = *got;
        // On a connected UDP socket the system can report an ICMP port-unreachable answer to an
        // earlier send as this error on a receive.
        if (ec == asio::error::connection_refused) {
            // Counted for every refusal, including those whose log line the limiter holds back.
            bump(stats.ovra2_udp_edge_unreachable);
            IcmpLogLimiter& limiter = limits.icmp ? *limits.icmp : icmp_log_limiter();
            if (auto suppressed = limiter.admit(unix_millis()))
                TLOG_WARN(kRelayLog,
                          "[UDP-OvraV2] edge unreachable via ICMP, closing flow edge={} targetHash={} "
                          "suppressed_since_last={} err={}",
                          endpoint_text(node), target_hash, *suppressed, IoError::from_error_code(ec).text);
            end_flow();
            co_return;
        }
        if (ec) {
            // An aborted operation means the receive was cancelled, as when the flow shuts down
            // after its send side ended, so it is neither logged nor signalled as a broken flow.
            if (ec != asio::error::operation_aborted) {
                TLOG_DEBUG(kRelayLog, "[UDP-OvraV2] recv err targetHash={}: {}", target_hash,
                           IoError::from_error_code(ec).text);
                end_flow();
            }
            co_return;
        }
        bump(stats.ovra2_udp_rx_packets);
        auto opened = ovra2::open_udp_datagram(key, std::span<const std::uint8_t>(buf.data(), n));
        // A datagram that does not open under the key is counted and skipped without moving the
        // deadline.
        if (!opened) {
            bump(stats.ovra2_udp_bad_source);
            continue;
        }
        const auto payload = opened->payload();
        auto packet = build_udp_packet(reply.source, reply.source_port, reply.destination,
                                       reply.destination_port, payload);
        // Sent and Full both go on to renew the deadline. `dropped` counts one run of losses and
        // returns to 0 at the next success: 150 losses in a row log at 1 and 100, then a recovery
        // line reports 150.
        switch (co_await send_reply_to_tun(std::move(packet), writer)) {
            case ReplySend::Sent:
                bump(proxy_counters().rx, payload.size());
                bump(engine::tun::tun_counters().pump_out);
                if (dropped > 0) {
                    TLOG_WARN(kRelayLog, "[UDP-OvraV2] recovered after {} dropped packets", dropped);
                    dropped = 0;
                }
                break;
            case ReplySend::Full:
                engine::tun::record_pump_drop("udp_ovra2_tun_full");
                ++dropped;
                if (worth_a_line(dropped))
                    TLOG_WARN(kRelayLog, "[UDP-OvraV2] TUN write full, dropped {} packets", dropped);
                break;
            case ReplySend::Closed:
                co_return;
        }
        deadline = Clock::now() + limits.recv_idle;
    }
}

// An error is returned only while binding or connecting. From the spawn onwards the result is
// empty however the flow ends, so callers cannot learn of a later failure from it.
asio::awaitable<std::optional<IoError>> ovra2_native_flow(FlowReceiver flow, WriterSender writer,
                                                          net::Target target, UdpLane::Ovra2Native lane,
                                                          FlowKey key, NativeLaneLimits limits) {
    const auto ex = co_await asio::this_coro::executor;
    auto bound = bind_direct_udp_socket(ex);
    if (!bound) co_return std::move(bound.error());
    auto socket = std::make_shared<udp::socket>(std::move(*bound));
    boost::system::error_code ec;
    // Connecting lets the sends go without an address, restricts receiving to datagrams from the
    // node's endpoint, and is what makes refusals visible to the receive loop.
    socket->connect(lane.server, ec);
    if (ec) co_return IoError::from_error_code(ec);

    const std::uint64_t session_id = ovra2::random_session_id();
    const std::string host = ovra2_host(target);
    const std::string hash = target_hash(target.text());
    const ovra2::AeadKey aead(lane.key);

    // On the flow's own executor, so the two sides never touch the socket at the same time
    // from two threads.
    auto broken = std::make_shared<runtime::Event>();
    auto receiver =
        runtime::Task<void>::spawn(ex, ovra2_udp_recv_loop(socket, aead, lane.server, hash, writer,
                                                           ReplyAddresses::of(key), limits, broken));
    // The receive task has its own copy. Letting go of this one means the flow holds no sender on
    // the TUN channel once the receive side has ended.
    writer.reset();

    ovra2::DatagramSealer sealer(aead);
    co_await send_loop(flow, {*socket, sealer, lane, host, target.port(), session_id, hash}, limits.send_idle,
                       *broken);

    // Joining after the abort matters: without it the receive task could still be writing replies
    // after the flow has returned to its caller.
    if (!receiver.is_finished()) receiver.abort();
    co_await receiver.join();
    co_return std::nullopt;
}

// Uses the default limits: 180 s idle on either side and, as `icmp` is null, the process-wide
// limiter.
asio::awaitable<std::optional<IoError>> ovra2_native_flow(FlowReceiver flow, WriterSender writer,
                                                          net::Target target, UdpLane::Ovra2Native lane,
                                                          FlowKey key) {
    co_return co_await ovra2_native_flow(std::move(flow), std::move(writer), std::move(target),
                                         std::move(lane), key, NativeLaneLimits{});
}

}  // namespace tessel::udp
