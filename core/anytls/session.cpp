/*
 * Builds a session around a connected TLS stream, keeps its table of open streams, and judges
 * whether it may still take new ones. The shared SessionState is held by the session and by its
 * reader, writer and watchdog tasks; the session owns the tasks and aborts them when it is
 * destroyed. note_stream_open marks when the peer began to owe an answer, gone_silent measures
 * from that mark, and is_usable turns silence into lasting retirement. Streams should leave
 * through remove_stream or close_all_streams, which keep the process-wide stream gauge in step
 * with the table.
 */
#include "anytls/session.hpp"

#include <boost/asio/strand.hpp>

#include "anytls/gauges.hpp"
#include "anytls/log_target.hpp"
#include "runtime/log.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;

std::atomic<std::int64_t> ANYTLS_SESSIONS{0};
std::atomic<std::int64_t> ANYTLS_STREAMS{0};

namespace {

// Sessions get a strand of their own on the runtime, not on whatever strand the dial ran on.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    // Only a strand over any_io_executor is recognised, the type that make_strand yields below;
    // any other executor comes back unchanged.
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return ex;
}

}  // namespace

std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StreamMap::insert(std::uint32_t id, InboundChannel::Sender tx) {
    // Declared before the lock so that it is destroyed after the unlock. A sender dropped from the
    // table can wake its reader, which must not happen while the mutex is held.
    InboundChannel::Sender replaced;
    std::lock_guard lock(mu_);
    auto& slot = map_[id];
    replaced = std::exchange(slot, std::move(tx));
}

std::optional<InboundChannel::Sender> StreamMap::get(std::uint32_t id) const {
    std::lock_guard lock(mu_);
    const auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    // Hands out a copy, so the caller can go on sending without the lock even if the entry is
    // erased meanwhile.
    return it->second;
}

// Of several callers racing on one id, one gets true; remove_stream relies on this to count the
// stream down once. The sender again dies after the unlock.
bool StreamMap::erase(std::uint32_t id) {
    InboundChannel::Sender dropped;
    std::lock_guard lock(mu_);
    const auto it = map_.find(id);
    if (it == map_.end()) return false;
    dropped = std::move(it->second);
    map_.erase(it);
    return true;
}

std::size_t StreamMap::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

std::size_t StreamMap::clear() {
    std::unordered_map<std::uint32_t, InboundChannel::Sender> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(map_);
    }
    // The senders go outside the lock: dropping the last one wakes the stream's reader.
    return dropped.size();
}

SessionState::SessionState(SessionTimings t)
    : last_frame_ms(monotonic_ms()),
      last_open_ms(last_frame_ms.load()),
      last_write_ms(last_frame_ms.load()),
      timings(t) {}

bool remove_stream(SessionState& st, std::uint32_t id) {
    if (!st.streams.erase(id)) return false;
    ANYTLS_STREAMS.fetch_sub(1);
    return true;
}

void close_all_streams(SessionState& st) {
    // Set before the table is emptied, so is_usable already refuses the session while its streams
    // are going. A repeated call finds no entries and leaves the gauge alone.
    st.closed.store(true);
    const std::size_t n = st.streams.clear();
    if (n) ANYTLS_STREAMS.fetch_sub(static_cast<std::int64_t>(n));
}

void note_stream_open(SessionState& st) {
    const std::int64_t now = monotonic_ms();
    st.last_open_ms.store(now);
    std::lock_guard lock(st.probe_mu);
    const std::uint64_t frames = st.frames_read.load();
    // The mark moves only if there is none yet or a frame has arrived since. Opens at 1000 and
    // 1500 with no frame between keep 1000; after a frame, an open at 2000 restarts it there. If
    // each open moved the mark, steady dialing would hide a dead connection.
    if (st.unanswered_open_ms == 0 || st.unanswered_frames != frames) {
        st.unanswered_open_ms = now;
        st.unanswered_frames = frames;
    }
}

// With a limit of 3000 ms and a mark at 1000, this turns true at 4000, provided no frame was read
// since the mark. A mark of 0 means no open was noted, so an idle session does not count as
// silent.
bool gone_silent(SessionState& st, std::int64_t now_ms) {
    std::lock_guard lock(st.probe_mu);
    return st.unanswered_open_ms != 0 && st.unanswered_frames == st.frames_read.load() &&
           now_ms - st.unanswered_open_ms >= st.timings.silent_open_limit.count();
}

AnyTLSSession::AnyTLSSession(std::shared_ptr<SessionState> st, WriterQueue::Sender writer,
                             std::uint32_t next_stream_id, asio::any_io_executor executor)
    : st_(std::move(st)),
      writer_(std::move(writer)),
      next_stream_id_(next_stream_id),
      executor_(std::move(executor)),
      created_at_(std::chrono::steady_clock::now()) {}

bool AnyTLSSession::is_usable() {
    if (st_->closed.load() || st_->retired.load()) return false;
    const std::int64_t now = monotonic_ms();
    if (!gone_silent(*st_, now)) return true;
    // The exchange lets one caller through, so the warning appears once per session however many
    // threads notice the silence. Retirement is not undone here, even if frames arrive later.
    if (!st_->retired.exchange(true)) {
        std::int64_t since;
        {
            std::lock_guard lock(st_->probe_mu);
            since = st_->unanswered_open_ms;
        }
        TLOG_WARN(kLog, "session silent after stream open; retiring silent_ms={} active_streams={}",
                  now - since, st_->streams.size());
    }
    return false;
}

AnyTLSSession::~AnyTLSSession() {
    const auto age = std::chrono::steady_clock::now() - created_at_;
    const auto age_ms =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    // Logged before the streams are closed, as the count would be 0 afterwards.
    TLOG_DEBUG(kLog, "AnyTLSSession dropping age_ms={} active_streams={}", age_ms, st_->streams.size());
    close_all_streams(*st_);
    ANYTLS_SESSIONS.fetch_sub(1);
    reader_.abort();
    writer_task_.abort();
    idle_.abort();
}

std::shared_ptr<AnyTLSSession> new_anytls_session(
    std::shared_ptr<TlsConn> conn, std::uint32_t next_stream_id,
    std::vector<std::pair<std::uint32_t, InboundChannel::Sender>> streams, std::uint32_t start_packet_count,
    SessionTimings timings) {
    auto [tx, rx] = WriterQueue::make(kWriterQueueFrames);
    // The constructor does not raise this gauge but the destructor lowers it, so sessions have to
    // be created through this function.
    ANYTLS_SESSIONS.fetch_add(1);
    auto st = std::make_shared<SessionState>(timings);
    // The ids in the list must be distinct: the gauge rises by the length of the list but falls by
    // table entries.
    ANYTLS_STREAMS.fetch_add(static_cast<std::int64_t>(streams.size()));
    for (auto& [id, sender] : streams)
        st->streams.insert(id, std::move(sender));

    static const PaddingScheme kScheme = [] {
        auto parsed = parse_padding_scheme(DEFAULT_PADDING_SCHEME);
        if (!parsed) throw std::logic_error("default scheme parse");
        return std::move(*parsed);
    }();
    auto scheme = std::make_shared<const PaddingScheme>(kScheme);

    // Reader and writer share the connection, so they run on one strand.
    auto io = base_executor(conn->stream.get_executor());
    // The inner executor is used, so sessions dialed from one strand do not wait for each other.
    asio::any_io_executor strand = asio::make_strand(io);
    auto session = std::make_shared<AnyTLSSession>(st, tx, next_stream_id, io);
    WriterQueue::Sender reader_tx = tx;
    // The tasks get the connection and the state, not the session itself. Otherwise they would
    // keep the session alive, and its destructor, which aborts them, could not run while they do.
    session->reader_ = runtime::spawn_task(strand, session_reader_task(conn, st, std::move(reader_tx)));
    session->writer_task_ = runtime::spawn_task(
        strand, session_writer_task(conn, std::move(rx), st, std::move(scheme), start_packet_count));
    // The watchdog runs outside the strand because it is given only the shared state, not the
    // connection.
    session->idle_ = runtime::spawn_task(io, session_idle_watchdog(st));
    return session;
}

}  // namespace tessel::anytls
