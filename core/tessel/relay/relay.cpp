#include "tessel/relay/relay.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/socket_splice.hpp"
#include "runtime/log.hpp"
#include "tessel/base/log_targets.hpp"

namespace tessel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Free relay buffers and empty pipes, per worker thread: a direction takes one only while bytes
// are moving and gives it back before it waits for more, so an idle relay holds neither. A
// worker keeps a few for the next burst and frees the rest.
template <class T, std::size_t Keep>
class WorkerShelf {
  public:
    static std::optional<T> take() {
        auto& s = shelf();
        if (s.empty()) return std::nullopt;
        std::optional<T> t(std::move(s.back()));
        s.pop_back();
        return t;
    }
    static void give(T t) {
        auto& s = shelf();
        if (s.size() < Keep) s.push_back(std::move(t));
    }

  private:
    static std::vector<T>& shelf() {
        thread_local std::vector<T> s;
        return s;
    }
};

using BufferShelf = WorkerShelf<std::unique_ptr<std::uint8_t[]>, 8>;
using PipeShelf = WorkerShelf<platform::SplicePipe, 8>;

// One relay buffer, back on the shelf of whichever worker drops it. Lives in the frame of the
// coroutine that reads into it, so a cancelled read gives it back only once the read is over.
class RelayBuffer {
  public:
    RelayBuffer() {
        if (auto b = BufferShelf::take())
            buf_ = std::move(*b);
        else
            buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBuffer);
    }
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;
    ~RelayBuffer() { BufferShelf::give(std::move(buf_)); }
    std::uint8_t* data() { return buf_.get(); }

  private:
    std::unique_ptr<std::uint8_t[]> buf_;
};

template <class Remote>
struct Relay {
    Relay(tcp::socket c, Remote r, RelayOptions& o, std::shared_ptr<const runtime::AsyncSemaphore> p)
        : client(std::move(c)),
          remote(std::move(r)),
          counters(o.counters),
          limits(o.limits),
          framer(o.framer ? std::make_unique<HttpRequestFramer>(std::move(*o.framer)) : nullptr),
          on_idle_close(std::move(o.on_idle_close)),
          on_first_byte(std::move(o.on_first_byte)),
          tx_after_write(o.tx_after_write),
          client_answered(o.client_answered),
          pool(std::move(p)),
          hold(std::move(o.hold)) {}

    tcp::socket client;
    Remote remote;
    ProxyCounters& counters;
    RelayLimits limits;
    // Apart, so that a relay without one (every tunnel) does not carry its room.
    std::unique_ptr<HttpRequestFramer> framer;
    std::function<void(const PressureLevel&, std::chrono::milliseconds)> on_idle_close;
    std::function<void(std::chrono::milliseconds)> on_first_byte;
    const bool tx_after_write;
    const bool client_answered;
    // Only read for its free permits; null on the Direct path, which has a fixed idle limit.
    std::shared_ptr<const runtime::AsyncSemaphore> pool;
    RelayHold hold;

    // The watchdog sleeps on this timer, made on the watchdog's executor before the directions
    // start; a direction that ends cancels it to be seen at once.
    std::optional<asio::steady_timer> wake;
    asio::cancellation_signal up_signal;
    asio::cancellation_signal down_signal;

    const Clock::time_point started = Clock::now();
    Clock::time_point last_activity = started;
    // Since when a chunk (or shutdown) has been going out, per direction.
    std::optional<Clock::time_point> up_writing;
    std::optional<Clock::time_point> down_writing;
    bool first_byte_seen = false;
    bool failed = false;
    bool up_ended = false;
    bool down_ended = false;
    // The client's next request is for another target: the remote is ending, the client is not.
    bool switching = false;
    bool client_shut = false;
};

// Ends what is left of a relay however its parent coroutine leaves (return, cancellation).
template <class Remote>
struct RelayGuard {
    std::shared_ptr<Relay<Remote>> st;
    ~RelayGuard() {
        if (!st->up_ended) st->up_signal.emit(asio::cancellation_type::terminal);
        if (!st->down_ended) st->down_signal.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        if (!(st->up_ended && st->down_ended)) {
            st->client.close(ignored);
            if constexpr (std::is_same_v<Remote, tcp::socket>) st->remote.close(ignored);
        }
        st->counters.relay_ended();
        RelayHold released = std::move(st->hold);
    }
};

IoError io_error(const boost::system::error_code& ec) {
    return IoError::from_error_code(ec);
}

// Chunks a direction may move without suspending before it lets the other direction of its
// strand run.
constexpr int kInlineChunks = 8;

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

boost::system::error_code last_error() {
    return {errno, boost::system::system_category()};
}

// Socket I/O that tries the call at once and waits for readiness only when the socket cannot
// take it: a completion that goes through the scheduler wakes another worker and moves the
// relay between threads, which costs more than the copy itself. The calls never block by their
// own flags; the descriptors are non-blocking as well, for the pipes.
//
// A read takes a shelf buffer for the attempt and, when the socket has nothing, gives it back
// before it waits: `buf` is kept across chunks while bytes keep coming.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some_now(
    tcp::socket& s, std::optional<RelayBuffer>& buf) {
    for (;;) {
        if (!buf) buf.emplace();
        const ssize_t got = ::recv(s.native_handle(), buf->data(), kRelayBuffer, MSG_DONTWAIT);
        if (got > 0) co_return std::tuple{boost::system::error_code{}, static_cast<std::size_t>(got)};
        if (got == 0) co_return std::tuple{boost::system::error_code(asio::error::eof), std::size_t{0}};
        const boost::system::error_code ec = last_error();
        if (ec == asio::error::interrupted) continue;
        if (!would_block(ec)) co_return std::tuple{ec, std::size_t{0}};
        buf.reset();
        auto [wec] = co_await s.async_wait(tcp::socket::wait_read, kAwait);
        if (wec) co_return std::tuple{wec, std::size_t{0}};
    }
}

// What a write refreshes each time it moves bytes: a peer that reads slowly keeps the relay
// alive, and a write is stuck only while nothing moves.
struct WriteProgress {
    Clock::time_point& activity;
    std::optional<Clock::time_point>& writing;
    // `more`: the write goes on, now stuck only from here.
    void moved(bool more) {
        activity = Clock::now();
        if (more) writing = activity;
    }
};

asio::awaitable<boost::system::error_code> write_all_now(tcp::socket& s, asio::const_buffer from,
                                                         WriteProgress progress) {
    while (from.size() > 0) {
        const ssize_t sent = ::send(s.native_handle(), from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        const boost::system::error_code ec = sent < 0 ? last_error() : boost::system::error_code{};
        if (ec == asio::error::interrupted) continue;
        if (would_block(ec)) {
            auto [wec] = co_await s.async_wait(tcp::socket::wait_write, kAwait);
            if (wec) co_return wec;
            continue;
        }
        if (ec) co_return ec;
        from += static_cast<std::size_t>(sent);
        progress.moved(from.size() > 0);
    }
    co_return boost::system::error_code{};
}

// Lets the rest of the strand run after `kInlineChunks` chunks that needed no wait.
asio::awaitable<void> take_turns(int& streak) {
    if (++streak < kInlineChunks) co_return;
    streak = 0;
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// A pipe never blocks a worker only when its socket is non-blocking as well. Most sockets are by
// now, through their earlier waits; only the others take the call.
void ensure_non_blocking(tcp::socket& s) {
    if (s.native_non_blocking()) return;
    boost::system::error_code ignored;
    s.native_non_blocking(true, ignored);
}

// A tunnel stream's read cannot be taken back, so one that may wait goes into this small
// buffer in place of a shelf buffer: an idle tunnel relay holds a page, not 64 KiB.
constexpr std::size_t kProbeBuffer = 4096;

template <class Remote>
struct RemoteReader {
    std::optional<RelayBuffer> buf;
    std::unique_ptr<std::uint8_t[]> probe;
    std::uint8_t* data = nullptr;
};

template <class Remote>
asio::awaitable<Result<std::size_t>> read_remote(Relay<Remote>& r, RemoteReader<Remote>& rd) {
    if constexpr (std::is_same_v<Remote, tcp::socket>) {
        auto [ec, n] = co_await read_some_now(r.remote, rd.buf);
        rd.data = rd.buf ? rd.buf->data() : nullptr;
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return fail(io_error(ec));
        co_return n;
    } else {
        std::span<std::uint8_t> into;
        if (dial_stream_buffered(r.remote)) {
            if (!rd.buf) rd.buf.emplace();
            into = std::span<std::uint8_t>(rd.buf->data(), kRelayBuffer);
        } else {
            rd.buf.reset();
            if (!rd.probe) rd.probe = std::make_unique_for_overwrite<std::uint8_t[]>(kProbeBuffer);
            into = std::span<std::uint8_t>(rd.probe.get(), kProbeBuffer);
        }
        rd.data = into.data();
        auto read = dial_stream_read(r.remote, into);
        co_return co_await std::move(read);
    }
}

template <class Remote>
asio::awaitable<Status> write_remote(Relay<Remote>& r, const std::vector<ByteView>& segments) {
    r.up_writing = Clock::now();
    Status done;
    if constexpr (std::is_same_v<Remote, tcp::socket>) {
        boost::system::error_code ec;
        if (segments.size() == 1) {
            ec = co_await write_all_now(r.remote, asio::buffer(segments[0].data(), segments[0].size()),
                                        {r.last_activity, r.up_writing});
        } else {
            // Only a request head that arrived in pieces comes in more than one segment.
            std::vector<asio::const_buffer> buffers;
            buffers.reserve(segments.size());
            for (const auto& s : segments)
                buffers.emplace_back(s.data(), s.size());
            std::tie(ec, std::ignore) = co_await asio::async_write(r.remote, buffers, kAwait);
        }
        if (ec) done = fail(io_error(ec));
    } else {
        for (const ByteView& segment : segments) {
            auto write = dial_stream_write_all(r.remote, segment);
            done = co_await std::move(write);
            if (!done) break;
        }
    }
    r.up_writing.reset();
    co_return done;
}

// The client is done sending: so is the remote's side of the conversation. Errors do not matter.
template <class Remote>
asio::awaitable<void> shutdown_remote(Relay<Remote>& r) {
    r.up_writing = Clock::now();
    if constexpr (std::is_same_v<Remote, tcp::socket>) {
        boost::system::error_code ignored;
        r.remote.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        auto shutdown = dial_stream_shutdown(r.remote);
        co_await std::move(shutdown);
    }
    r.up_writing.reset();
    co_return;
}

// How one direction between two plain TCP sockets ended.
enum class Pumped { End, Failed, Unsupported };

// One direction between two plain TCP sockets through a kernel pipe: nothing is copied through
// the process, and an idle direction holds no pipe. The count is taken as bytes leave the
// source, before they reach the sink, as with a copied chunk, or with `count_written` once the
// whole chunk reached the sink. Unsupported leaves the pipe empty, so the caller copies the rest.
// `wait_first`: the source's first bytes are a round trip away, so a first look would find
// nothing.
template <class Remote>
asio::awaitable<Pumped> splice_direction(Relay<Remote>& r, tcp::socket& from, tcp::socket& to,
                                         std::atomic<std::uint64_t>& counter,
                                         std::optional<Clock::time_point>& writing, bool from_remote,
                                         bool count_written, bool wait_first) {
    std::optional<platform::SplicePipe> pipe;
    int streak = 0;
    if (wait_first) {
        auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kAwait);
        if (wec) co_return Pumped::Failed;
    }
    for (;;) {
        if (!pipe) pipe = PipeShelf::take();
        if (!pipe) pipe = platform::SplicePipe::open();
        if (!pipe) co_return Pumped::Unsupported;
        const platform::SpliceStep in = pipe->fill(from.native_handle(), platform::SplicePipe::kPreferredBytes);
        using Kind = platform::SpliceStep::Kind;
        if (in.kind == Kind::WouldBlock) {
            PipeShelf::give(std::move(*pipe));
            pipe.reset();
            auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kAwait);
            if (wec) co_return Pumped::Failed;
            continue;
        }
        if (in.kind == Kind::End) {
            PipeShelf::give(std::move(*pipe));
            co_return Pumped::End;
        }
        if (in.kind == Kind::Unsupported) {
            PipeShelf::give(std::move(*pipe));
            co_return Pumped::Unsupported;
        }
        if (in.kind == Kind::Failed) co_return Pumped::Failed;

        r.last_activity = Clock::now();
        if (from_remote) {
            if (!r.first_byte_seen && r.on_first_byte) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.last_activity - r.started);
                r.on_first_byte(std::max(ms, std::chrono::milliseconds(1)));
            }
            r.first_byte_seen = true;
        }
        if (!count_written) counter.fetch_add(in.bytes, std::memory_order_relaxed);
        writing = r.last_activity;
        while (pipe->held() > 0) {
            const platform::SpliceStep out = pipe->drain(to.native_handle());
            if (out.kind == Kind::Moved) {
                WriteProgress{r.last_activity, writing}.moved(pipe->held() > 0);
                continue;
            }
            if (out.kind == Kind::WouldBlock) {
                auto [wec] = co_await to.async_wait(tcp::socket::wait_write, kAwait);
                if (wec) co_return Pumped::Failed;
                continue;
            }
            if (out.kind == Kind::Unsupported) {
                // The sink takes no pipe: what the pipe holds goes out the ordinary way.
                RelayBuffer buf;
                while (pipe->held() > 0) {
                    const std::size_t n = pipe->take(buf.data(), kRelayBuffer);
                    if (n == 0) co_return Pumped::Failed;
                    if (co_await write_all_now(to, asio::buffer(buf.data(), n), {r.last_activity, writing}))
                        co_return Pumped::Failed;
                }
                if (count_written) counter.fetch_add(in.bytes, std::memory_order_relaxed);
                writing.reset();
                co_return Pumped::Unsupported;
            }
            co_return Pumped::Failed;
        }
        if (count_written) counter.fetch_add(in.bytes, std::memory_order_relaxed);
        writing.reset();
        co_await take_turns(streak);
    }
}

template <class Remote>
asio::awaitable<void> client_to_remote(std::shared_ptr<Relay<Remote>> st) {
    Relay<Remote>& r = *st;
    std::vector<ByteView> segments;
    if (r.framer && r.framer->stopped()) {
        r.switching = true;
        co_await shutdown_remote(r);
        co_return;
    }
    if constexpr (std::is_same_v<Remote, tcp::socket>) {
        // A framed client is read for its request heads; only a bare byte stream is spliced.
        if (!r.framer) {
            const Pumped p = co_await splice_direction(r, r.client, r.remote, r.counters.tx, r.up_writing,
                                                       false, r.tx_after_write, r.client_answered);
            if (p == Pumped::End) co_await shutdown_remote(r);
            if (p == Pumped::Failed) r.failed = true;
            if (p != Pumped::Unsupported) co_return;
        }
    }
    std::optional<RelayBuffer> buf;
    int streak = 0;
    for (;;) {
        auto [ec, n] = co_await read_some_now(r.client, buf);
        if (ec == asio::error::eof) {
            co_await shutdown_remote(r);
            co_return;
        }
        if (ec) {
            r.failed = true;
            co_return;
        }
        r.last_activity = Clock::now();
        if (!r.tx_after_write) r.counters.tx.fetch_add(n, std::memory_order_relaxed);
        const ByteView chunk(buf->data(), n);
        auto step = HttpRequestFramer::Step::Forward;
        if (r.framer) {
            step = r.framer->feed(chunk, segments);
            if (step == HttpRequestFramer::Step::Fail) {
                r.failed = true;
                co_return;
            }
        } else {
            segments.assign(1, chunk);
        }
        if (!segments.empty()) {
            const Status written = co_await write_remote(r, segments);
            if (!written) {
                r.failed = true;
                co_return;
            }
        }
        if (r.tx_after_write) r.counters.tx.fetch_add(n, std::memory_order_relaxed);
        if (step == HttpRequestFramer::Step::Stop) {
            r.switching = true;
            co_await shutdown_remote(r);
            co_return;
        }
        co_await take_turns(streak);
    }
}

template <class Remote>
void remote_ended(Relay<Remote>& r) {
    if (!r.switching) {
        boost::system::error_code ignored;
        r.client.shutdown(tcp::socket::shutdown_send, ignored);
        r.client_shut = true;
    }
}

template <class Remote>
asio::awaitable<void> remote_to_client(std::shared_ptr<Relay<Remote>> st) {
    Relay<Remote>& r = *st;
    if constexpr (std::is_same_v<Remote, tcp::socket>) {
        // The remote has just been reached: its answer is a round trip away.
        const Pumped p = co_await splice_direction(r, r.remote, r.client, r.counters.rx, r.down_writing, true,
                                                   false, true);
        if (p == Pumped::End) remote_ended(r);
        if (p == Pumped::Failed) r.failed = true;
        if (p != Pumped::Unsupported) co_return;
    }
    RemoteReader<Remote> rd;
    int streak = 0;
    for (;;) {
        const Result<std::size_t> got = co_await read_remote(r, rd);
        if (!got) {
            r.failed = true;
            co_return;
        }
        if (*got == 0) {
            remote_ended(r);
            co_return;
        }
        r.last_activity = Clock::now();
        if (!r.first_byte_seen && r.on_first_byte) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.last_activity - r.started);
            r.on_first_byte(std::max(ms, std::chrono::milliseconds(1)));
        }
        r.first_byte_seen = true;
        r.counters.rx.fetch_add(*got, std::memory_order_relaxed);
        r.down_writing = Clock::now();
        const auto ec = co_await write_all_now(r.client, asio::buffer(rd.data, *got), {r.last_activity, r.down_writing});
        r.down_writing.reset();
        if (ec) {
            r.failed = true;
            co_return;
        }
        co_await take_turns(streak);
    }
}

bool stuck(const std::optional<Clock::time_point>& since, Clock::time_point now,
           std::chrono::milliseconds limit) {
    return since && now - *since >= limit;
}

// The state is made before the watchdog's frame, so that the frame, which lives as long as the
// relay, holds none of the arguments.
template <class Remote>
std::shared_ptr<Relay<Remote>> make_relay(tcp::socket client, Remote remote, RelayOptions& options,
                                          std::shared_ptr<const runtime::AsyncSemaphore> pool) {
    return std::make_shared<Relay<Remote>>(std::move(client), std::move(remote), options, std::move(pool));
}

template <class Remote>
asio::awaitable<RelayEnd> run_relay(std::shared_ptr<Relay<Remote>> st) {
    const auto ex = co_await asio::this_coro::executor;
    st->wake.emplace(ex);
    st->counters.relay_started();
    RelayGuard<Remote> guard{st};
    ensure_non_blocking(st->client);
    if constexpr (std::is_same_v<Remote, tcp::socket>) ensure_non_blocking(st->remote);

    asio::co_spawn(ex, remote_to_client(st),
                   asio::bind_cancellation_slot(st->down_signal.slot(), [st](std::exception_ptr) {
                       st->down_ended = true;
                       st->wake->cancel();
                   }));
    asio::co_spawn(ex, client_to_remote(st),
                   asio::bind_cancellation_slot(st->up_signal.slot(), [st](std::exception_ptr) {
                       st->up_ended = true;
                       st->wake->cancel();
                   }));

    for (;;) {
        if (st->failed || (st->up_ended && st->down_ended)) break;
        const auto now = Clock::now();
        PressureLevel level = st->pool
                                  ? pressure_level(st->pool->available(), st->first_byte_seen, st->limits)
                                  : PressureLevel{"direct", st->limits.direct_idle};
        if (st->switching) level.idle = std::min(level.idle, st->limits.switch_idle);
        const auto idle = now - st->last_activity;
        // A Direct relay that waits for a peer to take what it is writing is not idle: a reader
        // that pauses keeps its download, for as long as the write limit allows a stuck write.
        const bool awaiting_peer = !st->pool && (st->up_writing || st->down_writing);
        if (idle >= level.idle && !awaiting_peer) {
            if (st->pool && !st->switching && st->on_idle_close)
                st->on_idle_close(level, std::chrono::duration_cast<std::chrono::milliseconds>(idle));
            else if (st->pool && !st->switching)
                TLOG_INFO(kProxyLog, "proxy relay idle close phase={} idleMs={} freeRatio={}", level.phase,
                          level.idle.count(), level.free_share);
            break;
        }
        if (stuck(st->up_writing, now, st->limits.write) || stuck(st->down_writing, now, st->limits.write))
            break;
        const Clock::duration until_idle = idle < level.idle ? level.idle - idle : Clock::duration::zero();
        st->wake->expires_after(awaiting_peer ? Clock::duration(st->limits.tick)
                                              : std::min<Clock::duration>(until_idle, st->limits.tick));
        co_await st->wake->async_wait(kAwait);
    }

    RelayEnd end;
    if (!st->failed && st->up_ended && st->down_ended && st->switching && !st->client_shut) {
        end.client.emplace(std::move(st->client));
        end.next_request = st->framer->take_rest();
    }
    co_return end;
}

}  // namespace

PressureLevel pressure_level(std::size_t available, bool first_byte_seen, const RelayLimits& limits) {
    const float share = static_cast<float>(available) / static_cast<float>(kConnPermits);
    const std::size_t in_use = available > kConnPermits ? 0 : kConnPermits - available;
    if (share <= 0.1f) return {"severe_pressure", limits.severe_pressure, share};
    if (!first_byte_seen) return {"pre_first_byte", limits.pre_first_byte, share};
    if (share <= 0.25f) return {"pressure", limits.pressure, share};
    if (in_use >= kConnPermits / 2) return {"bulk_pressure", limits.bulk_pressure, share};
    return {"established", limits.established, share};
}

asio::awaitable<Status> write_initial_remainder(DialStream& remote, ByteView initial, std::size_t consumed) {
    if (consumed >= initial.size()) co_return Status{};
    auto write = dial_stream_write_all(remote, initial.subspan(consumed));
    co_return co_await std::move(write);
}

asio::awaitable<RelayEnd> relay_with_watchdog(tcp::socket client, DialStream remote,
                                              std::shared_ptr<const runtime::AsyncSemaphore> conn_sem,
                                              RelayOptions options) {
    return run_relay(make_relay(std::move(client), std::move(remote), options, std::move(conn_sem)));
}

asio::awaitable<RelayEnd> tunnel_tcp_relay(tcp::socket client, tcp::socket remote,
                                           std::shared_ptr<const runtime::AsyncSemaphore> pool,
                                           RelayOptions options) {
    return run_relay(make_relay(std::move(client), std::move(remote), options, std::move(pool)));
}

asio::awaitable<RelayEnd> direct_relay(tcp::socket client, tcp::socket remote, RelayOptions options) {
    return run_relay(make_relay(std::move(client), std::move(remote), options, nullptr));
}

void spawn_relay_with_watchdog(tcp::socket client, DialStream remote,
                               std::shared_ptr<const runtime::AsyncSemaphore> conn_sem, RelayOptions options) {
    const auto ex = client.get_executor();
    asio::co_spawn(ex, run_relay(make_relay(std::move(client), std::move(remote), options, std::move(conn_sem))),
                   asio::detached);
}

void spawn_direct_relay(tcp::socket client, tcp::socket remote, RelayOptions options) {
    const auto ex = client.get_executor();
    asio::co_spawn(ex, run_relay(make_relay(std::move(client), std::move(remote), options, nullptr)),
                   asio::detached);
}

}  // namespace tessel
