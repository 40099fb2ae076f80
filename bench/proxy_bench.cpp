// Proxy benchmark: a target server and a load generator that reaches it straight or through a
// SOCKS5 or HTTP CONNECT proxy, and the report that puts every row side by side.
//
//   proxy_bench serve --listen IP:PORT [--threads N]
//   proxy_bench run --row NAME --via direct|socks5|http [--proxy IP:PORT] --target HOST:PORT
//                   [--scenarios bulk,par64,connrate,latency,setup,idle,burstidle,short64,short256]
//                   [--size BYTES]
//                   [--duration S] [--samples N] [--idle-conns N] [--threads N]
//                   [--pid NAME:PID]... [--out FILE]
//   proxy_bench report FILE
//   proxy_bench keygen            (an X25519 key pair: private and public, hex)
//
// The target speaks first-byte commands so that one server serves every scenario:
//   'G' + 8-byte big-endian N  sends N bytes, then ends its sending side
//   'E'                        echoes until end of stream
//   'R' + 32 bytes             answers 32 bytes and ends its sending side
// Every exchange is client-first, so a proxy handshake never has target bytes behind it.

#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "bench/proxy_report.hpp"
#include "crypto/x25519.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Errors arrive as the first element of the result instead of as exceptions, so each coroutine can
// turn them into a text or end quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Serves as the size of the server's payload block and of the client's read buffer in downloads.
constexpr std::size_t kChunk = 256 * 1024;
// Size of the request and of the answer in the 'R', latency and idle exchanges. Client and server
// share it, so both sides expect the same number of bytes.
constexpr std::size_t kSmall = 32;

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "proxy_bench: %s\n", why.c_str());
    std::exit(2);
}

// Splits at the last colon, so an IPv6 address is written without brackets. The address has to be
// numeric, since nothing is resolved here.
tcp::endpoint parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) usage("not IP:PORT: " + text);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(text.substr(0, colon), ec);
    if (ec) usage("not an IP address: " + text);
    return {addr, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

// A failure is ignored because the option affects timing, not whether the exchange works.
void set_no_delay(tcp::socket& s) {
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

// One io_context per thread. A single context run by several threads passes every readiness
// event through whichever thread runs its reactor, and that one thread, not the proxy under
// test, then capped the connection rate.
class ContextPool {
  public:
    // At least one context exists even for 0 threads: next() divides by the count and run() uses
    // the first one unconditionally.
    explicit ContextPool(unsigned threads) {
        for (unsigned i = 0; i < std::max(threads, 1u); ++i)
            contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
    // Hands the contexts out in turn, so 64 streams on 4 contexts make 16 each. The counter is a
    // plain integer, so this is called by one thread, before run().
    asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
    std::size_t size() const { return contexts_.size(); }
    asio::io_context& at(std::size_t i) { return *contexts_[i]; }
    // Runs every context on a thread of its own until none has work left.
    void run() {
        // The first context runs on the calling thread and the others on threads of their own. The
        // scenarios rely on this as their end signal: when run() returns, the coroutines they
        // spawned have finished and the results can be read without a lock.
        std::vector<std::thread> pool;
        for (std::size_t i = 1; i < contexts_.size(); ++i)
            pool.emplace_back([c = contexts_[i].get()] { c->run(); });
        contexts_[0]->run();
        for (auto& t : pool)
            t.join();
    }
    // May be called while the contexts are running, as the signal handler in cmd_serve does from a
    // thread of the pool.
    void stop() {
        for (auto& c : contexts_)
            c->stop();
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::size_t next_ = 0;
};

// ---------------------------------------------------------------- target server

std::vector<char> make_payload() {
    std::vector<char> p(kChunk);
    // The first byte values are 7, 138 and 13 (269 - 256). As 131 is odd, all 256 values occur
    // before the pattern repeats.
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<char>(i * 131 + 7);
    return p;
}

const std::vector<char>& payload() {
    // Built once on first use, which C++ guards against several threads arriving together, and
    // read-only afterwards, so the server's threads share it.
    static const std::vector<char> p = make_payload();
    return p;
}

// Discards input until the peer closes or the connection fails. Closing a socket with unread input
// makes TCP send a reset, which could cut off an answer still on its way.
asio::awaitable<void> drain_until_eof(tcp::socket& s) {
    std::array<char, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
        if (ec) co_return;
    }
}

// Serves one command per connection and owns the socket, so each return closes it. An unknown
// first byte falls through the branches and closes the connection without an answer.
asio::awaitable<void> serve_conn(tcp::socket s) {
    set_no_delay(s);
    std::array<char, 1 + 8> head{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(head.data(), 1), kTuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    if (head[0] == 'G') {
        auto [lec, ln] = co_await asio::async_read(s, asio::buffer(head.data() + 1, 8), kTuple);
        if (lec) co_return;
        std::uint64_t left = 0;
        // Most significant byte first: 0,0,0,0,0,0,1,0 becomes 256. The cast to unsigned keeps a
        // byte of 0x80 or more from being sign-extended over the bits already collected.
        for (int i = 1; i <= 8; ++i)
            left = left << 8 | static_cast<std::uint8_t>(head[i]);
        const auto& p = payload();
        while (left > 0) {
            // The last block is cut to what is left. 600000 bytes go out as 262144, 262144 and
            // 75712.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, p.size()));
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(p.data(), take), kTuple);
            if (wec) co_return;
            left -= take;
        }
        s.shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain_until_eof(s);
    } else if (head[0] == 'E') {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            // Leaves the loop instead of the coroutine, because the sending side is still to be
            // shut down below; that is how the client learns that the echo has ended.
            if (rec) break;
            // The next read waits until this write is done, so a client that stops reading also
            // stops the server from taking in more.
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), rn), kTuple);
            if (wec) break;
        }
        s.shutdown(tcp::socket::shutdown_send, ignored);
    } else if (head[0] == 'R') {
        std::array<char, kSmall> req;
        auto [rec, rn] = co_await asio::async_read(s, asio::buffer(req), kTuple);
        if (rec) co_return;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kTuple);
        if (wec) co_return;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain_until_eof(s);
    }
}

// The acceptor is borrowed from the vector in cmd_serve, which lives until the pool has stopped
// running.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;  // EMFILE and friends: keep serving the connections we have
        }
        // Spawned on the acceptor's executor, so a connection stays on the thread that accepted
        // it.
        auto conn = serve_conn(std::move(s));
        asio::co_spawn(acceptor.get_executor(), std::move(conn), asio::detached);
    }
}

int cmd_serve(const std::vector<std::string>& args) {
    std::string listen = "127.0.0.1:9000";
    unsigned threads = 4;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--listen" && i + 1 < args.size())
            listen = args[++i];
        else if (args[i] == "--threads" && i + 1 < args.size())
            threads = static_cast<unsigned>(std::stoul(args[++i]));
        else
            usage("serve: unknown argument " + args[i]);
    }
    // Declared before the acceptors, so that they are destroyed before the contexts they belong
    // to.
    ContextPool pool(threads);
    const auto ep = parse_endpoint(listen);
    // A listening socket per thread on the same port; the system spreads new connections.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(pool.at(i)));
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // SO_REUSEPORT has to be set on each socket before its bind. Without it the second bind to
        // the same port would fail.
        const int one = 1;
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        acceptor.bind(ep);
        acceptor.listen(4096);
        auto loop = accept_loop(acceptor);
        asio::co_spawn(pool.at(i), std::move(loop), asio::detached);
    }
    // Either signal stops all contexts, which lets run() below return and the command end with
    // status 0.
    asio::signal_set signals(pool.at(0), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { pool.stop(); });
    // Printed after the listen calls, so whoever waits for this line can connect right away: the
    // kernel queues connections until the loops accept them. The flush matters when stdout is a
    // pipe.
    fmt::print("LISTEN {}\n", listen);
    std::fflush(stdout);
    pool.run();
    return 0;
}

// ---------------------------------------------------------------- client side

enum class Via { Direct, Socks5, Http };

// Either proxy or direct is filled in, depending on via. The host is kept as text because a proxy
// may be asked to resolve it.
struct Target {
    Via via = Via::Direct;
    tcp::endpoint proxy;
    tcp::endpoint direct;  // where Via::Direct connects
    std::string host;      // the target as the proxy is asked for it
    std::uint16_t port = 0;
};

// A type of its own lets a variant tell an error text from an open socket.
struct Failed {
    std::string text;
};
using Opened = std::variant<tcp::socket, Failed>;

// Returns nothing on success and the error text otherwise. On success the reply has been read to
// its last byte, so the next byte on the socket comes from the target.
asio::awaitable<std::optional<std::string>> socks5_handshake(tcp::socket& s, const Target& t) {
    // Version 5 with a single method on offer, 0 for no authentication. Any other choice by the
    // proxy is therefore a refusal.
    const std::array<std::uint8_t, 3> greeting{5, 1, 0};
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(greeting), kTuple); ec)
        co_return "greeting: " + ec.message();
    std::array<std::uint8_t, 2> method{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(method), kTuple); ec)
        co_return "method: " + ec.message();
    if (method[0] != 5 || method[1] != 0) co_return "method refused";

    std::vector<std::uint8_t> req{5, 1, 0};
    boost::system::error_code aec;
    // A dotted IPv4 host is sent as type 1 with its 4 bytes. Anything else goes as type 3, a name
    // behind a length byte, and is left to the proxy to resolve; that includes an IPv6 address
    // written as text.
    const auto addr = asio::ip::make_address_v4(t.host, aec);
    if (!aec) {
        req.push_back(1);
        const auto b = addr.to_bytes();
        req.insert(req.end(), b.begin(), b.end());
    } else {
        req.push_back(3);
        req.push_back(static_cast<std::uint8_t>(t.host.size()));
        req.insert(req.end(), t.host.begin(), t.host.end());
    }
    // High byte first: port 9000 is sent as 35 and 40, since 35 * 256 + 40 = 9000.
    req.push_back(static_cast<std::uint8_t>(t.port >> 8));
    req.push_back(static_cast<std::uint8_t>(t.port & 0xff));
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kTuple); ec)
        co_return "request: " + ec.message();

    std::array<std::uint8_t, 4 + 255 + 2> reply{};
    // The fifth byte is the first one that can tell a name's length, so five bytes are enough to
    // work out the rest for each address type.
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply.data(), 5), kTuple); ec)
        co_return "reply: " + ec.message();
    if (reply[1] != 0) co_return fmt::format("reply code {}", reply[1]);
    // Five bytes read: the rest of the bound address and the port.
    std::size_t rest = 0;
    switch (reply[3]) {
        case 1:
            // The fifth byte was already the first byte of the address, so one less is
            // outstanding: 4 + 2 - 1 = 5.
            rest = 4 + 2 - 1;
            break;
        case 3:
            // For a name the fifth byte is its length and not part of it, so nothing is
            // subtracted: a length of 9 leaves 9 + 2 = 11.
            rest = reply[4] + 2u;
            break;
        case 4:
            rest = 16 + 2 - 1;
            break;
        default:
            co_return "reply atyp";
    }
    // The bound address is not used but has to be consumed. Left in the socket, it would be taken
    // for the start of the target's answer.
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply.data() + 5, rest), kTuple); ec)
        co_return "reply: " + ec.message();
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> http_connect(tcp::socket& s, const Target& t) {
    const std::string authority = fmt::format("{}:{}", t.host, t.port);
    const std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kTuple); ec)
        co_return "request: " + ec.message();
    std::string head;
    std::array<char, 512> buf;
    // The head may arrive in pieces. Searching everything collected so far also finds a blank line
    // that was split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) co_return "response: " + ec.message();
        head.append(buf.data(), n);
        // Bounds the loop for a proxy that keeps sending without ever ending its head.
        if (head.size() > 8192) co_return "response head too long";
    }
    // Only the three characters after the first space decide, so "HTTP/1.1 200 OK" and a 1.0 reply
    // with 200 both pass. Otherwise the status line becomes the error text.
    const auto sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0)
        co_return "refused: " + head.substr(0, head.find('\r'));
    // The target sends nothing before the client does, so nothing may follow the blank line. Extra
    // bytes are already out of the socket and would be missing from the later exchange, hence the
    // error.
    if (head.size() != head.find("\r\n\r\n") + 4) co_return "bytes after the response head";
    co_return std::nullopt;
}

// A connection to the target, through the proxy when there is one.
asio::awaitable<Opened> open_conn(const Target& t) {
    // The socket uses the executor of the calling coroutine, so the connection stays on that
    // coroutine's context. The target is held by reference and has to outlive the call.
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    const tcp::endpoint to = t.via == Via::Direct ? t.direct : t.proxy;
    if (auto [ec] = co_await s.async_connect(to, kTuple); ec) co_return Failed{"connect: " + ec.message()};
    set_no_delay(s);
    std::optional<std::string> err;
    if (t.via == Via::Socks5)
        err = co_await socks5_handshake(s, t);
    else if (t.via == Via::Http)
        err = co_await http_connect(s, t);
    // Returning the error destroys the socket and so closes a connection whose handshake failed.
    if (err) co_return Failed{std::move(*err)};
    co_return std::move(s);
}

// One 'R' exchange on a fresh connection.
asio::awaitable<std::optional<std::string>> request_response(const Target& t) {
    // Returns nothing on success. The socket lives in this frame, so it is closed on the way out,
    // which ends the server's wait for the end of the stream.
    auto opened = co_await open_conn(t);
    if (auto* f = std::get_if<Failed>(&opened)) co_return std::move(f->text);
    auto& s = std::get<tcp::socket>(opened);
    // Command and request go out in one write, so the exchange costs a single round trip after the
    // connection is set up.
    std::array<char, 1 + kSmall> req{};
    req[0] = 'R';
    std::memset(req.data() + 1, 'x', kSmall);
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kTuple); ec)
        co_return "write: " + ec.message();
    std::array<char, kSmall> reply;
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), kTuple); ec)
        co_return "read: " + ec.message();
    co_return std::nullopt;
}

// ---------------------------------------------------------------- process figures

struct ProcFigures {
    double cpu_seconds = 0;
    std::uint64_t rss_bytes = 0;
};

// One pass over /proc maps each parent to its children. The result list then doubles as the work
// queue: children are appended while the loop walks it, so grandchildren are reached too. The root
// is listed first, whether or not it was found.
std::vector<int> process_tree(int root) {
    std::map<int, std::vector<int>> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        // A process can exit between the listing and this read; it is then skipped.
        if (!std::getline(in, line)) continue;
        // The process name stands in parentheses and may itself contain spaces or a ')', so the
        // last one marks its end. From "42 (a b) S 7" the stream below gets "S 7".
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]])
            out.push_back(c);
    return out;
}

// CPU time and resident memory of a process and all its descendants.
ProcFigures read_figures(int pid) {
    ProcFigures f;
    // The times in stat are counted in clock ticks. At 100 ticks per second, 250 ticks are 2.5
    // seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int p : process_tree(pid)) {
        std::ifstream stat(fmt::format("/proc/{}/stat", p));
        std::string line;
        if (std::getline(stat, line)) {
            const auto close = line.rfind(')');
            std::istringstream rest(line.substr(close + 2));
            // Index 0 holds field 3, so field k is at k - 3: 14 is at 11 and 15 at 12.
            std::vector<std::string> fields;
            for (std::string w; rest >> w;)
                fields.push_back(w);
            // Fields after the name start at "state" (3); utime and stime are 14 and 15.
            if (fields.size() > 12) f.cpu_seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        }
        // VmRSS is given in kB, hence the factor 1024. A page shared by several processes of the
        // tree counts once for each of them. A process without such a line adds nothing.
        std::ifstream status(fmt::format("/proc/{}/status", p));
        for (std::string l; std::getline(status, l);)
            if (l.starts_with("VmRSS:")) f.rss_bytes += std::stoull(l.substr(6)) * 1024;
    }
    return f;
}

// The pid is the root of a process tree; its descendants are included in the figures.
struct Watched {
    std::string name;
    int pid = 0;
};

class CpuMeter {
  public:
    explicit CpuMeter(const std::vector<Watched>& procs) : procs_(procs), start_(Clock::now()) {
        for (const auto& p : procs_)
            before_.push_back(read_figures(p.pid).cpu_seconds);
    }
    // ";cpu=<percent of one core used by the watched processes since construction>", or nothing
    // when none is watched.
    // Processes that fork per connection lose the time of children that exited meanwhile; such a
    // negative figure says nothing and is left out.
    std::string field() const {
        if (procs_.empty()) return {};
        const double p = percent();
        return p < 0 ? std::string() : fmt::format(";cpu={:.0f}", p);
    }
    // Can be called repeatedly, always measuring from construction. 7.5 CPU seconds in 5 seconds
    // of wall time give 150, so more than 100 means more than one core.
    double percent() const {
        const double wall = std::chrono::duration<double>(Clock::now() - start_).count();
        double used = 0;
        for (std::size_t i = 0; i < procs_.size(); ++i)
            used += read_figures(procs_[i].pid).cpu_seconds - before_[i];
        return wall > 0 ? 100.0 * used / wall : 0;
    }

  private:
    // A reference, so the list has to outlive the meter and keep its order, because before_ is
    // matched to it by index.
    const std::vector<Watched>& procs_;
    Clock::time_point start_;
    std::vector<double> before_;
};

// ---------------------------------------------------------------- scenarios

struct RunOptions {
    std::string row;
    Target target;
    std::vector<std::string> scenarios{"bulk", "par64", "connrate", "latency", "setup", "idle"};
    // 4 GiB, or 4294967296 bytes, shared among the streams of a download.
    std::uint64_t size = 4ull << 30;
    double duration = 5;
    std::size_t samples = 20000;
    std::size_t setup_samples = 300;
    std::size_t idle_conns = 1000;
    unsigned threads = 4;
    std::vector<Watched> procs;
    std::string out;
};

// Downloads `bytes` on `streams` parallel connections; bytes per second, or an error.
std::expected<double, std::string> download(const RunOptions& o, std::uint64_t bytes, unsigned streams) {
    // No more contexts than streams, so bulk runs on a single thread.
    ContextPool pool(std::min(o.threads, streams));
    std::atomic<std::uint64_t> received{0};
    std::atomic<unsigned> done{0};
    std::mutex mu;
    std::string error;
    // With the default size and 64 streams each one fetches 67108864 bytes. A remainder is
    // dropped, and the rate is computed from the bytes actually received.
    const std::uint64_t each = bytes / streams;
    // Starts before the connections are opened, so connecting and the proxy handshake are part of
    // the rate.
    const auto start = Clock::now();
    // A coroutine lambda reads its captures from the lambda object, not from its own frame. The
    // object therefore has to live until pool.run() returns, as it does here. The same holds for
    // the workers in the scenarios below.
    auto one = [&](std::uint64_t want) -> asio::awaitable<void> {
        auto opened = co_await open_conn(o.target);
        if (auto* f = std::get_if<Failed>(&opened)) {
            std::lock_guard lock(mu);
            error = f->text;
            co_return;
        }
        auto& s = std::get<tcp::socket>(opened);
        // The length follows the command with its most significant byte first, the order in which
        // serve_conn puts it together.
        std::array<char, 9> cmd{'G'};
        for (int i = 0; i < 8; ++i)
            cmd[1 + i] = static_cast<char>(want >> (56 - 8 * i));
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(cmd), kTuple); ec) {
            std::lock_guard lock(mu);
            error = "write: " + ec.message();
            co_return;
        }
        std::vector<char> buf(kChunk);
        std::uint64_t got = 0;
        while (got < want) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            if (ec) {
                std::lock_guard lock(mu);
                error = fmt::format("read after {} of {} bytes: {}", got, want, ec.message());
                co_return;
            }
            got += n;
        }
        received += got;
        // Counts only streams that received everything. One that fails returns earlier, and the
        // comparison after run() then turns the whole download into an error instead of a lower
        // rate.
        ++done;
    };
    for (unsigned i = 0; i < streams; ++i)
        asio::co_spawn(pool.next(), one(each), asio::detached);
    pool.run();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (done != streams) return std::unexpected(error.empty() ? std::string("incomplete") : error);
    return static_cast<double>(received.load()) / secs;
}

struct RateResult {
    double per_second = 0;
    std::uint64_t ok = 0, failed = 0;
    std::string first_error;
};

RateResult connection_rate(const RunOptions& o, unsigned clients) {
    ContextPool pool(o.threads);
    std::atomic<std::uint64_t> ok{0}, failed{0};
    std::mutex mu;
    std::string first_error;
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    auto worker = [&]() -> asio::awaitable<void> {
        // The deadline is checked between requests, so one already started is finished. The rate
        // is divided by the time really taken, not by the requested duration.
        while (Clock::now() < until) {
            auto err = co_await request_response(o.target);
            if (!err) {
                ++ok;
                continue;
            }
            ++failed;
            {
                // The lock sits in a block of its own so that it is released before the co_await
                // below. Held across the pause, it would block other threads and could be met
                // again by a worker on the same one.
                std::lock_guard lock(mu);
                if (first_error.empty()) first_error = *err;
            }
            // Without the pause, a proxy that refuses at once would have its clients spinning on
            // failures.
            asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
            co_await pause.async_wait(kTuple);
        }
    };
    for (unsigned i = 0; i < clients; ++i)
        asio::co_spawn(pool.next(), worker(), asio::detached);
    pool.run();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(ok) / secs, ok, failed, first_error};
}

struct Percentiles {
    double p50_us = 0, p99_us = 0;
};

// Takes the element at floor(q * n), capped at the last one: 10 samples give index 5 for the
// median and 9 for p99, and a single sample serves as both. No samples give zeros.
Percentiles percentiles(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

// Short requests (a fresh connection and one 'R' exchange each) from `clients` clients at once
// for the run's duration: the time of each, as a page load with many parallel fetches sees it.
std::expected<Percentiles, std::string> short_requests(const RunOptions& o, unsigned clients) {
    ContextPool pool(o.threads);
    std::mutex mu;
    std::vector<double> samples;
    std::string first_error;
    std::uint64_t failed = 0;
    const auto until = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    auto worker = [&]() -> asio::awaitable<void> {
        // Each worker collects its own samples and merges them under the lock once at the end,
        // which keeps the lock out of the successful requests.
        std::vector<double> mine;
        while (Clock::now() < until) {
            const auto t0 = Clock::now();
            auto err = co_await request_response(o.target);
            if (!err) {
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                continue;
            }
            {
                std::lock_guard lock(mu);
                ++failed;
                if (first_error.empty()) first_error = *err;
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
            co_await pause.async_wait(kTuple);
        }
        std::lock_guard lock(mu);
        samples.insert(samples.end(), mine.begin(), mine.end());
    };
    for (unsigned i = 0; i < clients; ++i)
        asio::co_spawn(pool.next(), worker(), asio::detached);
    // After this the samples are merged. The run is rejected when failures exceed one percent of
    // the answers: with 5000 answers, 50 failures pass and 51 turn the result into the first
    // error.
    pool.run();
    // A few refused connections under load are part of the figure; a run with no answer is not.
    if (samples.empty() || failed * 100 > samples.size())
        return std::unexpected(first_error.empty() ? std::string("no request answered") : first_error);
    return percentiles(std::move(samples));
}

// Round trips of a small request over one established connection.
std::expected<Percentiles, std::string> exchange_latency(const RunOptions& o) {
    // One context, run by the calling thread, so samples and error need no lock.
    asio::io_context io(1);
    std::vector<double> samples;
    std::string error;
    auto body = [&]() -> asio::awaitable<void> {
        auto opened = co_await open_conn(o.target);
        if (auto* f = std::get_if<Failed>(&opened)) {
            error = f->text;
            co_return;
        }
        auto& s = std::get<tcp::socket>(opened);
        const char e = 'E';
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&e, 1), kTuple); ec) {
            error = ec.message();
            co_return;
        }
        std::array<char, kSmall> out, in;
        out.fill('p');
        // The first 500 exchanges run like the others but are not recorded, so the start of the
        // connection does not colour the figures. With the default sample count 20500 exchanges
        // are made.
        const std::size_t warm = 500;
        for (std::size_t i = 0; i < warm + o.samples; ++i) {
            const auto t0 = Clock::now();
            if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kTuple); ec) {
                error = "write: " + ec.message();
                co_return;
            }
            if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), kTuple); ec) {
                error = "read: " + ec.message();
                co_return;
            }
            if (i >= warm)
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    // An error discards the samples taken before it, so a percentile is never based on part of a
    // run.
    if (!error.empty()) return std::unexpected(error);
    return percentiles(std::move(samples));
}

// New connections one after another: connect, handshake and one exchange each.
std::expected<Percentiles, std::string> setup_latency(const RunOptions& o) {
    asio::io_context io(1);
    std::vector<double> samples;
    std::string error;
    auto body = [&]() -> asio::awaitable<void> {
        // The first failure ends the scenario, unlike in connection_rate, which counts failures
        // and goes on.
        for (std::size_t i = 0; i < o.setup_samples; ++i) {
            const auto t0 = Clock::now();
            if (auto err = co_await request_response(o.target)) {
                error = *err;
                co_return;
            }
            // Taken before the pause, so the 20 ms are not in the sample. They do count in the
            // wall time that CpuMeter divides by: 300 samples spend about 6 seconds waiting.
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            // Paced like a user opening pages, so that anything kept ready has time to refill.
            asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
            co_await pause.async_wait(kTuple);
        }
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    if (!error.empty()) return std::unexpected(error);
    return percentiles(std::move(samples));
}

struct IdleResult {
    std::size_t open = 0;
    std::string error;
    std::vector<std::pair<ProcFigures, ProcFigures>> figures;  // before, with the connections open
};

// Resident memory with `idle_conns` relayed connections open and idle, each proven end to end by
// one echo. `burst`: every connection is opened first and the echoes then run all at once, as a
// page load's burst does before its connections go idle; otherwise each one echoes as it opens.
IdleResult idle_memory(const RunOptions& o, bool burst) {
    IdleResult r;
    // The first reading is taken before any connection is opened; the second is filled in at the
    // end. The entries follow the order of o.procs, which cmd_run relies on when it prints them.
    for (const auto& p : o.procs)
        r.figures.push_back({read_figures(p.pid), {}});
    ContextPool pool(o.threads);
    std::mutex mu;
    // Keeps the sockets open after their coroutines have ended. Declared after the pool, so the
    // sockets go before the contexts they belong to.
    std::vector<tcp::socket> kept;
    // Hands out tickets: with 1000 connections the numbers 0 to 999 each open one, and an opener
    // that draws a higher number ends.
    std::atomic<std::size_t> next{0};
    // Connections open (or failed to): the burst starts once every one is accounted for.
    std::atomic<std::size_t> settled{0};
    auto fail = [&](const std::string& text) {
        std::lock_guard lock(mu);
        if (r.error.empty()) r.error = text;
    };
    auto echo = [&](tcp::socket s) -> asio::awaitable<void> {
        // Polls every 2 ms until the last connection is settled, so the echoes start at nearly the
        // same time.
        if (burst) {
            asio::steady_timer wait(s.get_executor());
            while (settled.load() < o.idle_conns) {
                wait.expires_after(2ms);
                co_await wait.async_wait(kTuple);
            }
        }
        // The server takes the 'E' as its command and echoes the other 32 bytes, which is exactly
        // what the read below waits for.
        std::array<char, 1 + kSmall> out{};
        out.fill('i');
        out[0] = 'E';
        std::array<char, kSmall> in;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kTuple);
        auto [rec, rn] = co_await asio::async_read(s, asio::buffer(in), kTuple);
        if (wec || rec) {
            fail("echo: " + (wec ? wec : rec).message());
            co_return;
        }
        std::lock_guard lock(mu);
        kept.push_back(std::move(s));
    };
    // 64 openers at a time.
    auto opener = [&]() -> asio::awaitable<void> {
        while (next.fetch_add(1) < o.idle_conns) {
            auto opened = co_await open_conn(o.target);
            if (auto* f = std::get_if<Failed>(&opened)) {
                fail(f->text);
                // A failed connection counts as settled too. Otherwise the waiting echoes would
                // never reach the total and the pool would not run dry.
                settled.fetch_add(1);
                continue;
            }
            auto& s = std::get<tcp::socket>(opened);
            if (burst) {
                // Fetched before the socket is moved: the order in which a call's arguments are
                // evaluated is not fixed, so asking for it inside the call could read a socket
                // already moved from.
                const auto ex = s.get_executor();
                asio::co_spawn(ex, echo(std::move(s)), asio::detached);
                settled.fetch_add(1);
            } else {
                // Awaited here, so an opener turns to its next connection after this one has
                // echoed, and at most 64 are being set up at a time.
                co_await echo(std::move(s));
            }
        }
    };
    for (int i = 0; i < 64; ++i)
        asio::co_spawn(pool.next(), opener(), asio::detached);
    pool.run();
    r.open = kept.size();
    // Gives the watched processes a second to come to rest before the second reading. The sockets
    // are still open then; they are closed only after it.
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < o.procs.size(); ++i)
        r.figures[i].second = read_figures(o.procs[i].pid);
    kept.clear();
    return r;
}

int cmd_run(const std::vector<std::string>& args) {
    RunOptions o;
    std::string via = "direct", proxy, target;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances the loop's index past the value it returns, so the value is not read as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage("missing value for " + a);
            return args[++i];
        };
        if (a == "--row")
            o.row = value();
        else if (a == "--via")
            via = value();
        else if (a == "--proxy")
            proxy = value();
        else if (a == "--target")
            target = value();
        else if (a == "--scenarios") {
            // The given list replaces the default one. Empty pieces, as from a doubled comma, are
            // skipped.
            o.scenarios.clear();
            std::istringstream list(value());
            for (std::string s; std::getline(list, s, ',');)
                if (!s.empty()) o.scenarios.push_back(s);
        } else if (a == "--size")
            o.size = std::stoull(value());
        else if (a == "--duration")
            o.duration = std::stod(value());
        else if (a == "--samples")
            o.samples = std::stoul(value());
        else if (a == "--setup-samples")
            o.setup_samples = std::stoul(value());
        else if (a == "--idle-conns")
            o.idle_conns = std::stoul(value());
        else if (a == "--threads")
            o.threads = static_cast<unsigned>(std::stoul(value()));
        else if (a == "--pid") {
            const std::string v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos) usage("--pid takes NAME:PID");
            o.procs.push_back({v.substr(0, colon), std::stoi(v.substr(colon + 1))});
        } else if (a == "--out")
            o.out = value();
        else
            usage("run: unknown argument " + a);
    }
    if (o.row.empty() || target.empty()) usage("run needs --row and --target");
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) usage("--target takes HOST:PORT");
    o.target.host = target.substr(0, colon);
    o.target.port = static_cast<std::uint16_t>(std::stoul(target.substr(colon + 1)));
    // A direct run needs a numeric address because it goes through parse_endpoint. Behind a proxy
    // the target may be a name, and the proxy's own address has to be numeric.
    if (via == "direct") {
        o.target.via = Via::Direct;
        o.target.direct = parse_endpoint(target);
    } else {
        // usage() does not return; the value after the comma is there to give the expression the
        // right type.
        o.target.via = via == "socks5" ? Via::Socks5
                       : via == "http" ? Via::Http
                                       : (usage("bad --via " + via), Via::Direct);
        if (proxy.empty()) usage("--via " + via + " needs --proxy");
        o.target.proxy = parse_endpoint(proxy);
    }

    // Opened for appending, so runs with different row names can collect in one file for the
    // report command.
    std::FILE* out = o.out.empty() ? nullptr : std::fopen(o.out.c_str(), "a");
    auto record = [&](const std::string& scenario, const std::string& fields) {
        // One line per scenario: row, scenario and the key=value fields, separated by tabs. It is
        // flushed at once, so finished scenarios are kept if a later one ends the program.
        const std::string line = fmt::format("{}\t{}\t{}\n", o.row, scenario, fields);
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        if (out) {
            std::fputs(line.c_str(), out);
            std::fflush(out);
        }
    };
    int failures = 0;
    for (const auto& sc : o.scenarios) {
        // A new meter for each scenario, so the CPU figure covers that scenario alone.
        CpuMeter cpu(o.procs);
        if (sc == "bulk" || sc == "par64") {
            const unsigned streams = sc == "bulk" ? 1 : 64;
            auto rate = download(o, o.size, streams);
            if (!rate) {
                record(sc, "error=" + rate.error());
                ++failures;
                continue;
            }
            record(sc, fmt::format("bps={:.0f};bytes={}", *rate, o.size) + cpu.field());
        } else if (sc == "connrate") {
            auto r = connection_rate(o, 256);
            std::string fields =
                fmt::format("cps={:.0f};ok={};failed={}", r.per_second, r.ok, r.failed) + cpu.field();
            // Failed connections are reported in the record but do not change the exit status
            // here.
            if (!r.first_error.empty()) fields += ";first_error=" + r.first_error;
            record(sc, fields);
        } else if (sc == "latency" || sc == "setup") {
            auto p = sc == "latency" ? exchange_latency(o) : setup_latency(o);
            if (!p) {
                record(sc, "error=" + p.error());
                ++failures;
                continue;
            }
            record(sc, fmt::format("p50={:.1f};p99={:.1f}", p->p50_us, p->p99_us) + cpu.field());
        } else if (sc == "short64" || sc == "short256") {
            auto p = short_requests(o, sc == "short64" ? 64 : 256);
            if (!p) {
                record(sc, "error=" + p.error());
                ++failures;
                continue;
            }
            record(sc, fmt::format("p50={:.1f};p99={:.1f}", p->p50_us, p->p99_us) + cpu.field());
        } else if (sc == "idle" || sc == "burstidle") {
            auto r = idle_memory(o, sc == "burstidle");
            std::string fields = fmt::format("open={}", r.open);
            for (std::size_t i = 0; i < o.procs.size(); ++i)
                fields += fmt::format(";rss_{}={};rss0_{}={}", o.procs[i].name, r.figures[i].second.rss_bytes,
                                      o.procs[i].name, r.figures[i].first.rss_bytes);
            if (!r.error.empty()) fields += ";first_error=" + r.error;
            record(sc, fields);
            // The record is written even when connections are missing, but the run then ends with
            // status 1.
            if (r.open < o.idle_conns) ++failures;
        } else {
            // Names are looked at when their turn comes, so the scenarios listed before an unknown
            // one have already run and been recorded.
            usage("unknown scenario " + sc);
        }
    }
    if (out) std::fclose(out);
    return failures == 0 ? 0 : 1;
}

int cmd_keygen() {
    const auto pair = tessel::crypto::x25519_generate_keypair();
    // Two digits per byte with a leading zero, so a 32-byte key prints as 64 characters.
    auto hex = [](const tessel::crypto::X25519Key& k) {
        std::string s;
        for (auto b : k)
            s += fmt::format("{:02x}", b);
        return s;
    };
    fmt::print("{} {}\n", hex(pair.private_key), hex(pair.public_key));
    return 0;
}

}  // namespace

// SIGPIPE is ignored so that writing to a closed connection or pipe comes back as an error instead
// of ending the process. The exit status tells the outcomes apart: 1 for failed scenarios, 2 for
// wrong usage, 3 for a report whose targets were not held.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) usage("serve | run | report | keygen");
    const std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "serve") return cmd_serve(args);
    if (cmd == "run") return cmd_run(args);
    if (cmd == "keygen") return cmd_keygen();
    if (cmd == "report") {
        if (args.size() != 1) usage("report FILE");
        std::ifstream in(args[0]);
        if (!in) usage("cannot read " + args[0]);
        std::stringstream text;
        // Reads the file whole, since parse_records takes the text in one piece.
        text << in.rdbuf();
        const auto report = proxy_bench::render_report(proxy_bench::parse_records(text.str()));
        std::fputs(report.text.c_str(), stdout);
        return report.targets_held ? 0 : 3;
    }
    usage("unknown command " + cmd);
}
