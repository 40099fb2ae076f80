/*
 * Carries one UDP flow over an AnyTLS stream. The flow's target is turned into a request, then the
 * dial and the writing of that request share a single time limit. After that the stream is split:
 * a spawned task receives replies while this coroutine runs the send loop, and a completion
 * channel tells the send loop when receiving ends. Errors are wrapped together with the flow's
 * statistics, which stay at their initial values until the loops run.
 */
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "anytls/dialer.hpp"
#include "anytls/uot.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/udp/uot_lanes.hpp"
#include "tessel/udp/uot_send_loop.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The dial and the request, as one step under the establishment limit.
asio::awaitable<Result<SharedUotStream>> open_anytls_uot(UotDial dial, tessel::Bytes request) {
    // `dial` may be a lambda coroutine whose captures live in the closure, not in its own frame;
    // holding it as a parameter keeps them alive across this await.
    auto stream = co_await dial();
    if (!stream) co_return stream;
    if (auto written = co_await uot_write_all(**stream, request); !written)
        co_return fail(std::move(written.error()));
    co_return stream;
}

}  // namespace

ReplyAddresses reply_addresses(const FlowKey& key) {
    // Replies travel the other way, so the flow's destination comes first as their source and the
    // flow's source becomes their destination.
    return ReplyAddresses{key.dst_ip, key.dst_port, key.src_ip, key.src_port};
}

asio::awaitable<std::optional<UotError>> anytls_uot_flow(UotDial dial, UotFlowInputs in) {
    UotFlowStats stats;
    auto uot = anytls::uot_target_from(in.target);
    if (!uot) co_return wrap_uot_flow_error(std::move(uot.error()), stats);
    const std::string hash = target_hash(in.target.text());

    // The request form already starts with the request's zero byte.
    auto steps = open_anytls_uot(std::move(dial), uot->request);
    // Two layers come back: an empty optional means the time ran out, while a Result holding an
    // error means the dial or the write failed in time.
    auto opened = co_await runtime::with_timeout(std::move(steps), in.timings.establish);
    if (!opened) {
        // Counted by the node circuit like a landing that never answered.
        co_return wrap_uot_flow_error(
            IoError{ErrorKind::TimedOut,
                    fmt::format("anytls_landing_connect_failed: UoT establishment timed out after {} ms",
                                whole_ms(in.timings.establish))},
            stats);
    }
    if (!*opened) co_return wrap_uot_flow_error(std::move(opened->error()), stats);
    TLOG_DEBUG(kRelayLogTarget, "[UDP-UoT] flow targetHash={} via AnyTLS UoT established", hash);

    auto halves = split_uot_stream(std::move(**opened));
    UotWriteHalf write_half = std::move(halves.second);
    auto shared = std::make_shared<UotRecvShared>();
    auto completion = UotCompletion::make();
    // The sending end goes to the receive task and this end to the send loop, which is how the
    // loop notices that replies have stopped.
    UotCompletion::Receiver done_rx = std::move(completion.second);
    UotRecvInputs recv_in{std::move(halves.first), in.writer, hash,
                          reply_addresses(in.key), shared,    std::move(completion.first),
                          in.timings.recv_idle};
    // On the flow's own executor, beside the send side.
    const auto ex = co_await asio::this_coro::executor;
    auto recv = runtime::spawn_task(ex, anytls_uot_recv_loop(std::move(recv_in)));

    // The loop gets plain pointers to locals of this coroutine, so they must stay in place until
    // run() has returned.
    UotSendLoop loop({.lane = {"[UDP-UoT]", "UoT recv task ended without result", false, false},
                      .flow = &in.flow,
                      .write = &write_half,
                      .done = &done_rx,
                      .packet_addr = &uot->packet_addr,
                      .hash = hash,
                      .stats = &stats,
                      .shared = shared.get(),
                      .timings = in.timings});
    UotSendEnd end = co_await loop.run();

    recv.abort();
    // Joining before the counter is read means the receive task can no longer add to it, so the
    // relaxed load below gives the final count.
    co_await recv.join();
    stats.inbound_packets = shared->inbound_packets.load(std::memory_order_relaxed);
    if (!end.error) co_return std::nullopt;
    co_return wrap_uot_flow_error(std::move(*end.error), stats);
}

asio::awaitable<std::optional<UotError>> anytls_uot_flow(std::shared_ptr<anytls::AnyTLSPool> pool,
                                                         UotFlowInputs in) {
    // Captures the pool by value, so the dial holds its own share of it.
    UotDial dial = [pool]() -> asio::awaitable<Result<SharedUotStream>> {
        // The session is opened to the UoT stream target; the flow's own target reaches the far
        // side in the request written afterwards.
        auto stream = co_await anytls::anytls_fresh_session(pool, anytls::uot_stream_target());
        if (!stream) co_return fail(std::move(stream.error()));
        co_return make_uot_stream(std::move(*stream));
    };
    co_return co_await anytls_uot_flow(std::move(dial), std::move(in));
}

}  // namespace tessel::udp
