#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "anytls/session.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;

namespace {

constexpr const char* kLog = "anytls";
// Frames already waiting are sent together, up to this much per write.
constexpr std::size_t kBatchBytes = 256 * 1024;

asio::awaitable<Status> write_all(std::shared_ptr<TlsConn> conn, ByteView bytes) {
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_error_code(ec));
    if (n < bytes.size()) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> session_write_timed(std::shared_ptr<TlsConn> conn, ByteView bytes,
                                            std::chrono::milliseconds limit) {
    auto op = write_all(std::move(conn), bytes);
    auto limited = runtime::with_timeout(std::move(op), limit);
    auto done = co_await std::move(limited);
    if (!done) co_return fail(ErrorKind::TimedOut, "anytls session write stalled");
    co_return std::move(*done);
}

void fail_session_write(SessionState& st, const IoError& error) {
    TLOG_WARN(kLog, "session write stalled or failed; closing error={}", error.text);
    close_all_streams(st);
}

asio::awaitable<void> session_writer_task(std::shared_ptr<TlsConn> conn, WriterQueue::Receiver rx,
                                          std::shared_ptr<SessionState> st,
                                          std::shared_ptr<const PaddingScheme> scheme,
                                          std::uint32_t start_packet_count) {
    std::uint32_t packet = start_packet_count;
    bool shaping = packet < scheme->stop;
    const auto limit = st->timings.write_limit;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        if (st->closed.load()) co_return;
        Bytes encoded = encode_frame(*next);
        if (shaping) {
            ++packet;
            if (packet >= scheme->stop) shaping = false;
        }
        Status written;
        if (shaping && next->command == cmd::kPsh) {
            const auto writes = shape_frame(encoded, packet_sizes(*scheme, packet));
            for (const auto& piece : writes) {
                written = co_await session_write_timed(conn, piece, limit);
                if (!written) break;
            }
        } else {
            if (!shaping) {
                // Streaming: what already waits goes out in the same write.
                while (encoded.size() < kBatchBytes && !st->closed.load()) {
                    auto more = rx.try_recv();
                    if (!more) break;
                    append_frame(*more, encoded);
                }
            }
            written = co_await session_write_timed(conn, encoded, limit);
        }
        if (!written) {
            fail_session_write(*st, written.error());
            co_return;
        }
        st->last_write_ms.store(monotonic_ms());
    }
}

}  // namespace tessel::anytls
