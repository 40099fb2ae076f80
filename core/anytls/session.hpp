#pragma once
// One authenticated TLS connection to a node that carries many streams. Three tasks serve it:
// the reader (frames from the node to their streams), the writer (the only writer after the
// opening, shaping the first data frames) and the idle watchdog. The record itself is shared by
// the pool's slot and the session's streams; when the last of them goes the tasks are aborted
// and the connection closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "anytls/padding.hpp"
#include "anytls/protocol.hpp"
#include "anytls/tls.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/task.hpp"

namespace tessel::anytls {

// A data chunk of one PSH frame, or the marker of the node's half-close.
struct InboundItem {
    Bytes data;
    bool close_marker = false;
};
using InboundChannel = runtime::BoundedChannel<InboundItem>;
using WriterQueue = runtime::BoundedChannel<AnyTLSFrame>;

inline constexpr std::size_t kWriterQueueFrames = 256;
inline constexpr std::size_t kInboundItems = 64;

// The time limits of a session; the defaults are the product's, tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds write_limit{6000};
    std::chrono::milliseconds delivery_limit{2000};
    std::chrono::milliseconds idle_check_period{60000};
    std::chrono::milliseconds idle_limit{300000};
    // A stream open followed by no frame from the node for this long retires the session
    // from reuse: a node that went silent must not keep swallowing new streams.
    std::chrono::milliseconds silent_open_limit{5000};
};

// Milliseconds of the monotonic clock; activity times are kept in it, so a jump of the wall
// clock never makes a working session look idle.
std::int64_t monotonic_ms();

// Stream id -> sender of that stream's inbound channel. Held only for single operations.
class StreamMap {
  public:
    // An entry of the same id (after the id counter wrapped) is replaced.
    void insert(std::uint32_t id, InboundChannel::Sender tx);
    std::optional<InboundChannel::Sender> get(std::uint32_t id) const;
    bool erase(std::uint32_t id);
    std::size_t size() const;
    std::size_t clear();

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, InboundChannel::Sender> map_;
};

// What the session's tasks, its streams and the pool share.
struct SessionState {
    explicit SessionState(SessionTimings t);

    StreamMap streams;
    // Set once, never cleared: the session takes no new streams and its tasks wind down.
    std::atomic<bool> closed{false};
    // Set once: the pool no longer hands the session out, its streams go on.
    std::atomic<bool> retired{false};
    std::atomic<std::int64_t> last_frame_ms;  // the node's last complete frame
    std::atomic<std::int64_t> last_open_ms;   // the last stream opened on the session
    std::atomic<std::int64_t> last_write_ms;  // the writer's last completed write
    std::atomic<std::uint64_t> frames_read{0};
    const SessionTimings timings;

    // The oldest stream open that no frame from the node has followed yet (0: none).
    std::mutex probe_mu;
    std::int64_t unanswered_open_ms = 0;
    std::uint64_t unanswered_frames = 0;
};

// Removes one stream; true when there was an entry (the open-stream gauge is lowered then).
bool remove_stream(SessionState& st, std::uint32_t id);
// Sets the closed flag, then ends every stream of the session.
void close_all_streams(SessionState& st);

void note_stream_open(SessionState& st);
// A stream opened at least `silent_open_limit` before `now_ms` with no frame from the node since.
bool gone_silent(SessionState& st, std::int64_t now_ms);

class AnyTLSSession : public std::enable_shared_from_this<AnyTLSSession> {
  public:
    AnyTLSSession(std::shared_ptr<SessionState> st, WriterQueue::Sender writer, std::uint32_t next_stream_id,
                  boost::asio::any_io_executor executor);
    ~AnyTLSSession();
    AnyTLSSession(const AnyTLSSession&) = delete;
    AnyTLSSession& operator=(const AnyTLSSession&) = delete;

    bool is_closed() const { return st_->closed.load(); }
    // Whether the pool may hand the session out. A session found silent after a stream open
    // is retired here, once, with a log line.
    bool is_usable();

    std::uint32_t take_stream_id() { return next_stream_id_.fetch_add(1); }
    const std::shared_ptr<SessionState>& state() const { return st_; }
    const WriterQueue::Sender& writer() const { return writer_; }
    std::chrono::steady_clock::time_point created_at() const { return created_at_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }

  private:
    friend std::shared_ptr<AnyTLSSession> new_anytls_session(
        std::shared_ptr<TlsConn>, std::uint32_t,
        std::vector<std::pair<std::uint32_t, InboundChannel::Sender>>, std::uint32_t, SessionTimings);

    std::shared_ptr<SessionState> st_;
    WriterQueue::Sender writer_;
    std::atomic<std::uint32_t> next_stream_id_;
    boost::asio::any_io_executor executor_;
    std::chrono::steady_clock::time_point created_at_;
    runtime::Task<void> reader_;
    runtime::Task<void> writer_task_;
    runtime::Task<void> idle_;
};

// Turns a connection whose opening (preface, Settings, maybe a first stream) is written into a
// session and starts its tasks. `start_packet_count`: packets the caller already sent beyond
// the preface's (1 after a landing connect, 0 after a warm dial).
std::shared_ptr<AnyTLSSession> new_anytls_session(
    std::shared_ptr<TlsConn> conn, std::uint32_t next_stream_id,
    std::vector<std::pair<std::uint32_t, InboundChannel::Sender>> streams, std::uint32_t start_packet_count,
    SessionTimings timings);

// The session's task bodies.
boost::asio::awaitable<void> session_writer_task(std::shared_ptr<TlsConn> conn, WriterQueue::Receiver rx,
                                                 std::shared_ptr<SessionState> st,
                                                 std::shared_ptr<const PaddingScheme> scheme,
                                                 std::uint32_t start_packet_count);
boost::asio::awaitable<void> session_reader_task(std::shared_ptr<TlsConn> conn,
                                                 std::shared_ptr<SessionState> st, WriterQueue::Sender tx);
boost::asio::awaitable<void> session_idle_watchdog(std::shared_ptr<SessionState> st);

// Writes all of `bytes` within the limit: "anytls session write stalled" (timed out) otherwise.
boost::asio::awaitable<Status> session_write_timed(std::shared_ptr<TlsConn> conn, ByteView bytes,
                                                   std::chrono::milliseconds limit);
// Writes frames that were waiting together (`frame_ends`: where each one ends in `bytes`), each
// within the limit counted from the end of the one before it.
boost::asio::awaitable<Status> session_write_frames(std::shared_ptr<TlsConn> conn, ByteView bytes,
                                                    const std::vector<std::size_t>& frame_ends,
                                                    std::chrono::milliseconds limit);
// Logs the failed write and closes the session's streams.
void fail_session_write(SessionState& st, const IoError& error);

}  // namespace tessel::anytls
