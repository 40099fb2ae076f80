/*
 * Reads the node's frames in order and routes them by stream id, while a second coroutine checks
 * the session for idleness. Data chunks and half-close markers go into the bounded channel of
 * their stream; a full channel holds up reading for the other streams too, but only until the
 * delivery limit, when the slow stream is removed. The two coroutines meet only in SessionState,
 * where the reader stores the time of the last frame and the watchdog compares it with the idle
 * limit.
 */
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "anytls/frame_reader.hpp"
#include "anytls/log_target.hpp"
#include "anytls/session.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;

namespace {

// Invalid sequences become U+FFFD, as alert texts are logged.
std::string utf8_lossy(ByteView in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t c = in[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0)
            len = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            len = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            len = 4, min = 0x10000;
        // The length test comes before the loop, so a sequence cut off at the end of the input is
        // refused without reading past it. A stray continuation byte or a lead byte from 0xF8 up
        // leaves len at 0 and fails here as well.
        bool ok = len != 0 && i + len <= in.size();
        // The lead byte holds 7 - len payload bits and each continuation byte adds six: E2 82 AC
        // gives 2, then 130, then 8364, which is U+20AC.
        std::uint32_t cp = len ? (c & (0x7F >> len)) : 0;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((in[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (in[i + k] & 0x3F);
        }
        // A sequence of the right form can still be invalid: C0 80 decodes to 0, below the
        // two-byte minimum of 0x80. Surrogates and values above 0x10FFFF are refused too.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(reinterpret_cast<const char*>(in.data() + i), len);
            i += len;
        } else {
            // E2 82 41 gives one mark, skips 82 and goes on with 41. With len 0 nothing is
            // skipped, so stray continuation bytes get a mark each.
            out.append("\xEF\xBF\xBD");
            ++i;
            // Skip the continuation bytes of a broken sequence so one fault gives one mark.
            while (i < in.size() && (in[i] & 0xC0) == 0x80 && len > 1) {
                ++i;
                --len;
            }
        }
    }
    return out;
}

// Hands one item to a stream; a stream that leaves its channel full past the limit is removed.
asio::awaitable<void> deliver(SessionState& st, std::uint32_t id, InboundItem item, bool is_data) {
    // This is a sender of our own, so the map is not locked during the wait below. An item for an
    // id without an entry is dropped.
    auto sender = st.streams.get(id);
    if (!sender) co_return;
    switch (sender->try_send(std::move(item))) {
        case InboundChannel::TrySend::Sent:
            co_return;
        case InboundChannel::TrySend::Closed:
            remove_stream(st, id);
            co_return;
        case InboundChannel::TrySend::Full:
            break;
    }
    // The same item is sent a second time, so try_send must leave its argument intact when it
    // reports Full.
    auto send = sender->send(std::move(item));
    auto limited = runtime::with_timeout(std::move(send), st.timings.delivery_limit);
    auto outcome = co_await std::move(limited);
    // An empty outcome means the limit passed; a false inside it means the channel closed during
    // the wait. If the entry went meanwhile, remove_stream returns false and nothing is logged.
    if (!outcome) {
        if (remove_stream(st, id) && is_data)
            TLOG_WARN(kLog, "stream delivery timed out; closing slow stream stream_id={} timeout_ms={}", id,
                      st.timings.delivery_limit.count());
    } else if (!*outcome) {
        remove_stream(st, id);
    }
}

}  // namespace

asio::awaitable<void> session_reader_task(std::shared_ptr<TlsConn> conn, std::shared_ptr<SessionState> st,
                                          WriterQueue::Sender tx) {
    FrameReader<TlsStream> reader(conn->stream);
    AnyTLSFrame frame;
    while (!st->closed.load()) {
        if (!co_await reader.next(frame)) break;
        // Stored before the command is looked at, so even a frame with an unknown command counts
        // as a sign of life.
        st->last_frame_ms.store(monotonic_ms());
        st->frames_read.fetch_add(1);
        switch (frame.command) {
            case cmd::kPsh:
                // An empty data frame carries nothing; it must not read as the end of the stream.
                if (frame.payload.empty()) break;
                {
                    InboundItem chunk{std::move(frame.payload), false};
                    co_await deliver(*st, frame.stream_id, std::move(chunk), true);
                }
                break;
            case cmd::kHalfClose: {
                InboundItem marker{{}, true};
                co_await deliver(*st, frame.stream_id, std::move(marker), false);
                break;
            }
            case cmd::kFin:
                remove_stream(*st, frame.stream_id);
                break;
            case cmd::kAlert:
                TLOG_WARN(kLog, "server alert: {}", utf8_lossy(frame.payload));
                break;
            case 6:
            case 10:
                TLOG_TRACE(kLog, "server padding/settings frame accepted cmd={} bytes={}", frame.command,
                           frame.payload.size());
                break;
            case cmd::kHeartRequest: {
                AnyTLSFrame reply{.payload = {}, .stream_id = frame.stream_id, .command = cmd::kHeartReply};
                // The result is ignored on purpose: with a full writer queue the reply is lost,
                // whereas waiting for room would stop delivery to the session's streams.
                tx.try_send(std::move(reply));
                break;
            }
            default:
                break;
        }
    }
    // Both ways out of the loop, a failed read and the closed flag, come here, so readers waiting
    // on their channels are released.
    close_all_streams(*st);
}

asio::awaitable<void> session_idle_watchdog(std::shared_ptr<SessionState> st) {
    const auto period = st->timings.idle_check_period;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks keep to a fixed grid. With a period of 60 s and a wake-up at 200 s instead of 60 s,
    // next moves on to 240 s. The period must be above zero, or the catch-up loop below would not
    // end.
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // Missed ticks are skipped, not caught up.
        const auto now = std::chrono::steady_clock::now();
        while (next <= now)
            next += period;
        if (st->closed.load()) co_return;
        // The node's frames, stream opens and the client's own writes all count as activity.
        const std::int64_t last =
            std::max({st->last_frame_ms.load(), st->last_open_ms.load(), st->last_write_ms.load()});
        const std::int64_t idle_ms = std::max<std::int64_t>(0, monotonic_ms() - last);
        if (idle_ms >= st->timings.idle_limit.count()) {
            TLOG_WARN(kLog, "session idle timeout; closing idle_secs={}", idle_ms / 1000);
            st->closed.store(true);
        }
    }
}

}  // namespace tessel::anytls
