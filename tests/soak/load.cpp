/*
 * Runs a mixed TCP and UDP load against pattern servers and checks with SHA-256 that every
 * completed exchange came through unaltered. A Loop supplies threads that live in one network
 * namespace; PatternServer and Load put their coroutines on such a loop. Load's workers open
 * streams directly or through a local SOCKS5 or HTTP proxy, send a Header naming seeds and
 * lengths, move both patterns at once and compare digests with the server. The UDP workers instead
 * send numbered datagrams that come back prefixed with their digest. Outcomes go to tallies chosen
 * by epoch, and workers run until `stopping_` is set.
 */
#include "load.hpp"

#include <array>
#include <cstring>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "crypto/digest.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"
#include "support/byte_stream.hpp"

namespace soak {

using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using tessel::crypto::Sha256;
using Digest = tessel::crypto::Sha256Digest;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Opens each exchange and travels as raw memory in host byte order, so both ends must share this
// layout. Four 64-bit fields leave no padding.
struct Header {
    std::uint64_t up_seed, up_len, down_seed, down_len;
};

// A failed compare-exchange reloads `cur`, so the loop ends as soon as another thread has stored
// something at least as large. With max 5 and v 7, a concurrent store of 9 makes `cur` 9, and the
// 7 is dropped.
void raise_max(std::atomic<std::uint64_t>& max, std::uint64_t v) {
    for (auto cur = max.load(); v > cur && !max.compare_exchange_weak(cur, v);) {
    }
}

// Counts a stream as live for exactly the lifetime of the object, whichever way the coroutine
// ends. The peak is raised with the value the increment returned, so this stream is included in
// it.
struct Live {
    explicit Live(std::shared_ptr<Counts> c) : c_(std::move(c)) { raise_max(c_->max_live, ++c_->live); }
    ~Live() { --c_->live; }
    std::shared_ptr<Counts> c_;
};

// Sends the pattern and gives the digest of what it sent, so neither end generates it twice.
awaitable<Digest> send_pattern(tcp::socket& s, std::uint64_t seed, std::uint64_t total) {
    Sha256 hash;
    testing_support::Pattern pattern(seed);
    std::vector<std::uint8_t> buf(kChunk);
    for (std::uint64_t done = 0; done < total;) {
        // The last piece is shortened to fit: a total of 150000 goes out as 65536, 65536 and 18928
        // bytes. A total of 0 sends nothing and yields the digest of empty input.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - done));
        pattern.fill(std::span(buf.data(), n));
        hash.update({buf.data(), n});
        co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
        done += n;
    }
    co_return hash.finish();
}

// Hashes exactly `total` bytes in whatever pieces they arrive, since the digest does not depend on
// how the stream was cut. An early end of the stream throws out of the read.
awaitable<Digest> receive_digest(tcp::socket& s, std::uint64_t total) {
    Sha256 hash;
    std::vector<std::uint8_t> buf(kChunk);
    for (std::uint64_t done = 0; done < total;) {
        // Never asks for more than is left, because on an upload the client's digest follows
        // directly on the same stream and has to stay unread for the next step.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - done));
        const auto n = co_await s.async_read_some(asio::buffer(buf.data(), want), use_awaitable);
        hash.update({buf.data(), n});
        done += n;
    }
    co_return hash.finish();
}

// Serves any number of exchanges on one stream, one after the other. Waiting for the next Header
// is where a finished client's close shows up, as an exception that ends the loop.
awaitable<void> serve_stream(tcp::socket s, std::shared_ptr<Counts> counts) {
    Live live(counts);
    try {
        for (;;) {
            Header h{};
            co_await asio::async_read(s, asio::buffer(&h, sizeof h), use_awaitable);
            // The client follows its upload with the digest of what it sent.
            auto receive_upload = [&]() -> awaitable<std::array<Digest, 2>> {
                std::array<Digest, 2> got{co_await receive_digest(s, h.up_len), {}};
                co_await asio::async_read(s, asio::buffer(got[1]), use_awaitable);
                co_return got;
            };
            // Both directions run together, as they do in the client's exchange(). If both ends
            // sent first and read later, a transfer larger than the socket buffers would stall
            // with neither side reading.
            const auto [sent, got] =
                co_await tessel::runtime::all(send_pattern(s, h.down_seed, h.down_len), receive_upload());
            if (got[0] == got[1])
                ++counts->good;
            else
                ++counts->bad;
            // What was sent comes first, what was received second; exchange() reads them in that
            // order. They are written only after the whole download, so the client finds them
            // right behind its last pattern byte.
            const std::array<Digest, 2> answer{sent, got[0]};
            co_await asio::async_write(s, asio::buffer(answer), use_awaitable);
        }
    } catch (const std::exception&) {
        // The client ended the stream (normally after its last exchange).
    }
}

awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Counts> counts) {
    for (;;) {
        auto s = co_await acceptor.async_accept(use_awaitable);
        asio::co_spawn(acceptor.get_executor(), serve_stream(std::move(s), counts), asio::detached);
    }
}

// Replies with the 32-byte digest of the datagram followed by the datagram itself. The sender can
// then tell a reply altered on the way back from one whose request was already altered when it got
// here.
awaitable<void> echo_datagrams(udp::socket s, std::shared_ptr<Counts> counts) {
    std::vector<std::uint8_t> in(65536), out;
    for (;;) {
        udp::endpoint from;
        const auto n = co_await s.async_receive_from(asio::buffer(in), from, use_awaitable);
        const auto d = tessel::crypto::sha256({in.data(), n});
        out.assign(d.begin(), d.end());
        out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        ++counts->good;
        co_await s.async_send_to(asio::buffer(out), from, use_awaitable);
    }
}

// Reads one byte at a time so that nothing after the blank line is consumed; those bytes would
// already belong to the tunnelled stream, and the caller has no way to put them back.
awaitable<std::string> read_head(tcp::socket& s) {
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n")) {
        co_await asio::async_read(s, asio::buffer(&c, 1), use_awaitable);
        head.push_back(c);
        if (head.size() > 8192) throw std::runtime_error("proxy answer head too long");
    }
    co_return head;
}

}  // namespace

Loop::Loop(const testing_support::NetNs& ns, int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, &ns] {
            // A network namespace is a property of the thread, so each one enters it before
            // running any handler; sockets opened by the coroutines then land in `ns`.
            testing_support::enter(ns);
            io_.run();
        });
    // Sockets are made by the loop's threads; wait until they are all inside.
    std::atomic<int> ready{0};
    // The handlers refer to the local `ready`, so the constructor must not return before the last
    // of them has counted.
    for (int i = 0; i < threads; ++i) asio::post(io_, [&] { ++ready; });
    while (ready < threads) std::this_thread::sleep_for(1ms);
}

// Stopping abandons whatever is still queued or suspended instead of finishing it, so a Load on
// this loop has to be stopped first.
Loop::~Loop() {
    io_.stop();
    for (auto& t : threads_) t.join();
}

// Detached: no one receives a result, and an exception that leaves the task is dropped. A task has
// to record its own outcome.
void Loop::spawn(awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::detached); }

// Blocks until the loop has opened every socket, so clients may connect as soon as the constructor
// returns. It must not be called from the loop's only thread, which would then wait for itself.
PatternServer::PatternServer(Loop& loop, const std::vector<std::string>& addresses) {
    // Made on the loop's thread, so the sockets belong to its namespace.
    std::promise<void> done;
    asio::post(loop.io(), [&] {
        try {
            for (const auto& a : addresses) {
                const auto ip = asio::ip::make_address(a);
                // Each address gets two TCP listeners with the same service but separate counts,
                // so that the traffic of the two ports can be told apart.
                for (auto [port, counts] : {std::pair{kTcpPort, tcp_}, std::pair{kStormPort, storm_}}) {
                    tcp::acceptor acc(loop.io());
                    acc.open(tcp::v4());
                    acc.set_option(tcp::acceptor::reuse_address(true));
                    acc.bind({ip, port});
                    acc.listen(4096);
                    loop.spawn(accept_loop(std::move(acc), counts));
                }
                udp::socket u(loop.io(), udp::endpoint(ip, kUdpPort));
                loop.spawn(echo_datagrams(std::move(u), udp_));
            }
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    // Rethrows here what failed on the loop, such as a port already in use. Waiting also keeps the
    // captured references valid while the handler runs.
    done.get_future().get();
}

const char* via_name(Via v) {
    switch (v) {
        case Via::Plain: return "plain";
        case Via::Socks5: return "socks5";
        case Via::HttpConnect: return "http-connect";
    }
    return "?";
}

// Gives a stream on which the next byte in either direction belongs to the target: proxy
// handshakes are read to their exact end. A refusal or failed connect throws.
awaitable<tcp::socket> open_stream(Via via, tcp::endpoint target) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (via == Via::Plain) {
        co_await s.async_connect(target, use_awaitable);
        co_return s;
    }
    const auto loopback = asio::ip::address_v4::loopback();
    co_await s.async_connect({loopback, via == Via::Socks5 ? kSocksPort : kHttpProxyPort}, use_awaitable);
    if (via == Via::HttpConnect) {
        const auto hp = fmt::format("{}:{}", target.address().to_string(), target.port());
        const auto req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", hp);
        co_await asio::async_write(s, asio::buffer(req), use_awaitable);
        const auto head = co_await read_head(s);
        if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200"))
            throw std::runtime_error("CONNECT answered " + head.substr(0, head.find('\r')));
        co_return s;
    }
    // SOCKS version 5, offering one method: 0, no authentication. The proxy must pick that very
    // method.
    std::array<std::uint8_t, 3> greeting{5, 1, 0};
    std::array<std::uint8_t, 2> method{};
    co_await asio::async_write(s, asio::buffer(greeting), use_awaitable);
    co_await asio::async_read(s, asio::buffer(method), use_awaitable);
    if (method[0] != 5 || method[1] != 0) throw std::runtime_error("SOCKS5 method refused");
    // Version 5, CONNECT, a reserved zero and address type IPv4, then four address bytes and the
    // port in network order: port 8080 (0x1f90) becomes 0x1f, 0x90. to_v4() throws for an IPv6
    // target.
    std::array<std::uint8_t, 10> req{5, 1, 0, 1};
    const auto ip = target.address().to_v4().to_bytes();
    std::memcpy(req.data() + 4, ip.data(), 4);
    req[8] = static_cast<std::uint8_t>(target.port() >> 8);
    req[9] = static_cast<std::uint8_t>(target.port() & 0xff);
    co_await asio::async_write(s, asio::buffer(req), use_awaitable);
    // Ten bytes is the length of a reply that carries an IPv4 bound address; its second byte is
    // the result, 0 for success.
    std::array<std::uint8_t, 10> reply{};
    co_await asio::async_read(s, asio::buffer(reply), use_awaitable);
    if (reply[1] != 0) throw std::runtime_error(fmt::format("SOCKS5 reply {}", reply[1]));
    co_return s;
}

// The client's side of serve_stream(). It leaves the stream open and positioned for another
// exchange, which idle() relies on.
awaitable<void> exchange(tcp::socket& s, std::uint64_t seed, std::uint64_t up, std::uint64_t down) {
    // The XOR gives the download a seed different from the upload's, so the two directions do not
    // carry the same pattern.
    const Header h{seed, up, seed ^ 0xd0d0d0d0ull, down};
    co_await asio::async_write(s, asio::buffer(&h, sizeof h), use_awaitable);
    auto upload = [&]() -> awaitable<Digest> {
        const Digest d = co_await send_pattern(s, h.up_seed, up);
        co_await asio::async_write(s, asio::buffer(d), use_awaitable);
        co_return d;
    };
    const auto [sent, got] = co_await tessel::runtime::all(upload(), receive_digest(s, down));
    // The server's digest of what it sent, then of what it received.
    std::array<Digest, 2> server{};
    co_await asio::async_read(s, asio::buffer(server), use_awaitable);
    if (got != server[0]) throw std::runtime_error("download altered");
    if (server[1] != sent) throw std::runtime_error("upload altered");
}

// Turns the outcome of `op` into text: empty for success, otherwise the reason.
awaitable<std::string> attempt(awaitable<void> op, Clock::duration limit) {
    std::string error;
    // Never fails, so the limit ends it only when it is still running.
    auto guarded = [&]() -> awaitable<void> {
        // The inner try is needed because an exception rethrown from a handler is not caught by
        // the other handlers of the same try; this way the unwrapped cause still reaches the ones
        // below.
        try {
            try {
                co_await std::move(op);
            } catch (const asio::multiple_exceptions& e) {
                // Both halves of a transfer failed: the first failure is the cause.
                std::rethrow_exception(e.first_exception());
            }
        } catch (const boost::system::system_error& e) {
            error = e.code().message();
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    // Replaces anything guarded() may have left in `error`, so an operation cut off by the limit
    // is reported as a timeout.
    if (!co_await tessel::runtime::with_timeout(guarded(), limit)) error = "timed out";
    co_return error;
}

// Every failure is counted, but only the first eight texts are kept, so a long outage does not
// pile up messages.
void Tally::fail(const std::string& what) {
    ++failed_;
    std::lock_guard lock(m_);
    if (errors_.size() < 8) errors_.push_back(what);
}

std::vector<std::string> Tally::errors() const {
    std::lock_guard lock(m_);
    return errors_;
}

Load::Load(Loop& loop, Mix mix) : loop_(loop), mix_(std::move(mix)) {
    // Counted before the spawn, so stop() cannot see zero while a worker is still waiting to
    // start.
    auto start = [this](awaitable<void> task) {
        ++running_;
        loop_.spawn(std::move(task));
    };
    for (int i = 0; i < mix_.bulk_workers; ++i) start(bulk(i));
    for (int i = 0; i < mix_.short_workers; ++i) start(small(i));
    for (int i = 0; i < mix_.idle_conns; ++i) start(idle(i));
    // datagrams() takes its index modulo the number of targets, so an empty list must start no
    // worker.
    if (!mix_.udp_targets.empty())
        for (int i = 0; i < 2; ++i) start(datagrams(i));
}

Load::~Load() { stop(); }

void Load::stop() {
    stopping_ = true;
    // Workers notice between exchanges; the longest waits are bounded by their time limits.
    const auto end = Clock::now() + 90s;
    while (running_ > 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
}

namespace {

// An exchange on a fresh stream within `limit`; the error text, empty when it went through.
awaitable<std::string> one(Via via, tcp::endpoint target, std::uint64_t seed, std::uint64_t up,
                           std::uint64_t down, Clock::duration limit) {
    auto work = [&]() -> awaitable<void> {
        auto s = co_await open_stream(via, target);
        co_await exchange(s, seed, up, down);
    };
    auto error = co_await attempt(work(), limit);
    if (!error.empty()) error = fmt::format("{} to {}: {}", via_name(via), target.address().to_string(), error);
    co_return error;
}

}  // namespace

awaitable<void> Load::bulk(int n) {
    for (std::uint64_t i = 0; !stopping_; ++i) {
        // Walks through every route for one target before moving to the next. With 3 routes and 2
        // targets, worker 0 uses target 0 for i = 0 to 2 and target 1 for 3 to 5, then starts
        // over. Adding `n` makes workers start at different places. Both lists must be non-empty.
        const auto via = mix_.vias[(i + n) % mix_.vias.size()];
        const auto target = mix_.targets[(i / mix_.vias.size() + n) % mix_.targets.size()];
        // Read before the exchange, so pick() learns the epoch it began in even if `epoch_`
        // changes meanwhile.
        const int since = epoch_;
        // The worker number sits above bit 40 and the round below it, so seeds do not repeat
        // between workers. small() and idle() add 100, 200 and 300 to keep the kinds apart while
        // each has fewer than 100 workers.
        auto err = co_await one(via, target, (std::uint64_t(n) << 40) | i, mix_.bulk_bytes, mix_.bulk_bytes, 120s);
        auto& tally = pick(&Tallies::bulk, since);
        err.empty() ? tally.ok(2 * mix_.bulk_bytes) : tally.fail(err);
    }
    --running_;
}

awaitable<void> Load::small(int n) {
    for (std::uint64_t i = 0; !stopping_; ++i) {
        const auto via = mix_.vias[(i + n) % mix_.vias.size()];
        const auto target = mix_.targets[(i / mix_.vias.size() + n) % mix_.targets.size()];
        const int since = epoch_;
        auto err = co_await one(via, target, (std::uint64_t(100 + n) << 40) | i, 2048, 16384, 30s);
        auto& tally = pick(&Tallies::small, since);
        err.empty() ? tally.ok(2048 + 16384) : tally.fail(err);
        co_await tessel::runtime::sleep_for(50ms);
    }
    --running_;
}

// Checks that a stream survives a long silence: one exchange, a pause of `idle_for`, then another
// on the same stream.
awaitable<void> Load::idle(int n) {
    for (std::uint64_t i = 0; !stopping_; ++i) {
        const auto via = mix_.vias[(i + n) % mix_.vias.size()];
        // Halving `n` pairs neighbours on one target: workers 0 and 1 share it in the same round
        // but start on different routes when there are several.
        const auto target = mix_.targets[(i + n / 2) % mix_.targets.size()];
        auto work = [&]() -> awaitable<void> {
            auto s = co_await open_stream(via, target);
            co_await exchange(s, (std::uint64_t(200 + n) << 40) | i, 512, 512);
            // Wakes early when the run ends, so stopping does not wait out the idle time.
            for (auto until = Clock::now() + mix_.idle_for; Clock::now() < until && !stopping_;)
                co_await tessel::runtime::sleep_for(200ms);
            co_await exchange(s, (std::uint64_t(300 + n) << 40) | i, 512, 512);
        };
        const int since = epoch_;
        // The pause is added to the limit, leaving 60 s for connecting and the two exchanges.
        const auto error = co_await attempt(work(), mix_.idle_for + 60s);
        auto& tally = pick(&Tallies::idle, since);
        // The 2048 bytes are two exchanges of 512 up and 512 down.
        if (error.empty())
            tally.ok(2048);
        else
            tally.fail(fmt::format("{} to {}: {}", via_name(via), target.address().to_string(), error));
    }
    --running_;
}

awaitable<void> Load::datagrams(int n) {
    const auto target = mix_.udp_targets[static_cast<std::size_t>(n) % mix_.udp_targets.size()];
    udp::socket s(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
    // Connecting makes the kernel deliver only datagrams that come from the target.
    s.connect(target);
    testing_support::Pattern pattern(0xda7a + static_cast<std::uint64_t>(n));
    std::vector<std::uint8_t> out, in(65536);
    for (std::uint64_t i = 0; !stopping_; ++i) {
        // Sizes run from 64 to 1163 bytes; i = 12 gives 64 + 1164 % 1100 = 128. The minimum leaves
        // room for the number.
        out.resize(64 + (i * 97) % 1100);
        pattern.fill(out);
        // Written after the fill, which would otherwise overwrite it.
        std::memcpy(out.data(), &i, sizeof i);
        co_await s.async_send(asio::buffer(out), use_awaitable);
        // Waits for this datagram's answer; older answers that arrive late are passed over.
        bool answered = false;
        const auto until = Clock::now() + 2s;
        while (!answered && Clock::now() < until) {
            // The limit is the time left, so late answers to earlier datagrams cannot stretch the
            // two seconds.
            auto got = co_await tessel::runtime::with_timeout(
                s.async_receive(asio::buffer(in), use_awaitable), until - Clock::now());
            if (!got) break;
            // A usable answer has at least 32 bytes of digest and the 8-byte number behind it.
            if (*got < 40 || std::memcmp(in.data() + 32, &i, sizeof i) != 0) continue;
            // Set before the contents are checked, so an altered answer counts as a failure and
            // not also as a loss.
            answered = true;
            const auto want = tessel::crypto::sha256(out);
            if (*got != 32 + out.size() || std::memcmp(in.data(), want.data(), 32) != 0 ||
                std::memcmp(in.data() + 32, out.data(), out.size()) != 0)
                pick(&Tallies::udp, epoch_).fail(fmt::format("datagram {} to {} came back altered", i, target.address().to_string()));
            else
                pick(&Tallies::udp, epoch_).ok(2 * out.size());
        }
        // Datagrams may go missing while faults are being injected, so only losses outside that
        // time are counted.
        if (!answered && !faulting_) ++udp_lost;
        co_await tessel::runtime::sleep_for(50ms);
    }
    --running_;
}

}  // namespace soak
