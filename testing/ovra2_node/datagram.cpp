#include "ovra2_node/datagram.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra2_node/internal.hpp"
#include "ovra2_node/udp_out.hpp"

namespace ovra2_node {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Longer than a client flow's own idle limit, so the client always ends a flow first.
constexpr auto kSessionIdle = 200s;
constexpr auto kSweepEvery = 5s;
constexpr int kDatagramReceiveBuffer = 4 << 20;
// Datagrams a session's outbound side may fall behind by; past it they are lost, as they would
// be in a full socket queue.
constexpr std::size_t kOutboundQueue = 4096;

// One datagram on its way from the channel to the session's destination.
struct Outbound {
    std::string host;
    std::uint16_t port = 0;
    Bytes payload;
};

// The session's outbound side (its socket, its sends and the replies read from it) runs on a
// worker of its own, so the channel's worker only receives and opens: sending, with the
// delivery behind it, costs more than both, and one thread doing everything for every client
// is what limited the channel.
struct Session {
    Session(std::uint32_t drop_every, asio::any_io_executor ex)
        : drops(drop_every), out_worker(std::move(ex)) {}
    std::optional<UdpOut> out;  // none in echo mode; used on out_worker only
    udp::endpoint client;
    std::uint64_t id = 0;
    std::atomic<Clock::time_point> last{Clock::now()};
    EveryNth drops;
    asio::any_io_executor out_worker;
    // Datagrams the channel handed over, in order; `draining` while a task on out_worker sends them.
    std::mutex mu;
    std::deque<Outbound> queue;
    bool draining = false;
};

// Everything but the sessions' outbound sides runs on the channel's single-threaded worker: the
// AEAD object and the session map need no lock.
struct Channel {
    Channel(asio::any_io_executor ex, std::shared_ptr<NodeShared> n, DatagramCounters& c,
            tessel::crypto::Aead k, IoPool* p)
        : worker(ex), socket(ex), key(std::move(k)), node(std::move(n)), counters(c), pool(p) {}

    asio::any_io_executor worker;
    udp::socket socket;
    std::optional<udp::socket> wrong_source;  // replies leave from here when set
    tessel::crypto::Aead key;
    std::shared_ptr<NodeShared> node;
    DatagramCounters& counters;
    IoPool* pool;  // where sessions' outbound sides go; none: the channel's own worker
    std::map<std::pair<udp::endpoint, std::uint64_t>, std::shared_ptr<Session>> sessions;
};

void note(const Channel& ch, std::string_view what) {
    if (ch.node->options.verbose) fmt::print(stderr, "[ovra2_node] udp: {}\n", what);
}

// A worker other than the channel's where the pool has one.
asio::any_io_executor session_worker(const Channel& ch) {
    if (!ch.pool) return ch.worker;
    for (int tries = 0; tries < 2; ++tries) {
        auto ex = ch.pool->next().get_executor();
        if (asio::any_io_executor(ex) != ch.worker) return ex;
    }
    return ch.worker;
}

asio::awaitable<void> send_reply(std::shared_ptr<Channel> ch, std::shared_ptr<Session> s, Bytes payload) {
    auto reply = seal_reply_datagram(ch->key, s->id, payload);
    if (!reply) co_return;
    udp::socket& from = ch->wrong_source ? *ch->wrong_source : ch->socket;
    auto [ec, sent] = co_await from.async_send_to(asio::buffer(*reply), s->client, use_tuple);
    if (ec) co_return;
    bump(ch->counters.replies);
    bump(ch->counters.bytes_down, payload.size());
}

// On the session's worker; each reply is sealed and sent on the channel's.
asio::awaitable<void> session_replies(std::shared_ptr<Channel> ch, std::shared_ptr<Session> s) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await s->out->socket().async_receive_from(asio::buffer(buf), from, use_tuple);
        if (ec == asio::error::connection_refused) continue;
        if (ec) co_return;
        s->last = Clock::now();
        asio::co_spawn(ch->worker,
                       send_reply(ch, s, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))),
                       asio::detached);
    }
}

// On the session's worker: sends what the channel queued until the queue is empty.
asio::awaitable<void> drain_outbound(std::shared_ptr<Channel> ch, std::shared_ptr<Session> s) {
    for (;;) {
        Outbound next;
        {
            std::lock_guard lock(s->mu);
            if (s->queue.empty()) {
                s->draining = false;
                co_return;
            }
            next = std::move(s->queue.front());
            s->queue.pop_front();
        }
        if (auto sent = co_await s->out->send(next.host, next.port, next.payload); !sent)
            note(*ch, fmt::format("send to {}:{}: {}", next.host, next.port, sent.error().text));
    }
}

void queue_outbound(const std::shared_ptr<Channel>& ch, const std::shared_ptr<Session>& s, Outbound item) {
    {
        std::lock_guard lock(s->mu);
        if (s->queue.size() >= kOutboundQueue) return;
        s->queue.push_back(std::move(item));
        if (s->draining) return;
        s->draining = true;
    }
    asio::co_spawn(s->out_worker, drain_outbound(ch, s), asio::detached);
}

asio::awaitable<void> handle_datagram(std::shared_ptr<Channel> ch, ByteView datagram, udp::endpoint from) {
    auto hello = open_client_datagram(ch->key, datagram, ch->node->policy);
    if (!hello) {
        bump(ch->counters.bad);
        note(*ch, hello.error().text);
        co_return;
    }
    bump(ch->counters.authed);
    bump(ch->counters.bytes_up, hello->payload.size());
    const auto& options = ch->node->options;
    auto key = std::pair{from, hello->session_id};
    auto it = ch->sessions.find(key);
    if (it == ch->sessions.end()) {
        auto s = std::make_shared<Session>(options.udp_drop_every,
                                           options.udp_echo ? ch->worker : session_worker(*ch));
        if (!options.udp_echo) {
            auto out = UdpOut::open(s->out_worker);
            if (!out) {
                note(*ch, "outbound socket: " + out.error().text);
                co_return;
            }
            s->out.emplace(std::move(*out));
        }
        s->client = from;
        s->id = hello->session_id;
        it = ch->sessions.emplace(key, s).first;
        bump(ch->counters.sessions);
        if (s->out) asio::co_spawn(s->out_worker, session_replies(ch, s), asio::detached);
    }
    auto session = it->second;
    session->last = Clock::now();
    if (session->drops.next()) {
        bump(ch->counters.dropped);
        co_return;
    }
    if (!session->out) {
        co_await send_reply(ch, session, std::move(hello->payload));
        co_return;
    }
    queue_outbound(ch, session, Outbound{std::move(hello->host), hello->port, std::move(hello->payload)});
}

// Datagrams already queued are taken with plain non-blocking receives: an asynchronous receive
// for each would cost a trip through the scheduler per datagram, which at speed is what lets the
// socket's queue overflow. The loop waits only once the queue is empty.
asio::awaitable<void> receive_loop(std::shared_ptr<Channel> ch) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    udp::endpoint from;
    boost::system::error_code ec;
    ch->socket.non_blocking(true, ec);
    if (ec) co_return;
    for (;;) {
        const std::size_t n = ch->socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec] = co_await ch->socket.async_wait(udp::socket::wait_read, use_tuple);
            if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) co_return;
            continue;
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) continue;
        bump(ch->counters.datagrams);
        co_await handle_datagram(ch, ByteView(buf.data(), n), from);
    }
}

asio::awaitable<void> sweep_loop(std::shared_ptr<Channel> ch) {
    asio::steady_timer timer(ch->worker);
    for (;;) {
        timer.expires_after(kSweepEvery);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        auto now = Clock::now();
        for (auto it = ch->sessions.begin(); it != ch->sessions.end();) {
            if (now - it->second->last.load() < kSessionIdle) {
                ++it;
                continue;
            }
            if (it->second->out)
                asio::post(it->second->out_worker, [s = it->second] {
                    boost::system::error_code ignored;
                    s->out->socket().close(ignored);
                });
            it = ch->sessions.erase(it);
        }
    }
}

}  // namespace

Result<udp::socket> bind_datagram_socket(asio::any_io_executor worker, const HostPort& at) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(at.host, ec);
    if (ec)
        return tessel::fail(tessel::ErrorKind::InvalidInput,
                            fmt::format("--udp {}: not an address", at.host));
    udp::endpoint ep(addr, at.port);
    udp::socket socket(worker);
    socket.open(ep.protocol(), ec);
    if (!ec) socket.bind(ep, ec);
    if (ec)
        return tessel::fail(tessel::ErrorKind::AddrInUse, fmt::format("--udp {}: {}", at.host, ec.message()));
    // Every client's datagrams queue here while one worker opens them: the default queue (a few
    // hundred small datagrams) overflows whenever the worker is descheduled for a few ms. The
    // forced form passes net.core.rmem_max where the node may (it runs as root in the tests).
    int bytes = kDatagramReceiveBuffer;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return socket;
}

Status start_datagram_channel(udp::socket socket, std::shared_ptr<NodeShared> node,
                              DatagramCounters& counters, IoPool* pool) {
    auto key =
        tessel::crypto::Aead::create(tessel::crypto::AeadAlgorithm::Aes256Gcm, *node->options.aead_key);
    if (!key) return tessel::fail(key.error());
    auto worker = socket.get_executor();
    auto ch = std::make_shared<Channel>(worker, std::move(node), counters, std::move(*key), pool);
    if (ch->node->options.udp_wrong_source) {
        boost::system::error_code ec;
        auto at = socket.local_endpoint(ec);
        udp::socket other(worker);
        if (!ec) other.open(at.protocol(), ec);
        if (!ec) other.bind(udp::endpoint(at.address(), 0), ec);
        if (ec) return tessel::fail(tessel::IoError::from_error_code(ec));
        ch->wrong_source.emplace(std::move(other));
    }
    ch->socket = std::move(socket);
    asio::co_spawn(worker, receive_loop(ch), asio::detached);
    asio::co_spawn(worker, sweep_loop(ch), asio::detached);
    return {};
}

}  // namespace ovra2_node
