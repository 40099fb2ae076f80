/*
 * Gives callers the two byte directions of one stream on a shared session. Reads take chunks from
 * the stream's own inbound channel, which the session's reader fills; writes put frames into the
 * queue shared with the session's other streams, so a successful write means queued, not sent.
 * Opening a stream registers its channel before the node can answer, and dropping it queues a FIN
 * and removes the entry. Each stream holds a reference to its session and so keeps it alive.
 */
#include "anytls/stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "anytls/gauges.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;

namespace {

IoError broken_pipe(const char* text) {
    return IoError{ErrorKind::BrokenPipe, text};
}

// Waits for room in a full writer queue to queue a dropped stream's FIN; failure is ignored.
asio::awaitable<void> anytls_stream_close_frame(WriterQueue::Sender tx, AnyTLSFrame fin) {
    co_await tx.send(std::move(fin));
}

}  // namespace

// Reading and writing may go on side by side: the leftover fields and read_ended belong to the
// read side alone, and write_closed, which both sides set, is atomic. Two reads at once would
// corrupt the leftover.
struct AnyTLSStream::State {
    State(std::uint32_t i, InboundChannel::Receiver r, WriterQueue::Sender t,
          std::shared_ptr<AnyTLSSession> s)
        : id(i), rx(std::move(r)), tx(std::move(t)), session(std::move(s)) {}

    std::uint32_t id;
    InboundChannel::Receiver rx;
    WriterQueue::Sender tx;
    std::shared_ptr<AnyTLSSession> session;
    // The unread rest of the last chunk.
    Bytes leftover;
    // Offset of the first unread byte in leftover; unread bytes exist only while it is below
    // leftover's size.
    std::size_t leftover_at = 0;
    bool read_ended = false;
    // Set by the write side and by a read that found the stream removed.
    std::atomic<bool> write_closed{false};
};

AnyTLSStream::AnyTLSStream(std::uint32_t id, InboundChannel::Receiver rx, WriterQueue::Sender tx,
                           std::shared_ptr<AnyTLSSession> session)
    : st_(std::make_unique<State>(id, std::move(rx), std::move(tx), std::move(session))) {}

// The source is left with a null st_. It may then only be destroyed or assigned to, since the
// other methods use st_ without a check.
AnyTLSStream::AnyTLSStream(AnyTLSStream&&) noexcept = default;

AnyTLSStream& AnyTLSStream::operator=(AnyTLSStream&& o) noexcept {
    if (this != &o) {
        // The old stream moves into a local whose destructor queues its FIN and removes its entry.
        // Assigning st_ directly would free the state without telling the node.
        AnyTLSStream dropped(std::move(*this));
        st_ = std::move(o.st_);
    }
    return *this;
}

AnyTLSStream::~AnyTLSStream() {
    if (!st_) return;
    AnyTLSFrame fin{.payload = {}, .stream_id = st_->id, .command = cmd::kFin};
    // A destructor cannot wait, so with a full queue the FIN is handed to a detached coroutine.
    // With a closed queue there is nobody left to tell. The FIN is sent even after a shutdown,
    // which ended only the write direction.
    if (st_->tx.try_send(std::move(fin)) == WriterQueue::TrySend::Full) {
        asio::co_spawn(st_->session->executor(), anytls_stream_close_frame(st_->tx, std::move(fin)),
                       asio::detached);
    }
    // The entry goes now rather than at the node's next frame for this id: a node that answers
    // FIN with nothing would otherwise leave one entry per finished stream for the session's life.
    remove_stream(*st_->session->state(), st_->id);
}

std::uint32_t AnyTLSStream::id() const {
    return st_->id;
}

const std::shared_ptr<AnyTLSSession>& AnyTLSStream::session() const {
    return st_->session;
}

// Returns 0 at the end of the stream, and also for an empty buffer. A chunk larger than the buffer
// is served over several calls: 1000 bytes read through a 400-byte buffer give 400, 400 and 200,
// with leftover_at at 400, then 800, then reset. The next chunk is not awaited while leftover has
// bytes.
asio::awaitable<std::size_t> AnyTLSStream::read_some(std::span<std::uint8_t> buffer) {
    State* s = st_.get();
    if (buffer.empty()) co_return 0;
    const auto take = [&](const Bytes& chunk, std::size_t at) {
        const std::size_t n = std::min(chunk.size() - at, buffer.size());
        std::memcpy(buffer.data(), chunk.data() + at, n);
        return n;
    };
    if (s->leftover_at < s->leftover.size()) {
        const std::size_t n = take(s->leftover, s->leftover_at);
        s->leftover_at += n;
        if (s->leftover_at == s->leftover.size()) {
            s->leftover.clear();
            s->leftover_at = 0;
        }
        co_return n;
    }
    if (s->read_ended) co_return 0;
    for (;;) {
        auto item = co_await s->rx.recv();
        // The channel ended without a marker, so the whole stream is gone and writes must fail
        // too. The marker below ends only the read direction, and writes go on.
        if (!item) {
            s->read_ended = true;
            s->write_closed.store(true);
            co_return 0;
        }
        if (item->close_marker) {
            s->read_ended = true;
            co_return 0;
        }
        // Returning 0 for an empty chunk would look like the end of the stream.
        if (item->data.empty()) continue;
        const std::size_t n = take(item->data, 0);
        if (n < item->data.size()) {
            s->leftover = std::move(item->data);
            s->leftover_at = n;
        }
        co_return n;
    }
}

// May accept less than was given, at most one frame's payload, and returns the number taken. The
// bytes are copied into the frame, so the caller's buffer is free again once the call completes.
asio::awaitable<Result<std::size_t>> AnyTLSStream::write_some(ByteView data) {
    State* s = st_.get();
    if (s->write_closed.load()) co_return fail(broken_pipe("stream closed"));
    if (s->session->is_closed()) co_return fail(broken_pipe("session closed"));
    const std::size_t n = std::min(data.size(), kMaxFramePayload);
    AnyTLSFrame frame{.payload = Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)),
                      .stream_id = s->id,
                      .command = cmd::kPsh};
    switch (s->tx.try_send(std::move(frame))) {
        case WriterQueue::TrySend::Sent:
            co_return n;
        case WriterQueue::TrySend::Closed:
            co_return fail(broken_pipe("session closed"));
        case WriterQueue::TrySend::Full:
            break;
    }
    // Waiting for room here is what slows a fast sender down to the speed of the connection.
    const bool queued = co_await s->tx.send(std::move(frame));
    if (!queued) co_return fail(broken_pipe("session closed"));
    co_return n;
}

// On an error, earlier parts may already be queued, and the caller is not told how many.
asio::awaitable<Status> AnyTLSStream::write_all(ByteView data) {
    while (!data.empty()) {
        auto n = co_await write_some(data);
        if (!n) co_return fail(std::move(n.error()));
        data = data.subspan(*n);
    }
    co_return Status{};
}

// Ends the write direction only; read_some goes on. A repeated call succeeds without queuing a
// second marker.
asio::awaitable<Status> AnyTLSStream::shutdown() {
    State* s = st_.get();
    if (s->write_closed.load()) co_return Status{};
    AnyTLSFrame frame{.payload = {}, .stream_id = s->id, .command = cmd::kHalfClose};
    using TrySend = WriterQueue::TrySend;
    TrySend tried = s->session->is_closed() ? TrySend::Closed : s->tx.try_send(std::move(frame));
    if (tried == TrySend::Full)
        tried = (co_await s->tx.send(std::move(frame))) ? TrySend::Sent : TrySend::Closed;
    // Set even when the queue turned out closed, so the failure is reported once and a further
    // call returns success.
    s->write_closed.store(true);
    if (tried == TrySend::Closed) co_return fail(broken_pipe("session closed"));
    co_return Status{};
}

// The awaitable starts only when it is awaited, so the stream and the buffer must stay valid until
// it completes. The same holds for the two functions below.
asio::awaitable<std::size_t> anytls_stream_poll_read(AnyTLSStream& stream, std::span<std::uint8_t> buffer) {
    return stream.read_some(buffer);
}
asio::awaitable<Result<std::size_t>> anytls_stream_poll_write(AnyTLSStream& stream, ByteView data) {
    return stream.write_some(data);
}
asio::awaitable<Status> anytls_stream_shutdown(AnyTLSStream& stream) {
    return stream.shutdown();
}

std::pair<std::shared_ptr<AnyTLSSession>, AnyTLSStream> new_session_with_stream(std::shared_ptr<TlsConn> conn,
                                                                                std::uint32_t first_stream_id,
                                                                                SessionTimings timings) {
    auto [tx, rx] = InboundChannel::make(kInboundItems);
    std::vector<std::pair<std::uint32_t, InboundChannel::Sender>> streams;
    // The sender goes in with the call that starts the reader. Added later, it could miss the
    // node's first frames, which deliver drops when there is no entry.
    streams.emplace_back(first_stream_id, std::move(tx));
    // The 1 is the packet sent beyond the preface, so the writer counts its first frame as packet
    // 2.
    auto session = new_anytls_session(std::move(conn), first_stream_id + 1, std::move(streams), 1, timings);
    note_stream_open(*session->state());
    AnyTLSStream stream(first_stream_id, std::move(rx), session->writer(), session);
    return {std::move(session), std::move(stream)};
}

asio::awaitable<Result<AnyTLSStream>> open_stream(std::shared_ptr<AnyTLSSession> session) {
    if (session->is_closed()) co_return fail(broken_pipe("session closed"));
    const std::uint32_t id = session->take_stream_id();
    auto channel = InboundChannel::make(kInboundItems);
    auto& st = *session->state();
    // Registered before the SYN is queued, because the node may answer as soon as the SYN is out.
    st.streams.insert(id, std::move(channel.first));
    // An open abandoned while it waits for room in the queue takes its entry with it.
    struct EntryGuard {
        SessionState& st;
        std::uint32_t id;
        bool armed = true;
        ~EntryGuard() {
            // Uses erase, not remove_stream, since the open-stream gauge is raised only after the
            // SYN is queued and must not be lowered here.
            if (armed) st.streams.erase(id);
        }
    } guard{st, id};
    WriterQueue::Sender writer = session->writer();
    AnyTLSFrame syn{.payload = {}, .stream_id = id, .command = cmd::kSyn};
    const bool queued = co_await writer.send(std::move(syn));
    if (!queued) co_return fail(broken_pipe("write channel closed"));
    // From here the entry is the stream's to remove, through its destructor.
    guard.armed = false;
    ANYTLS_STREAMS.fetch_add(1);
    // Noted only now, so time spent waiting for room in the queue does not count as silence of the
    // node.
    note_stream_open(st);
    co_return AnyTLSStream(id, std::move(channel.second), std::move(writer), std::move(session));
}

}  // namespace tessel::anytls
