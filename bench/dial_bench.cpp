// Dial latency of the ovra2 client against a running ovra2_node, with an echo target of its own.
//
//   dial_bench --node native=HOST:PORT [--node carrier_tls=HOST:PORT] --psk HEX
//              [--password pw] [--node-id N] [--sni node.test] [--echo-host 127.0.0.1]
//              [--echo-port 7001] [--levels 1,100,1000] [--samples 1000] [--workers 8]
//              [--label TEXT] [--no-header]
//
// Three ways to get a stream to the echo target, each at every level of concurrent dials:
//   ready    ovra2_dial on a pool of 16 (the size every node's dialer gets), filled before each
//            round;
//   ready64  the same with the largest pool the client allows;
//   cold     the pool's miss path with no pool at all: open_ready_stream, then the target hello.
// Two times per dial, both from the moment the round's gate opens: "dial" when the stream is
// handed over (target hello written), "echo" when the first flight carried in the target hello
// has come back from the echo target, i.e. the first byte a client could read.
//
// The echo target listens on --echo-host, which is also the address the node is asked to reach.
// --label replaces the carrier name in the table (say, to name the link). BRENLOW_EXTRA_CA must
// name the CA of the node's certificate for TLS.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "config/hex.hpp"
#include "ovra2/carrier_stream.hpp"
#include "ovra2/client_config.hpp"
#include "ovra2/entry_race.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/event.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tessel::Result;
using tessel::ovra2::CarrierKind;
using tessel::ovra2::CarrierStream;
using Clock = std::chrono::steady_clock;

// Completes with the error code as part of the result instead of throwing, so the echo loops below
// decide per operation whether to end or carry on.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Length of the payload sent with the target hello and expected back. one_dial builds it from 'a'
// + i % 26, so byte 25 is 'z' and byte 26 is 'a' again.
constexpr std::size_t kFirstFlight = 32;
constexpr std::uint64_t kPoolSize = 16;

[[noreturn]] void die(const std::string& why) {
    fmt::print(stderr, "dial_bench: {}\n", why);
    std::exit(2);
}

struct NodeAt {
    CarrierKind kind = CarrierKind::Native;
    std::string address;  // host:port
};

struct Options {
    std::vector<NodeAt> nodes;
    std::string psk;
    std::string password = "pw";
    std::uint16_t node_id = 0;
    std::string sni = "node.test";
    std::string echo_host = "127.0.0.1";
    std::uint16_t echo_port = 7001;
    std::string label;
    bool header = true;
    std::vector<std::size_t> levels{1, 100, 1000};
    std::size_t samples = 1000;
    unsigned workers = 8;
};

// The whole text has to be digits. "12x" stops at the x, so end is not the end of the text and the
// program exits. A sign, an empty string and a value beyond 64 bits are refused as well.
std::uint64_t number(const std::string& what, const std::string& text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        die(fmt::format("{}: bad number '{}'", what, text));
    return v;
}

// Repeated options overwrite the earlier value, except --node, which adds another node to measure.
// Only --node and --psk have no usable default and are checked after the loop.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument by advancing the loop's own i, so the loop's ++i then steps over
        // the value. An option at the very end of the line exits here.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--node") {
            const auto v = value();
            // Splits at the first '=', so a later one stays part of the address.
            const auto eq = v.find('=');
            if (eq == std::string::npos) die("--node wants KIND=HOST:PORT");
            const auto kind = v.substr(0, eq);
            NodeAt n{tessel::ovra2::carrier_kind_from_transport(kind), v.substr(eq + 1)};
            // Native is accepted only when it was spelled out. Another name that the lookup maps
            // to Native would otherwise be measured and printed under the wrong carrier.
            if (kind != "native" && n.kind == CarrierKind::Native) die("--node: unknown carrier " + kind);
            o.nodes.push_back(std::move(n));
        } else if (arg == "--psk") {
            o.psk = value();
        } else if (arg == "--password") {
            o.password = value();
        } else if (arg == "--node-id") {
            o.node_id = static_cast<std::uint16_t>(number(arg, value()));
        } else if (arg == "--sni") {
            o.sni = value();
        } else if (arg == "--echo-host") {
            o.echo_host = value();
        } else if (arg == "--label") {
            o.label = value();
        } else if (arg == "--no-header") {
            o.header = false;
        } else if (arg == "--echo-port") {
            o.echo_port = static_cast<std::uint16_t>(number(arg, value()));
        } else if (arg == "--levels") {
            // A given list replaces the default levels instead of adding to them.
            o.levels.clear();
            const auto v = value();
            // The <= lets the last piece through. For "1,100" the first pass pushes 1 and sets at
            // to 2; the second finds no comma, takes up to size 5, pushes 100 and sets at to 6,
            // which ends the loop. A trailing comma leaves an empty piece, which number() refuses.
            for (std::size_t at = 0; at <= v.size();) {
                const auto comma = std::min(v.find(',', at), v.size());
                o.levels.push_back(number(arg, v.substr(at, comma - at)));
                at = comma + 1;
            }
        } else if (arg == "--samples") {
            o.samples = number(arg, value());
        } else if (arg == "--workers") {
            o.workers = static_cast<unsigned>(std::max<std::uint64_t>(1, number(arg, value())));
        } else {
            die("unknown option " + arg);
        }
    }
    if (o.nodes.empty()) die("no --node");
    if (o.psk.empty()) die("no --psk");
    return o;
}

// The echo target the node connects to: its own threads, so its work does not queue behind the
// client's.
class EchoServer {
  public:
    // The acceptor is bound and listening once its initialiser is done, and host has to be a
    // numeric address because make_address does not resolve names. The accept loop is spawned
    // before the threads start: run() returns at once on a context that has no work.
    EchoServer(const std::string& host, std::uint16_t port)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address(host), port)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    // stop() makes both run() calls return although an accept is still pending. The joins have to
    // finish before the members go, since the threads use io_.
    ~EchoServer() {
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }

  private:
    // The coroutine owns the socket, so returning closes it. What was read is written back
    // completely before the next read, which is why one buffer is enough. End of stream arrives as
    // an error and ends the loop too.
    static asio::awaitable<void> echo(tcp::socket s) {
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
            if (ec) co_return;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple_awaitable);
            if (wec) co_return;
        }
    }
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(tuple_awaitable);
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;  // out of descriptors for a moment: the client's retry shows up as latency
            }
            s.set_option(tcp::no_delay(true));
            // Two threads run io_. The strand keeps one connection's handlers from running on both
            // at once, while different connections can still proceed in parallel.
            asio::co_spawn(asio::make_strand(io_), echo(std::move(s)), asio::detached);
        }
    }

    // Declared before acceptor_, which is constructed on it and destroyed before it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// Ready and Ready64 take the same route through ovra2_dial and differ in the pool size that
// measure() sets. Cold has no pool.
enum class Path { Ready, Ready64, Cold };

const char* path_name(Path p) {
    return p == Path::Ready ? "ready" : p == Path::Ready64 ? "ready64" : "cold";
}

// The two times count only when ok is set: a dial that fails at the echo has dial filled in, but
// print_row skips it. The error text is also the key by which failures are grouped.
struct Sample {
    bool ok = false;
    Clock::duration dial{};
    // Measured from the same start as dial, so it includes the dial time.
    Clock::duration echo{};
    std::string error;
};

// round() copies this for each dial and sets the gate on the copy. The gate is borrowed and has to
// outlive the dial. For the cold path pool stays null.
struct DialJob {
    Path path = Path::Cold;
    tessel::ovra2::SharedOvra2Pool pool;  // ready paths
    tessel::ovra2::SharedOvra2Config config;
    std::string echo_host;
    std::uint16_t echo_port = 0;
    tessel::runtime::Event* gate = nullptr;
};

// The parameters are taken by value so that the coroutine frame holds them across both awaits. An
// error from opening or from the hello is passed on as it is, and one_dial puts "dial: " in front.
asio::awaitable<Result<CarrierStream>> cold_open(tessel::ovra2::SharedOvra2Config config, std::string host,
                                                 std::uint16_t port, std::vector<std::uint8_t> first) {
    auto open = tessel::ovra2::open_ready_stream(config, tessel::ovra2::kOpenLimit, false,
                                                 tessel::ovra2::entry_race_state());
    auto stream = co_await std::move(open);
    if (!stream) co_return tessel::fail(std::move(stream.error()));
    const tessel::ovra2::TargetHelloRequest request{host, port, first, config->client_id};
    auto hello = tessel::ovra2::write_target_hello(*stream, request);
    auto written = co_await std::move(hello);
    if (!written) co_return tessel::fail(std::move(written.error()));
    co_return std::move(*stream);
}

asio::awaitable<Sample> one_dial(DialJob job) {
    co_await job.gate->wait();
    // Read after the gate has let this coroutine go on, so spawning the round's other dials is not
    // part of either time.
    const auto t0 = Clock::now();
    std::vector<std::uint8_t> first(kFirstFlight);
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<std::uint8_t>('a' + i % 26);

    // There is no stream to hold yet, so the variable starts as an error. Both branches overwrite
    // it.
    Result<CarrierStream> stream = tessel::fail(tessel::ErrorKind::Other, "not dialled");
    if (job.path == Path::Cold) {
        auto op = cold_open(job.config, job.echo_host, job.echo_port, first);
        stream = co_await std::move(op);
    } else {
        std::string host = job.echo_host;
        auto op = tessel::ovra2::ovra2_dial(job.pool, std::move(host), job.echo_port, first);
        stream = co_await std::move(op);
    }
    Sample s;
    if (!stream) {
        s.error = "dial: " + stream.error().text;
        co_return s;
    }
    s.dial = Clock::now() - t0;

    std::vector<std::uint8_t> back(first.size());
    auto read = tessel::ovra2::read_exact_carrier(*stream, back);
    auto got = co_await tessel::runtime::with_timeout(std::move(read), 10s);
    // Two layers of failure: an empty outer result means the 10 seconds ran out, while an error
    // inside it comes from the read itself.
    if (!got) {
        s.error = "echo: timed out";
        co_return s;
    }
    if (!*got) {
        s.error = "echo: " + got->error().text;
        co_return s;
    }
    // Comparing the bytes, not just their number, makes a stream that delivers other data count as
    // failed.
    if (back != first) {
        s.error = "echo: bytes differ";
        co_return s;
    }
    s.echo = Clock::now() - t0;
    s.ok = true;
    co_return s;
}

// The wait before a ready round: the pool holds its whole target and opens nothing.
bool wait_full(tessel::ovra2::Ovra2Pool& pool, Clock::duration limit = 30s) {
    // Polls once a millisecond from the calling thread. The pool is filled by its maintenance task
    // on the runtime's threads meanwhile.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        // Enough ready streams is not sufficient. Opens still pending would run alongside the
        // round's dials and disturb their times.
        if (pool.ready_count() >= pool.target.load() && pool.pending.load() == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// One round: n dials released together; their samples.
std::vector<Sample> round(tessel::runtime::Runtime& rt, const DialJob& base, std::size_t n) {
    // The dials and their completion handlers use these locals by address, so this function must
    // not return before the last handler has run. The wait on all_done ensures that.
    tessel::runtime::Event gate;
    std::vector<Sample> out(n);
    std::atomic<std::size_t> left{n};
    std::promise<void> all_done;
    for (std::size_t i = 0; i < n; ++i) {
        DialJob job = base;
        job.gate = &gate;
        asio::co_spawn(asio::make_strand(rt.io()), one_dial(std::move(job)),
                       [&out, &left, &all_done, i](std::exception_ptr e, Sample s) {
                           if (e) s.error = "exception";
                           // Each handler writes its own slot, so no lock is needed. fetch_sub
                           // returns the value before the subtraction: with n = 3 the handlers see
                           // 3, 2 and 1, and the one that sees 1 wakes the waiter.
                           out[i] = std::move(s);
                           if (left.fetch_sub(1) == 1) all_done.set_value();
                       });
    }
    gate.set();
    // Blocks the calling thread, so round() belongs on main's thread and not on one of the
    // runtime's workers, which the dials need.
    all_done.get_future().wait();
    return out;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest rank.
double percentile(std::vector<double> v, double p) {
    // Without a sample there is no percentile; fixed() turns the NaN into "-".
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // With 3 samples, p = 0.5 gives ceil(1.5) = 2 and so the element at index 1, and p = 0.99
    // gives ceil(2.97) = 3 and index 2. The clamp keeps the index inside the vector for a rank of
    // 0 too.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string fixed(double v) {
    return std::isnan(v) ? "-" : fmt::format("{:.2f}", v);
}

struct Row {
    std::string carrier;
    Path path;
    std::size_t concurrent;
    std::size_t rounds;
    std::vector<Sample> samples;
    std::uint64_t hits = 0, misses = 0;
};

void print_row(const Row& r) {
    std::vector<double> dial, echo;
    std::map<std::string, std::size_t> errors;
    for (const auto& s : r.samples) {
        if (s.ok) {
            dial.push_back(ms(s.dial));
            echo.push_back(ms(s.echo));
        } else {
            ++errors[s.error];
        }
    }
    // dial holds one entry per successful sample, so the difference is the failures. They are left
    // out of the percentiles and show up only in this column and on stderr.
    const std::size_t failed = r.samples.size() - dial.size();
    const auto pool = r.path == Path::Cold ? std::string("-") : fmt::format("{}/{}", r.hits, r.misses);
    fmt::print("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", r.carrier, path_name(r.path),
               r.concurrent, r.samples.size(), failed, fixed(percentile(dial, 0.5)),
               fixed(percentile(dial, 0.99)), fixed(percentile(echo, 0.5)), fixed(percentile(echo, 0.99)),
               pool);
    // Shows the row as soon as it is measured and ahead of its error lines. Those go to stderr so
    // that the table on stdout stays intact.
    std::fflush(stdout);
    for (const auto& [text, count] : errors)
        fmt::print(stderr, "dial_bench: {} {} x{} at {}: {}\n", r.carrier, path_name(r.path), count,
                   r.concurrent, text);
}

Row measure(tessel::runtime::Runtime& rt, const std::string& carrier, Path path,
            tessel::ovra2::SharedOvra2Config config, const Options& o, std::size_t n) {
    // The sample count is divided by the level and rounded up, with at least 3 rounds. For 1000
    // samples, level 1 gives 1000 rounds, level 100 gives 10, and level 1000 gives 1, raised to 3,
    // so 3000 dials.
    Row row{carrier, path, n, std::max<std::size_t>(3, (o.samples + n - 1) / n), {}};
    DialJob job;
    job.path = path;
    job.config = config;
    job.echo_host = o.echo_host;
    job.echo_port = o.echo_port;
    if (path != Path::Cold) {
        // The shared config is const and serves the other paths too, so the pool size is changed
        // on a copy. A new pool per row also means that its hit and miss counters cover this row
        // alone.
        auto sized = std::make_shared<tessel::ovra2::Ovra2ClientConfig>(*config);
        sized->pool_size = path == Path::Ready ? kPoolSize : tessel::ovra2::kMaxPoolTarget;
        job.pool = tessel::ovra2::new_ovra2_pool(rt.executor(), sized);
        tessel::ovra2::ensure_maintenance_task(job.pool);
    }
    for (std::size_t r = 0; r < row.rounds; ++r) {
        // Waiting before each round, not just the first, gives each one a full pool. A pool that
        // stays short for 30 seconds ends the program.
        if (job.pool && !wait_full(*job.pool)) die(carrier + ": the pool did not fill");
        auto got = round(rt, job, n);
        row.samples.insert(row.samples.end(), std::make_move_iterator(got.begin()),
                           std::make_move_iterator(got.end()));
    }
    if (job.pool) {
        row.hits = job.pool->hits.load();
        row.misses = job.pool->misses.load();
        tessel::ovra2::close_ovra2_pool(*job.pool);
    }
    // Lets the node and the echo target see the last round's streams close before the next row.
    std::this_thread::sleep_for(200ms);
    return row;
}

// A level of 1000 needs that many client sockets, and the echo target's sockets are in this same
// process. The soft limit may be raised up to the hard one without privileges. If that fails, the
// run goes on with the old limit.
void raise_fd_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto o = parse(argc, argv);
    raise_fd_limit();
    const auto psk = tessel::config::decode_hex32(o.psk);
    if (!psk) die("--psk: " + psk.error());

    // Constructed before the runtime and therefore destroyed after it, so the echo target is there
    // for as long as dials can run.
    EchoServer echo(o.echo_host, o.echo_port);
    tessel::runtime::Runtime rt(o.workers);

    if (o.header) {
        fmt::print(
            "| carrier | path | concurrent | dials | failed | dial p50 ms | dial p99 ms | echo p50 ms | echo "
            "p99 ms | "
            "pool hits/misses |\n");
        fmt::print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    }
    for (const auto& node : o.nodes) {
        tessel::ovra2::Ovra2ClientConfig c;
        c.server = node.address;
        c.carrier = node.kind;
        c.carrier_sni = o.sni;
        c.ws_path = "/api/sync";
        std::copy(psk->begin(), psk->end(), c.edge_psk.begin());
        c.client_id = tessel::ovra2::derive_client_id(o.password);
        c.node_id = o.node_id;
        c.pool_size = kPoolSize;
        // Const and shared by the rows of this node; measure() copies it where it needs another
        // pool size.
        auto config = std::make_shared<const tessel::ovra2::Ovra2ClientConfig>(std::move(c));
        const std::string carrier =
            o.label.empty() ? std::string(tessel::ovra2::carrier_kind_name(node.kind))
                            : fmt::format("{} ({})", tessel::ovra2::carrier_kind_name(node.kind), o.label);
        for (const auto n : o.levels)
            for (const auto path : {Path::Ready, Path::Ready64, Path::Cold}) {
                // With the default levels a node gets 8 rows: two at level 1, where this skips
                // ready64, and three each at 100 and 1000.
                if (path == Path::Ready64 && n <= kPoolSize) continue;  // same as ready
                print_row(measure(rt, carrier, path, config, o, n));
            }
    }
    rt.shutdown();
    return 0;
}
