/*
 * Serves the node's end of multiplexed TLS sessions: after the handshake and a password check,
 * numbered streams are carried to TCP targets or, as datagram streams, to UDP ones. In each
 * session one reader takes frames in order and hands them on, while outgoing frames gather in one
 * shared buffer that a single writer drains. These coroutines share state without locks, so they
 * count on the connection's executor running them one at a time, and they must look at the
 * finished and closing flags again after a wait. Several options make the node misbehave on
 * purpose, by stalling, cutting sessions or dropping packets.
 */
#include "anytls_node/node.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "anytls_node/wire.hpp"
#include "crypto/bytes.hpp"
#include "crypto/digest.hpp"
#include "runtime/runtime.hpp"
#include "support/accept_everywhere.hpp"
#include "support/peer_tls.hpp"

namespace anytls_node {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using asio::awaitable;

namespace {

// Errors come back as the first element of the awaited tuple instead of being thrown, so callers
// have to test it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 256 * 1024;
// Bytes queued toward the client before the streams' onward reads wait.
constexpr std::size_t kClientBacklog = 4 * 1024 * 1024;
// Bytes queued toward one onward connection before the session's reader waits.
constexpr std::size_t kStreamBacklog = 4 * 1024 * 1024;

// The text and its newline are two writes; the lock keeps lines from sessions on different threads
// whole.
std::mutex print_mu;

template <class... A>
void say(fmt::format_string<A...> f, A&&... args) {
    std::lock_guard lock(print_mu);
    fmt::print(f, std::forward<A>(args)...);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The steady clock does not jump when the system time is set, which the idle check relies on.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wake-up for coroutines of one strand: waiters re-check their condition after every wake.
class Notify {
  public:
    // The expiry is never reached in practice, so a wait ends through notify().
    explicit Notify(const asio::any_io_executor& ex)
        : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
    // Cancelling wakes only those already waiting and leaves no mark for later ones. A waiter must
    // test its condition first, and again in a loop after the wake.
    void notify() { timer_.cancel(); }
    awaitable<void> wait() { co_await timer_.async_wait(use_tuple); }

  private:
    asio::steady_timer timer_;
};

// The session's map and the stream's coroutines share ownership, so a stream taken out of the map
// stays valid until its last coroutine has returned.
struct NodeStream {
    NodeStream(std::uint32_t i, const asio::any_io_executor& ex)
        : id(i), target(ex), out_ready(ex), room(ex) {}
    std::uint32_t id;
    // Set once the first data payload has named the destination; later payloads are then pure
    // data.
    bool addressed = false;
    bool datagram = false;
    tcp::socket target;
    std::deque<Bytes> out;
    // Includes the piece being written to the target, not only what is still in the queue.
    std::size_t out_bytes = 0;
    Notify out_ready;
    Notify room;
    bool client_done = false;     // the client half-closed
    bool client_flushed = false;  // ... and its data reached the target, which was shut down for writing
    bool target_done = false;     // the target ended its side
    // Final state, set by the session's finish(). Coroutines that resume and find it set must
    // leave without touching the sockets.
    bool finished = false;
    // Datagram streams.
    std::optional<udp::socket> udp_socket;
    // Bytes received but not yet consumed: a frame may end in the middle of a packet.
    Bytes dgram_in;
    bool dgram_request_read = false;
    std::uint64_t up_packets = 0, up_bytes = 0, down_packets = 0, down_bytes = 0, dropped = 0;
    std::uint64_t since_drop = 0;  // packets since the last one dropped
    std::map<std::pair<std::string, std::uint16_t>, udp::endpoint> resolved;  // names already resolved
};

int alpn_select(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void*);

// Asio keeps its own pointer in the connection's app data, so the session goes in an ex-data slot.
int session_slot() {
    // A function-local static is initialised once even with several threads, so all connections
    // use the same slot.
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Each coroutine and timer handler of a session holds a shared pointer to it, so the object lives
// until the last one has ended, even after close().
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, ssl::context& ctx, const Options& o)
        : ex_(socket.get_executor()),
          opts_(o),
          tls_(std::move(socket), ctx),
          out_ready_(ex_),
          room_(ex_),
          close_timer_(ex_),
          heartbeat_timer_(ex_),
          idle_timer_(ex_),
          buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer)) {
        // The ALPN callback gets only the SSL handle and finds its session through this pointer.
        // It stays valid because the session owns that handle.
        SSL_set_ex_data(tls_.native_handle(), session_slot(), this);
    }

    std::string offered_alpn;

    // The pointer is taken by value so that the coroutine's frame owns the session while it runs.
    static awaitable<void> run(std::shared_ptr<Session> self) { co_await self->serve(); }

  private:
    awaitable<void> serve() {
        auto self = shared_from_this();
        if (opts_.stall) {
            // Takes the connection, then never answers: not even the TLS handshake.
            if (opts_.log_sessions) say("SESSION stalled");
            asio::steady_timer forever(ex_, 1h);
            co_await forever.async_wait(use_tuple);
            co_return close();
        }
        // One deadline covers both the handshake and the password check. Closing the socket makes
        // the pending read fail, and serve() then returns.
        close_timer_.expires_after(10s);
        close_timer_.async_wait([self](boost::system::error_code ec) {
            // A handler already queued is not stopped by cancel(), hence the check of the flag as
            // well as the error code.
            if (!ec && !self->authenticated_) self->close();
        });
        auto [hs] = co_await tls_.async_handshake(ssl::stream_base::server, use_tuple);
        if (hs) co_return close();
        if (opts_.log_sessions) {
            const char* sni = SSL_get_servername(tls_.native_handle(), TLSEXT_NAMETYPE_host_name);
            const bool resumed = SSL_session_reused(tls_.native_handle()) == 1;
            say("SESSION sni={} alpn={} resumed={}", sni ? sni : "-", offered_alpn.empty() ? "-" : offered_alpn,
                resumed ? "yes" : "no");
        }
        if (!co_await authenticate()) {
            if (opts_.log_sessions) say("AUTH rejected");
            co_return close();
        }
        authenticated_ = true;
        close_timer_.cancel();
        if (opts_.log_sessions) say("AUTH ok");
        // The idle time starts to count at login, not at zero, which would make a new session look
        // long idle.
        last_frame_ms_ = now_ms();
        asio::co_spawn(ex_, writer(self), asio::detached);
        if (opts_.close_session_after_ms) {
            close_timer_.expires_after(std::chrono::milliseconds(opts_.close_session_after_ms));
            close_timer_.async_wait([self](boost::system::error_code ec) {
                if (!ec) {
                    if (self->opts_.log_sessions) say("SESSION cut");
                    self->close();
                }
            });
        }
        if (opts_.heartbeat_ms) asio::co_spawn(ex_, heartbeat(self), asio::detached);
        asio::co_spawn(ex_, idle_check(self), asio::detached);
        // The reader runs inside this coroutine, so its return, for whatever reason, ends the
        // session; close() then wakes the others.
        co_await reader();
        close();
    }

    // Reads the password digest, a two-byte big-endian padding length and the padding. The padding
    // must be consumed even though its content is ignored, or the reader would take it for the
    // first frame header. Length bytes 0x01 0x2C mean 300 bytes to skip.
    awaitable<bool> authenticate() {
        std::uint8_t head[kDigestSize + 2];
        if (!co_await read_exact(head, sizeof head)) co_return false;
        const std::size_t padding = (std::size_t{head[kDigestSize]} << 8) | head[kDigestSize + 1];
        Bytes skip(padding);
        if (padding && !co_await read_exact(skip.data(), padding)) co_return false;
        const auto want = tessel::crypto::sha256(tessel::crypto::as_bytes(opts_.password));
        const bool match = tessel::crypto::constant_time_equal({head, kDigestSize}, want);
        // With bad_password_mode even the right password is refused.
        co_return match && !opts_.bad_password_mode;
    }

    // Buffered reads of the client's byte stream.
    awaitable<bool> fill() {
        if (begin_ == end_) {
            // Everything was consumed, so the next read can use the whole buffer.
            begin_ = end_ = 0;
        } else if (begin_ > 0 && end_ == kReadBuffer) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        auto [ec, n] =
            co_await tls_.async_read_some(asio::buffer(buf_.get() + end_, kReadBuffer - end_), use_tuple);
        if (ec || n == 0) co_return false;
        end_ += n;
        co_return true;
    }

    // Serves from the buffer and reads from the connection only when it is empty. If 7 bytes are
    // wanted and 3 are buffered, it copies 3, refills and copies 4. False means the connection
    // ended, and any part already copied is of no use.
    awaitable<bool> read_exact(std::uint8_t* out, std::size_t n) {
        while (n) {
            if (begin_ == end_ && !co_await fill()) co_return false;
            const std::size_t take = std::min(n, end_ - begin_);
            std::memcpy(out, buf_.get() + begin_, take);
            begin_ += take;
            out += take;
            n -= take;
        }
        co_return true;
    }

    // Payloads are handled inline, so a stream whose backlog is full stops the reading for the
    // whole session. TCP flow control then slows the client down.
    awaitable<void> reader() {
        for (;;) {
            std::uint8_t head[kHeader];
            if (!co_await read_exact(head, kHeader)) co_return;
            const std::uint8_t command = head[0];
            // The id is big-endian: bytes 00 00 01 02 give 258. The two length bytes after it
            // limit a payload to 65535 bytes.
            const std::uint32_t id = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                                     (std::uint32_t{head[3]} << 8) | head[4];
            const std::size_t len = (std::size_t{head[5]} << 8) | head[6];
            Bytes payload(len);
            if (len && !co_await read_exact(payload.data(), len)) co_return;
            // Any complete frame counts as activity, heartbeat replies and padding included.
            last_frame_ms_ = now_ms();
            switch (command) {
                case kSyn:
                    ++streams_opened_;
                    // Zero turns this off; with 2, the third opened stream triggers it. The flag
                    // also parks the writer, so streams already open fall silent while the
                    // connection stays up.
                    if (opts_.stall_after_streams && streams_opened_ > opts_.stall_after_streams) {
                        stalled_ = true;
                        if (opts_.log_sessions) say("SESSION stalled");
                        asio::steady_timer forever(ex_, 1h);
                        co_await forever.async_wait(use_tuple);
                        co_return;
                    }
                    streams_[id] = std::make_shared<NodeStream>(id, ex_);
                    break;
                case kPush:
                    co_await on_push(id, std::move(payload));
                    break;
                case kFin:
                    // The client ended the stream itself, so no fin is sent back.
                    if (auto it = streams_.find(id); it != streams_.end()) finish(it->second, false);
                    break;
                case kHalfClose:
                    if (auto it = streams_.find(id); it != streams_.end()) {
                        // A copy of the pointer, because finish() erases the map entry that the
                        // iterator refers to.
                        auto s = it->second;
                        // Without a destination there is no target to pass the half-close on to,
                        // so the stream simply ends.
                        if (!s->addressed) {
                            finish(s, true);
                        } else {
                            // Only a flag: to_target() first writes out what is queued and then
                            // shuts the target down for writing.
                            s->client_done = true;
                            s->out_ready.notify();
                        }
                    }
                    break;
                case kHeartReply:
                    if (opts_.log_sessions) say("HEART reply id={}", id);
                    break;
                default:
                    // Padding, Settings and anything else carry nothing for us.
                    break;
            }
            // The session may have been closed while a payload was waiting for room, and frames
            // still in the buffer must not be acted on after that.
            if (closing_) co_return;
        }
    }

    awaitable<void> on_push(std::uint32_t id, Bytes payload) {
        const auto it = streams_.find(id);
        // Data for an unknown id is dropped, as happens when the client was still sending while
        // the node finished the stream.
        if (it == streams_.end() || payload.empty()) co_return;
        auto s = it->second;
        std::size_t used = 0;
        if (!s->addressed) {
            auto dest = read_destination(payload, used);
            // The destination has to be complete in the first payload that carries data; one that
            // cannot be read ends the stream rather than waiting for more.
            if (!dest) {
                finish(s, true);
                co_return;
            }
            s->addressed = true;
            if (opts_.log_sessions) say("STREAM id={} target={}", id, dest->text());
            if (dest->is_name && dest->host == kDatagramHost) {
                s->datagram = true;
            } else {
                // Connecting runs on its own so that other streams are not held up. Data arriving
                // meanwhile queues in the stream until to_target() starts.
                asio::co_spawn(ex_, connect_and_pump(shared_from_this(), s, *dest), asio::detached);
            }
        }
        // The payload held nothing but the destination.
        if (used >= payload.size()) co_return;
        if (used) payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(used));
        if (s->datagram) {
            co_await on_datagram_bytes(s, std::move(payload));
            co_return;
        }
        s->out_bytes += payload.size();
        s->out.push_back(std::move(payload));
        s->out_ready.notify();
        // The limit is tested after queueing, so the backlog can pass 4 MiB by up to one payload.
        // A finished stream or a closed session ends the wait too, since both wake it.
        while (s->out_bytes > kStreamBacklog && !s->finished && !closing_)
            co_await s->room.wait();
    }

    static awaitable<void> connect_and_pump(std::shared_ptr<Session> self, std::shared_ptr<NodeStream> s,
                                            Destination dest) {
        tcp::resolver resolver(self->ex_);
        const std::string service = std::to_string(dest.port);
        auto [rec, results] = co_await resolver.async_resolve(dest.host, service, use_tuple);
        // The stream may have ended during the lookup; finish() does nothing the second time.
        if (rec || s->finished) co_return self->finish(s, true);
        auto [cec, ep] = co_await asio::async_connect(s->target, results, use_tuple);
        if (cec || s->finished) co_return self->finish(s, true);
        boost::system::error_code ignored;
        s->target.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(self->ex_, to_target(self, s), asio::detached);

        // Sized so that whatever one read returns fits in a single frame.
        Bytes chunk(kMaxPayload);
        for (;;) {
            auto [ec, n] = co_await s->target.async_read_some(asio::buffer(chunk), use_tuple);
            // Tested before the error, because finish() closes the socket and the failed read is
            // then expected.
            if (s->finished) co_return;
            if (ec || n == 0) {
                // Only an orderly end of the target's data becomes a half-close; a reset or other
                // failure ends the stream in both directions.
                if (ec && ec != asio::error::eof) co_return self->finish(s, true);
                s->target_done = true;
                self->send_frame(kHalfClose, s->id, {});
                self->maybe_complete(s);
                co_return;
            }
            // Puts an empty data frame ahead of each real one, which the client has to accept.
            if (self->opts_.empty_data_frames) self->send_frame(kPush, s->id, {});
            self->send_frame(kPush, s->id, {chunk.data(), n});
            // The buffer is shared by the session's streams, so a client that reads slowly pauses
            // all their target reads until the writer takes the buffer away.
            while (self->out_.size() > kClientBacklog && !self->closing_)
                co_await self->room_.wait();
        }
    }

    static awaitable<void> to_target(std::shared_ptr<Session> self, std::shared_ptr<NodeStream> s) {
        for (;;) {
            while (s->out.empty() && !s->client_done && !s->finished)
                co_await s->out_ready.wait();
            if (s->finished) co_return;
            // The queue can only be empty here if the client is done. Shutting down after the last
            // piece lets the target read everything before it sees the end, and it can still
            // reply.
            if (s->out.empty()) {
                boost::system::error_code ignored;
                s->target.shutdown(tcp::socket::shutdown_send, ignored);
                s->client_flushed = true;
                self->maybe_complete(s);
                co_return;
            }
            // Moved out of the queue first, since finish() may clear the queue while the write is
            // in progress.
            Bytes piece = std::move(s->out.front());
            s->out.pop_front();
            auto [ec, n] = co_await asio::async_write(s->target, asio::buffer(piece), use_tuple);
            // Subtracted after the write, so a slow target keeps holding the reader back for the
            // piece in flight.
            s->out_bytes -= piece.size();
            s->room.notify();
            if (s->finished) co_return;
            if (ec) co_return self->finish(s, true);
        }
    }

    void maybe_complete(const std::shared_ptr<NodeStream>& s) {
        // Called from both directions; whichever ends second finishes the stream. A target that
        // ends first can still receive data from the client.
        if (s->target_done && s->client_flushed) finish(s, true);
    }

    // Datagram streams: a request naming the destination, then packets both ways.
    awaitable<void> on_datagram_bytes(std::shared_ptr<NodeStream> s, Bytes data) {
        s->dgram_in.insert(s->dgram_in.end(), data.begin(), data.end());
        std::size_t at = 0;
        if (!s->dgram_request_read) {
            std::size_t used = 0;
            if (s->dgram_in.size() < 2) co_return;
            // The request has one byte in front of the destination, which is skipped.
            if (!read_destination(std::span(s->dgram_in).subspan(1), used)) {
                // Up to 259 bytes, an unreadable request may just be incomplete, so it waits for
                // more. Beyond that the stream ends instead of collecting bytes without limit.
                if (s->dgram_in.size() > 1 + 1 + 255 + 2) finish(s, true);
                co_return;
            }
            at = 1 + used;
            s->dgram_request_read = true;
        }
        // Echo mode answers from the node itself and needs no socket. Otherwise the first complete
        // request opens one IPv4 socket, on a port chosen by the system, for all the stream's
        // packets.
        if (!opts_.udp_echo && !s->udp_socket) {
            s->udp_socket.emplace(ex_);
            boost::system::error_code ec;
            s->udp_socket->open(udp::v4(), ec);
            if (!ec) s->udp_socket->bind(udp::endpoint(udp::v4(), 0), ec);
            if (ec) co_return finish(s, true);
            asio::co_spawn(ex_, datagram_replies(shared_from_this(), s), asio::detached);
        }
        for (;;) {
            std::size_t used = 0;
            const auto rest = std::span(s->dgram_in).subspan(at);
            auto dest = read_packet_address(rest, used);
            // An incomplete address, length or body leaves the loop with the packet's bytes kept
            // for the next call. Length bytes 0x05 0xDC announce a 1500-byte body.
            if (!dest || rest.size() < used + 2) break;
            const std::size_t len = (std::size_t{rest[used]} << 8) | rest[used + 1];
            if (rest.size() < used + 2 + len) break;
            // A view into dgram_in that is still used after the lookup below suspends. The reader
            // waits for this call, so nothing else may change that buffer meanwhile.
            const auto payload = rest.subspan(used + 2, len);
            at += used + 2 + len;
            ++s->up_packets;
            s->up_bytes += len;
            // With a value of 3, packets 3, 6 and 9 are dropped; zero turns dropping off. Dropped
            // packets still count as received.
            if (opts_.udp_drop_every && ++s->since_drop >= opts_.udp_drop_every) {
                s->since_drop = 0;
                ++s->dropped;
            } else if (opts_.udp_echo) {
                Bytes packet;
                // The reply carries the address the client sent to, so it looks like an answer
                // from that destination.
                put_packet_address(packet, dest->host, dest->port);
                packet.push_back(static_cast<std::uint8_t>(len >> 8));
                packet.push_back(static_cast<std::uint8_t>(len));
                packet.insert(packet.end(), payload.begin(), payload.end());
                send_data(s->id, packet);
                ++s->down_packets;
                s->down_bytes += len;
            } else {
                auto to = co_await packet_destination(s, *dest);
                // The lookup may have suspended, and a stream finished in that time has its socket
                // closed.
                if (s->finished) co_return;
                // A name that does not resolve loses just this packet; the stream goes on.
                if (to) {
                    boost::system::error_code ec;
                    s->udp_socket->send_to(asio::buffer(payload.data(), payload.size()), *to, 0, ec);
                }
            }
            if (opts_.uot_close_after && s->up_packets >= opts_.uot_close_after) co_return finish(s, true);
        }
        // Removes the request and the whole packets in one go, leaving only an unfinished tail.
        s->dgram_in.erase(s->dgram_in.begin(), s->dgram_in.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // Where a packet goes: an IPv4 literal at once, a name through the resolver once per stream.
    // A round trip through the resolver's thread for every packet would cap a stream's rate.
    awaitable<std::optional<udp::endpoint>> packet_destination(std::shared_ptr<NodeStream> s,
                                                               const Destination& dest) {
        boost::system::error_code ec;
        const auto literal = asio::ip::make_address_v4(dest.host, ec);
        if (!ec) co_return udp::endpoint(literal, dest.port);
        // The port is part of the key because the stored endpoint includes it.
        const auto key = std::pair{dest.host, dest.port};
        if (const auto it = s->resolved.find(key); it != s->resolved.end()) co_return it->second;
        udp::resolver resolver(ex_);
        const std::string service = std::to_string(dest.port);
        auto [rec, results] = co_await resolver.async_resolve(udp::v4(), dest.host, service, use_tuple);
        // Failures are not stored, so the next packet to that name asks the resolver again.
        if (rec || results.empty()) co_return std::nullopt;
        const auto ep = results.begin()->endpoint();
        s->resolved.emplace(key, ep);
        co_return ep;
    }

    static awaitable<void> datagram_replies(std::shared_ptr<Session> self, std::shared_ptr<NodeStream> s) {
        // Large enough for the biggest UDP datagram, so nothing is cut off and the size fits the
        // two length bytes below.
        Bytes in(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await s->udp_socket->async_receive_from(asio::buffer(in), from, use_tuple);
            // Closing the socket in finish() is what ends this loop.
            if (ec || s->finished) co_return;
            ++s->down_packets;
            s->down_bytes += n;
            Bytes packet;
            put_packet_address(packet, from.address().to_string(), from.port());
            packet.push_back(static_cast<std::uint8_t>(n >> 8));
            packet.push_back(static_cast<std::uint8_t>(n));
            packet.insert(packet.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
            self->send_data(s->id, packet);
        }
    }

    // Splits by size alone, so a packet may span frames; the client finds its end from the length
    // inside the data.
    void send_data(std::uint32_t id, std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), kMaxPayload);
            send_frame(kPush, id, data.first(n));
            data = data.subspan(n);
        }
    }

    // Appends without suspending, so frames stay whole and leave in the order of the calls. After
    // close() they are dropped.
    void send_frame(std::uint8_t command, std::uint32_t id, std::span<const std::uint8_t> payload) {
        if (closing_) return;
        put_frame(out_, command, id, payload);
        out_ready_.notify();
    }

    // The only coroutine that writes to the TLS stream after the handshake, as Asio does not allow
    // overlapping writes on one.
    static awaitable<void> writer(std::shared_ptr<Session> self) {
        Bytes batch;
        for (;;) {
            while ((self->out_.empty() || self->stalled_) && !self->closing_)
                co_await self->out_ready_.wait();
            if (self->closing_) co_return;
            batch.clear();
            // Takes everything queued in one write, while new frames collect in the emptied
            // buffer. Swapping also lets the two buffers reuse their memory.
            batch.swap(self->out_);
            // The backlog counts only out_, so target reads may go on while this batch is still
            // being sent.
            self->room_.notify();
            auto [ec, n] = co_await asio::async_write(self->tls_, asio::buffer(batch), use_tuple);
            if (ec) co_return self->close();
        }
    }

    static awaitable<void> heartbeat(std::shared_ptr<Session> self) {
        while (!self->closing_) {
            self->heartbeat_timer_.expires_after(std::chrono::milliseconds(self->opts_.heartbeat_ms));
            auto [ec] = co_await self->heartbeat_timer_.async_wait(use_tuple);
            if (ec || self->closing_) co_return;
            // The client's reply counts as a frame received, so answered heartbeats also put off
            // the idle close.
            self->send_frame(kHeartRequest, 0, {});
        }
    }

    static awaitable<void> idle_check(std::shared_ptr<Session> self) {
        const auto limit = static_cast<std::int64_t>(self->opts_.idle_session_ms);
        // Checks four times per limit, but at most every 50 ms: a limit of 30000 ms is checked
        // every 7500 ms, so the close comes up to about a quarter late.
        const auto period = std::chrono::milliseconds(std::max<std::int64_t>(limit / 4, 50));
        while (!self->closing_) {
            self->idle_timer_.expires_after(period);
            auto [ec] = co_await self->idle_timer_.async_wait(use_tuple);
            if (ec || self->closing_) co_return;
            // Open streams keep the session alive however quiet they are.
            if (self->streams_.empty() && now_ms() - self->last_frame_ms_ >= limit) {
                if (self->opts_.log_sessions) say("SESSION idle");
                self->close();
            }
        }
    }

    // The common end of every stream, whichever side or error caused it. It may be called
    // repeatedly; only the first call acts. send_fin is false when the client ended the stream or
    // the session is closing.
    void finish(const std::shared_ptr<NodeStream>& s, bool send_fin) {
        if (s->finished) return;
        s->finished = true;
        if (s->datagram && opts_.log_sessions)
            say("UDP id={} up_packets={} up_bytes={} down_packets={} down_bytes={} dropped={}", s->id,
                s->up_packets, s->up_bytes, s->down_packets, s->down_bytes, s->dropped);
        if (send_fin) send_frame(kFin, s->id, {});
        boost::system::error_code ignored;
        // Closing the sockets makes pending reads and writes complete with an error, which brings
        // their coroutines to the finished check.
        s->target.close(ignored);
        if (s->udp_socket) s->udp_socket->close(ignored);
        s->out.clear();
        s->out_ready.notify();
        s->room.notify();
        streams_.erase(s->id);
    }

    void close() {
        if (closing_) return;
        // Set before the streams are finished, so that nothing more is queued and a nested call
        // returns at once.
        closing_ = true;
        boost::system::error_code ignored;
        tls_.lowest_layer().close(ignored);
        close_timer_.cancel();
        heartbeat_timer_.cancel();
        idle_timer_.cancel();
        // Iterates over a copy, because finish() erases each stream from the map.
        auto streams = streams_;
        for (auto& [id, s] : streams)
            finish(s, false);
        // The writer and the paused target reads sleep on these two and would not notice the close
        // otherwise.
        out_ready_.notify();
        room_.notify();
    }

    asio::any_io_executor ex_;
    // Refers to the Server's copy of the options, which has to outlive the session.
    const Options& opts_;
    testing_support::PeerTls tls_;
    Bytes out_;
    Notify out_ready_;
    Notify room_;
    asio::steady_timer close_timer_;
    asio::steady_timer heartbeat_timer_;
    asio::steady_timer idle_timer_;
    // Left unwritten: zeroing it for every session was a visible share of the node's time.
    std::unique_ptr<std::uint8_t[]> buf_;
    // The unread bytes are those from begin_ up to, but not including, end_.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool authenticated_ = false;
    bool closing_ = false;
    bool stalled_ = false;
    std::int64_t last_frame_ms_ = 0;
    std::uint64_t streams_opened_ = 0;
    std::map<std::uint32_t, std::shared_ptr<NodeStream>> streams_;
};

// Records the client's offered protocols and selects none.
int alpn_select(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in, unsigned inlen,
                void*) {
    auto* session = static_cast<Session*>(SSL_get_ex_data(ssl, session_slot()));
    std::string list;
    // The list is a run of length-prefixed names: 2, "h2", 8, "http/1.1" becomes "h2,http/1.1". A
    // length reaching past the end stops the loop.
    for (unsigned i = 0; i < inlen;) {
        const unsigned len = in[i++];
        if (i + len > inlen) break;
        if (!list.empty()) list += ',';
        list.append(reinterpret_cast<const char*>(in + i), len);
        i += len;
    }
    if (session) session->offered_alpn = list;
    // Tells OpenSSL to go on with the handshake without an agreed protocol.
    return SSL_TLSEXT_ERR_NOACK;
}

struct Server {
    Server(asio::io_context& io, const Options& o) : opts(o), ctx(ssl::context::tls_server), acceptor(io) {}
    Options opts;
    ssl::context ctx;
    tcp::acceptor acceptor;
};

}  // namespace

// Returns once the port is listening, with the address actually bound. An unreadable certificate
// or key, a bad address or a port in use throws, and the caller reports it.
std::string start_node(asio::io_context& io, const Options& options) {
    // The accept handler shares ownership, which keeps the options and TLS context alive after
    // this function returns.
    auto server = std::make_shared<Server>(io, options);
    server->ctx.use_certificate_chain_file(options.cert);
    server->ctx.use_private_key_file(options.key, ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(server->ctx.native_handle(), alpn_select, nullptr);

    // Splits at the last colon, so an IPv6 address such as ::1:8443 gives ::1 and port 8443.
    const auto colon = options.listen.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen needs ip:port");
    const tcp::endpoint ep(asio::ip::make_address(options.listen.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(options.listen.substr(colon + 1))));
    server->acceptor.open(ep.protocol());
    server->acceptor.set_option(tcp::acceptor::reuse_address(true));
    server->acceptor.bind(ep);
    server->acceptor.listen(1024);
    // Read before the acceptor is moved away; for port 0 this is where the system's choice shows
    // up.
    const auto bound = server->acceptor.local_endpoint();
    testing_support::accept_everywhere(std::move(server->acceptor), tessel::runtime::worker_contexts(io),
                                       [server](tcp::socket socket) {
                                           boost::system::error_code ignored;
                                           socket.set_option(tcp::no_delay(true), ignored);
                                           // Taken before the socket is moved into the session, so
                                           // that the session's coroutine runs on the socket's own
                                           // executor.
                                           auto ex = socket.get_executor();
                                           auto session = std::make_shared<Session>(std::move(socket), server->ctx,
                                                                                    server->opts);
                                           asio::co_spawn(ex, Session::run(std::move(session)), asio::detached);
                                       });
    return fmt::format("{}:{}", bound.address().to_string(), bound.port());
}

}  // namespace anytls_node
