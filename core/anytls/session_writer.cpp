/*
 * Takes frames from the session's queue, encodes them and writes them to the TLS connection under
 * time limits. While the padding scheme applies, frames go out one by one and data frames are cut
 * into shaped pieces; after that, waiting frames are gathered into batches. A batch is written by
 * one coroutine while another watches a deadline that both share. A failed or stalled write closes
 * the streams of the session and ends the writer, since part of a frame may already be on the
 * wire.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "anytls/log_target.hpp"
#include "anytls/session.hpp"
#include "runtime/log.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;

namespace {

// Frames already waiting are sent together, up to this much per write.
constexpr std::size_t kBatchBytes = 256 * 1024;

asio::awaitable<Status> write_all(std::shared_ptr<TlsConn> conn, ByteView bytes) {
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_error_code(ec));
    if (n < bytes.size()) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    co_return Status{};
}

// One frame's time limit, moved on each time the writer has handed a whole frame over.
struct FrameClock {
    std::chrono::steady_clock::time_point deadline;
};

// Needs frame_ends ascending, with the last entry equal to bytes.size(); otherwise end could run
// out while bytes remain. The memory behind bytes must stay alive until the coroutine finishes.
asio::awaitable<Status> write_frames(std::shared_ptr<TlsConn> conn, ByteView bytes,
                                     const std::vector<std::size_t>& frame_ends, FrameClock& clock,
                                     std::chrono::milliseconds limit) {
    std::size_t done = 0;
    auto end = frame_ends.begin();
    while (done < bytes.size()) {
        auto [ec, n] = co_await conn->stream.async_write_some(
            asio::buffer(bytes.data() + done, bytes.size() - done), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(IoError::from_error_code(ec));
        if (n == 0) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        done += n;
        // Only a frame taken whole moves the deadline; progress inside a frame does not. With ends
        // at 100 and 150, a first write of 120 bytes passes the end at 100 and restarts the limit,
        // and the next 30 bytes complete the second frame.
        if (*end <= done) {
            while (end != frame_ends.end() && *end <= done)
                ++end;
            clock.deadline = std::chrono::steady_clock::now() + limit;
        }
    }
    co_return Status{};
}

// Sleeps until the frame being written is past its time limit.
asio::awaitable<void> frame_watchdog(const FrameClock& clock) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The deadline may move while the timer sleeps, so it is read again after each wake-up. With a
    // limit of 6 s and a first frame done at 2 s, the timer fires at 6 s, finds the deadline at 8
    // s and sleeps on.
    while (std::chrono::steady_clock::now() < clock.deadline) {
        timer.expires_at(clock.deadline);
        // Losing the race is the common case: end without an exception.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
    }
}

}  // namespace

// Frames that were waiting together are written with as few TLS writes as their bytes allow,
// yet each of them has the time limit of a write of its own: the limit runs from the moment the
// frame before it was taken whole.
asio::awaitable<Status> session_write_frames(std::shared_ptr<TlsConn> conn, ByteView bytes,
                                             const std::vector<std::size_t>& frame_ends,
                                             std::chrono::milliseconds limit) {
    // Lives in this coroutine's frame and is used by both racers through a reference. Nothing
    // guards it, so the two must not run in parallel.
    FrameClock clock{std::chrono::steady_clock::now() + limit};
    auto writing = write_frames(std::move(conn), bytes, frame_ends, clock, limit);
    auto watching = frame_watchdog(clock);
    auto r = co_await runtime::either(std::move(writing), std::move(watching));
    // Index 1 means the watchdog finished first; index 0 carries the write's own status, which may
    // itself be an error.
    if (r.index() == 1) co_return fail(ErrorKind::TimedOut, "anytls session write stalled");
    co_return std::get<0>(std::move(r));
}

asio::awaitable<Status> session_write_timed(std::shared_ptr<TlsConn> conn, ByteView bytes,
                                            std::chrono::milliseconds limit) {
    // One limit covers the whole buffer here, however many partial writes it takes.
    auto op = write_all(std::move(conn), bytes);
    auto limited = runtime::with_timeout(std::move(op), limit);
    auto done = co_await std::move(limited);
    if (!done) co_return fail(ErrorKind::TimedOut, "anytls session write stalled");
    co_return std::move(*done);
}

void fail_session_write(SessionState& st, const IoError& error) {
    TLOG_WARN(kLog, "session write stalled or failed; closing error={}", error.text);
    // This also sets the closed flag, so later writes on the streams are refused and the reader
    // stops at its next check.
    close_all_streams(st);
}

asio::awaitable<void> session_writer_task(std::shared_ptr<TlsConn> conn, WriterQueue::Receiver rx,
                                          std::shared_ptr<SessionState> st,
                                          std::shared_ptr<const PaddingScheme> scheme,
                                          std::uint32_t start_packet_count) {
    std::uint32_t packet = start_packet_count;
    // A caller that has already sent as many packets as the scheme covers gets no shaping at all.
    bool shaping = packet < scheme->stop;
    const auto limit = st->timings.write_limit;
    std::vector<std::size_t> frame_ends;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        // The flag may have been set during the wait; the frame just received is then dropped.
        if (st->closed.load()) co_return;
        Bytes encoded = encode_frame(*next);
        if (shaping) {
            // Counted before the test, so the packet numbered stop is already sent unshaped. With
            // a start of 1 and a stop of 8, the next six frames are packets 2 to 7 and the seventh
            // goes to the streaming branch.
            ++packet;
            if (packet >= scheme->stop) shaping = false;
        }
        Status written;
        if (shaping && next->command == cmd::kPsh) {
            // Each piece is a write of its own with its own limit, and the first failure ends the
            // frame.
            const auto writes = shape_frame(encoded, packet_sizes(*scheme, packet));
            for (const auto& piece : writes) {
                written = co_await session_write_timed(conn, piece, limit);
                if (!written) break;
            }
        } else if (shaping) {
            // Control frames are not shaped, yet they use up a packet number like data frames.
            written = co_await session_write_timed(conn, encoded, limit);
        } else {
            // Streaming: what already waits goes out with this frame.
            frame_ends.assign(1, encoded.size());
            // The size is tested before a frame is added, so a batch can exceed kBatchBytes by
            // part of its last frame. The loop does not wait: an empty queue ends the batch.
            while (encoded.size() < kBatchBytes && !st->closed.load()) {
                auto more = rx.try_recv();
                if (!more) break;
                append_frame(*more, encoded);
                frame_ends.push_back(encoded.size());
            }
            written = co_await session_write_frames(conn, encoded, frame_ends, limit);
        }
        if (!written) {
            fail_session_write(*st, written.error());
            co_return;
        }
        // Reached only after a successful write, so a stalled connection does not look active to
        // the idle watchdog.
        st->last_write_ms.store(monotonic_ms());
    }
}

}  // namespace tessel::anytls
