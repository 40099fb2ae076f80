/*
 * Collects a flow's datagrams in a batch and writes it to the stream when it is large enough, when
 * a tick falls due or when the flow ends. Each pass of run() takes at most one event: a due tick,
 * the receive task's outcome, or a datagram or close of the flow. Waits store what they took in
 * members, and the choice of event looks only at those members and the clock, so a wait that loses
 * a race keeps its result for a later pass. A failed write ends the loop in every case, since the
 * batch may be partly on the wire.
 */
#include "tessel/udp/uot_send_loop.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "anytls/uot.hpp"
#include "runtime/log.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"
#include "runtime/yield.hpp"
#include "tessel/base/proxy_counters.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kFlushPackets = 32;
// The limit is compared with >, so a batch goes out once its encoded bytes reach 32768.
constexpr std::size_t kFlushBytes = 32767;
// Datagrams taken in a row before the loop lets the other tasks of its worker run: flushes that
// the stream takes at once never wait.
constexpr std::size_t kUotSendBatch = 64;

}  // namespace

std::string_view uot_end_reason_text(UotEndReason reason) {
    switch (reason) {
        case UotEndReason::SendIdleOrClosed:
            return "send_idle_or_closed";
        case UotEndReason::RecvDone:
            return "recv_done";
        case UotEndReason::RecvErr:
            return "recv_err";
        case UotEndReason::RecvTaskLost:
            return "recv_task_lost";
        case UotEndReason::FlushErr:
            return "flush_err";
        case UotEndReason::SendErr:
            return "send_err";
    }
    return "";
}

// next_tick_ reads the timings from in_, not from the moved argument, which works because in_ is
// declared first. The pointers in the inputs are not owned and must outlive the loop.
UotSendLoop::UotSendLoop(Inputs in) : in_(std::move(in)), next_tick_(Clock::now() + in_.timings.tick) {}

// Missed ticks are skipped, not made up.
void UotSendLoop::skip_passed_ticks() {
    const auto now = Clock::now();
    if (next_tick_ > now) return;
    const auto period = in_.timings.tick;
    // Moves to the first tick of the old schedule that lies strictly after now. With a period of
    // 10, a tick due at 100 and now at 137, 37 / 10 + 1 = 4 periods give 140; with now at 100
    // exactly the result is 110. The period must be positive.
    next_tick_ += ((now - next_tick_) / period + 1) * period;
}

asio::awaitable<void> UotSendLoop::take_flow() {
    auto item = co_await in_.flow->recv();
    if (item)
        pending_ = std::move(*item);
    else
        flow_closed_ = true;
}

asio::awaitable<void> UotSendLoop::take_done() {
    auto value = co_await in_.done->recv();
    // The outer optional says that the outcome was taken, the inner one whether the receive task
    // sent any: an empty inner value still makes done_value_ set.
    done_value_ = std::move(value);
}

asio::awaitable<Status> UotSendLoop::flush() {
    if (in_.lane.flush_stream) co_return co_await flush_ovra2_uot_batch(*in_.write, batch_);
    co_return co_await flush_uot_batch(*in_.write, batch_);
}

asio::awaitable<std::optional<UotSendEnd>> UotSendLoop::on_payload(Payload payload) {
    const std::size_t n = payload.size();
    if (in_.lane.observe && in_.stats->outbound_packets == 0)
        observe_first_payload(in_.observed, in_.hash, n);
    // The tick was not awaited while the batch was empty: the one a new batch waits for is the
    // next of the schedule, not one that passed meanwhile.
    if (batch_.empty()) skip_passed_ticks();
    Status sent = anytls::encode_uot_packet(*in_.packet_addr, payload, batch_.buffer);
    if (sent) {
        batch_.count(n);
        // The outbound count rises only further down, so counts 0 and 1 flush at once and a flow's
        // first two datagrams do not wait for a tick. Later ones wait for the tick, 32 packets or
        // the byte limit.
        if (in_.stats->outbound_packets < 2 || batch_.packets >= kFlushPackets ||
            batch_.buffer.size() > kFlushBytes)
            sent = co_await flush();
    }
    if (!sent) {
        TLOG_WARN(kRelayLogTarget, "{} send err targetHash={}: {}", in_.lane.tag, in_.hash,
                  sent.error().text);
        // A failed encode and a failed flush both end as SendErr here, while flushes outside this
        // method report FlushErr.
        co_return UotSendEnd{UotEndReason::SendErr, UotError(std::move(sent.error()))};
    }
    in_.stats->count_outbound(n);
    // Counts payload bytes accepted into the batch, which may still be waiting for a flush.
    proxy_counters().tx.fetch_add(n, std::memory_order_relaxed);
    if (in_.lane.observe) {
        // Works on a copy, so the receive task's counters reach the observer without changing the
        // flow's own stats.
        UotFlowStats now = *in_.stats;
        now.inbound_packets = in_.shared->inbound_packets.load(std::memory_order_relaxed);
        now.inbound_bytes = in_.shared->inbound_bytes.load(std::memory_order_relaxed);
        observe_outbound_progress(in_.observed, in_.hash, now, outbound_);
    }
    co_return std::nullopt;
}

asio::awaitable<UotSendEnd> UotSendLoop::on_done() {
    // run() may have seen only is_ready(), in which case the outcome still has to be taken from
    // the channel.
    if (!done_value_) done_value_ = co_await in_.done->recv();
    // Flushed before the outcome is looked at, so batched datagrams still go out; a flush error
    // takes precedence over what the receive task reported.
    if (auto flushed = co_await flush(); !flushed)
        co_return UotSendEnd{UotEndReason::FlushErr, UotError(std::move(flushed.error()))};
    auto& value = *done_value_;
    if (!value)
        co_return UotSendEnd{UotEndReason::RecvTaskLost, UotError(IoError::other(in_.lane.lost_text))};
    if (!*value) co_return UotSendEnd{UotEndReason::RecvErr, UotError(std::move(value->error()))};
    co_return UotSendEnd{UotEndReason::RecvDone, std::nullopt};
}

asio::awaitable<UotSendEnd> UotSendLoop::run() {
    const auto ex = co_await asio::this_coro::executor;
    enum Event { Tick, Done, Item };
    runtime::TurnBudget turns(kUotSendBatch);
    for (;;) {
        if (turns.spend()) {
            auto yielding = runtime::yield_turn();
            co_await std::move(yielding);
        }
        // Set anew on every pass, so handling any event, a tick included, restarts the idle limit.
        const auto deadline = Clock::now() + in_.timings.idle;
        // Polled only while pending_ is empty, as a second datagram would overwrite the one held.
        if (!pending_ && !flow_closed_) {
            if (auto item = in_.flow->try_recv()) pending_ = std::move(*item);
        }
        const auto ready = [&](Event e) {
            switch (e) {
                case Tick:
                    return !batch_.empty() && Clock::now() >= next_tick_;
                case Done:
                    return done_value_.has_value() || in_.done->is_ready();
                case Item:
                    return pending_.has_value() || flow_closed_;
            }
            return false;
        };
        bool idle = false;
        // Entered only when pending_ and done_value_ are both empty, so neither take_done() nor
        // take_flow() can overwrite a kept result. With an empty batch the tick timer gets the
        // idle deadline, so a pointless tick does not wake the loop.
        if (!ready(Tick) && !ready(Done) && !ready(Item)) {
            // Each branch keeps what it took, so the branch that loses the race loses nothing.
            asio::steady_timer tick(ex, batch_.empty() ? deadline : next_tick_);
            asio::steady_timer idle_timer(ex, deadline);
            auto waits = runtime::first_of(runtime::expiry(tick), take_done(), take_flow(),
                                           runtime::expiry(idle_timer));
            co_await std::move(waits);
            turns.waited();
            // Only a hint: an event that became ready by the deadline is still chosen below, and
            // idle counts only when there is none.
            idle = Clock::now() >= deadline;
        }
        const std::array<Event, 3> order{Event((rotation_ + 0) % 3), Event((rotation_ + 1) % 3),
                                         Event((rotation_ + 2) % 3)};
        // Advances on every pass: the order starts as Tick, Done, Item, then Done, Item, Tick,
        // then Item, Tick, Done.
        rotation_ = (rotation_ + 1) % 3;
        std::optional<Event> chosen;
        for (Event e : order)
            if (ready(e)) {
                chosen = e;
                break;
            }
        if (!chosen) {
            if (!idle) continue;
            TLOG_DEBUG(kRelayLogTarget, "{} send idle timeout targetHash={}", in_.lane.tag, in_.hash);
            if (auto flushed = co_await flush(); !flushed) {
                TLOG_WARN(kRelayLogTarget, "{} idle flush err targetHash={}: {}", in_.lane.tag, in_.hash,
                          flushed.error().text);
                co_return UotSendEnd{UotEndReason::FlushErr, UotError(std::move(flushed.error()))};
            }
            co_return UotSendEnd{UotEndReason::SendIdleOrClosed, std::nullopt};
        }
        switch (*chosen) {
            case Tick: {
                if (auto flushed = co_await flush(); !flushed) {
                    TLOG_WARN(kRelayLogTarget, "{} flush err targetHash={}: {}", in_.lane.tag, in_.hash,
                              flushed.error().text);
                    co_return UotSendEnd{UotEndReason::FlushErr, UotError(std::move(flushed.error()))};
                }
                // Done after the flush, because the write itself may outlast one or more periods.
                skip_passed_ticks();
                break;
            }
            case Done:
                co_return co_await on_done();
            case Item: {
                if (pending_) {
                    Payload payload = std::move(*pending_);
                    // Moving out of an optional leaves it set, so without the reset the next pass
                    // would take Item again with a moved-from payload.
                    pending_.reset();
                    auto end = co_await on_payload(std::move(payload));
                    if (end) co_return std::move(*end);
                    break;
                }
                // Item without a pending datagram means that the flow closed. What is left in the
                // batch goes out first, and the end shares its reason with the idle timeout.
                if (auto flushed = co_await flush(); !flushed) {
                    TLOG_WARN(kRelayLogTarget, "{} final flush err targetHash={}: {}", in_.lane.tag, in_.hash,
                              flushed.error().text);
                    co_return UotSendEnd{UotEndReason::FlushErr, UotError(std::move(flushed.error()))};
                }
                co_return UotSendEnd{UotEndReason::SendIdleOrClosed, std::nullopt};
            }
        }
    }
}

}  // namespace tessel::udp
