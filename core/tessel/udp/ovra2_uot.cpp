/*
 * Carries one UDP flow over a TCP-based ovra2 stream. The stream is dialled and the request
 * written under a single time limit, then the stream is split: a spawned task reads replies while
 * the send loop runs in the flow itself. The two sides share the inbound counters and a completion
 * channel through which the receive side's result reaches the send loop. When the send loop ends,
 * the receive task is aborted and joined, its counters are merged into the flow's statistics and
 * the closing line is logged. Failures before the split go through one function that records, logs
 * and wraps them.
 */
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "anytls/uot.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/speed_observation.hpp"
#include "tessel/udp/uot_lanes.hpp"
#include "tessel/udp/uot_send_loop.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Dialled with port 0 in place of the flow's real destination; the request written afterwards is
// the part built from the flow's target.
constexpr std::string_view kReservedHost = "sp.v2.udp-over-tcp.arpa";

// The two durations are kept apart because they are recorded and logged separately.
struct Opened {
    SharedUotStream stream;
    Clock::duration open_time{};
    Clock::duration request_time{};
};
// `stage` is a view, so it must refer to text that outlives this struct; the literals used here
// do.
struct OpenFailure {
    std::string_view stage;
    IoError error;
};

// Opening the stream and writing the request, as one step under the establishment limit.
asio::awaitable<std::expected<Opened, OpenFailure>> open_ovra2_uot(UotDial dial,
                                                                   std::vector<std::uint8_t> request) {
    // `dial` lives in this coroutine's frame, which keeps the callable and its captures alive
    // while the awaitable it returned is running.
    const auto open_start = Clock::now();
    auto stream = co_await dial();
    if (!stream) co_return std::unexpected(OpenFailure{"stream_open", std::move(stream.error())});
    Opened opened{std::move(*stream), Clock::now() - open_start, {}};
    const auto request_start = Clock::now();
    // The request counts as written only once the flush has succeeded too. Nothing is read back
    // here, so success does not mean that the far side has accepted the request.
    Status written = co_await uot_write_all(*opened.stream, request);
    if (written) written = co_await opened.stream->flush();
    if (!written) co_return std::unexpected(OpenFailure{"request", std::move(written.error())});
    opened.request_time = Clock::now() - request_start;
    co_return opened;
}

}  // namespace

void record_ovra2_uot_establish_error(std::string_view stage, Clock::duration elapsed) {
    stats_counters().record_uot_establish_error(stage, whole_ms(elapsed));
}

// Turns a set-up failure into the error the flow returns, after recording and logging it. Only the
// stage "request" gets the request code; any other stage is reported as a failed stream open. The
// original error kind is kept in the wrapper, so a timeout still reads as TimedOut, and the
// statistics travel along in the payload.
UotError fail_ovra2_uot_establish(std::string_view stage, std::string_view hash, Clock::duration elapsed,
                                  UotError error, const UotFlowStats& stats) {
    const std::string_view code =
        stage == "request" ? "ovra2_uot_request_failed" : "ovra2_uot_stream_open_failed";
    record_ovra2_uot_establish_error(stage, elapsed);
    TLOG_WARN(kRelayLogTarget, "[UDP-Ovra2-UoT] establish failed targetHash={} stage={} elapsed_ms={} err={}",
              hash, stage, whole_ms(elapsed), error.display());
    // The payload text is the code, a colon and the original message; the wrapper is built from it
    // before it is moved away.
    UotFlowError payload{fmt::format("{}: {}", code, error.display()), stats};
    IoError wrapped{error.kind(), payload.display()};
    return UotError{std::move(wrapped), std::move(payload)};
}

asio::awaitable<std::optional<UotError>> ovra2_uot_flow(UotDial dial, UotFlowInputs in) {
    auto& counters = stats_counters();
    // Counted before anything can fail, so starts include flows that are never established.
    counters.uot_flow_starts.fetch_add(1, std::memory_order_relaxed);
    UotFlowStats stats;
    const auto flow_start = Clock::now();
    const std::string text = in.target.text();
    const bool observed = speed_observation_flag(text);
    const std::string hash = target_hash(text);
    const auto establish_start = Clock::now();

    // A target that cannot be encoded fails under the stage "request", although nothing has been
    // dialled yet.
    auto uot = anytls::uot_target_from(in.target);
    if (!uot)
        co_return fail_ovra2_uot_establish("request", hash, Clock::now() - establish_start,
                                           std::move(uot.error()), stats);
    // The request form already starts with the request's zero byte.
    auto steps = open_ovra2_uot(std::move(dial), uot->request);
    // The limit covers dialling and writing together, so a slow dial leaves less time for the
    // request. An empty result means the time ran out, and it is reported as "stream_open"
    // whichever step was running.
    auto opened = co_await runtime::with_timeout(std::move(steps), in.timings.establish);
    if (!opened) {
        IoError timed_out{ErrorKind::TimedOut, fmt::format("UoT establishment timed out after {} ms",
                                                           whole_ms(in.timings.establish))};
        co_return fail_ovra2_uot_establish("stream_open", hash, Clock::now() - establish_start,
                                           std::move(timed_out), stats);
    }
    // The outer layer told of the timeout; this inner one holds the error of the step that failed,
    // with its own stage.
    if (!*opened) {
        OpenFailure failure = std::move(opened->error());
        co_return fail_ovra2_uot_establish(failure.stage, hash, Clock::now() - establish_start,
                                           std::move(failure.error), stats);
    }
    const std::uint64_t open_ms = whole_ms((*opened)->open_time);
    const std::uint64_t request_ms = whole_ms((*opened)->request_time);
    counters.record_uot_established(open_ms, request_ms);
    observe_established(observed, hash, open_ms, request_ms);
    TLOG_DEBUG(kRelayLogTarget, "[UDP-Ovra2-UoT] flow {} established open_ms={} request_ms={}", text, open_ms,
               request_ms);

    auto halves = split_uot_stream(std::move((*opened)->stream));
    UotWriteHalf write_half = std::move(halves.second);
    // Jointly owned, because the receive task updates these counters while this frame reads them
    // at the end.
    auto shared = std::make_shared<UotRecvShared>();
    // The sending end goes to the receive task and the other to the send loop, which can thus
    // notice the end of the receive side while it waits for datagrams.
    auto completion = UotCompletion::make();
    UotCompletion::Receiver done_rx = std::move(completion.second);
    UotRecvInputs recv_in{std::move(halves.first), in.writer, hash,
                          reply_addresses(in.key), shared,    std::move(completion.first),
                          in.timings.recv_idle};
    const auto spawned = Clock::now();
    // On the flow's own executor: the carrier allows a read beside a write only on one strand.
    const auto ex = co_await asio::this_coro::executor;
    auto recv = runtime::spawn_task(ex, ovra2_uot_recv_loop(std::move(recv_in), observed, spawned));

    // The loop works through pointers into this frame, so the stream half, completion receiver,
    // statistics and `uot` must all outlive run(). Awaiting it here ensures that.
    UotSendLoop loop({.lane = {"[UDP-Ovra2-UoT]", "Ovra2 UoT recv task ended without result", true, true},
                      .flow = &in.flow,
                      .write = &write_half,
                      .done = &done_rx,
                      .packet_addr = &uot->packet_addr,
                      .hash = hash,
                      .stats = &stats,
                      .shared = shared.get(),
                      .timings = in.timings,
                      .observed = observed});
    UotSendEnd end = co_await loop.run();

    // The join has to come before the counters are read: after it the receive task can add nothing
    // more, so the totals are final and relaxed loads suffice.
    recv.abort();
    co_await recv.join();
    stats.inbound_packets = shared->inbound_packets.load(std::memory_order_relaxed);
    stats.inbound_bytes = shared->inbound_bytes.load(std::memory_order_relaxed);
    log_ovra2_uot_closed(text, flow_start, uot_end_reason_text(end.reason), stats);
    // The closing line above is written for both outcomes; only an end with an error returns one,
    // wrapped with the completed statistics.
    if (!end.error) co_return std::nullopt;
    co_return wrap_uot_flow_error(std::move(*end.error), stats);
}

// Builds the production inputs: a dial through the pool and the default timings. The other
// overload takes any dial, so it can run without a pool.
asio::awaitable<std::optional<UotError>> ovra2_uot_flow(WriterSender writer, net::Target target,
                                                        FlowReceiver flow,
                                                        std::shared_ptr<ovra2::Ovra2Pool> pool, FlowKey key) {
    // The pool is captured by value, so the callable shares ownership and the pool lasts at least
    // until the dial is done.
    UotDial dial = [pool]() -> asio::awaitable<Result<SharedUotStream>> {
        auto stream = co_await ovra2::ovra2_dial(pool, std::string(kReservedHost), 0, {});
        if (!stream) co_return fail(std::move(stream.error()));
        co_return make_uot_stream(std::move(*stream));
    };
    // Named, not a temporary of the co_await: GCC 12 destroys such a temporary a second time
    // when the suspended frame is destroyed (at shutdown).
    UotFlowInputs inputs{std::move(flow), std::move(writer), std::move(target), key, UotTimings{}};
    auto running = ovra2_uot_flow(std::move(dial), std::move(inputs));
    co_return co_await std::move(running);
}

}  // namespace tessel::udp
