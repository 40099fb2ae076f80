// The soak run: tessel in proxy mode and in TUN mode, each in the namespaces of a TUN world,
// under a steady mix of traffic for BRENLOW_SOAK_SECONDS, sampled every BRENLOW_SOAK_INTERVAL
// seconds. After the first fifth of the run its memory, descriptors, threads and flow gauges must
// stay flat. Then faults are injected while the traffic goes on, each with its outcome checked.
// tests/soak/run sets the duration for runs by hand; CTest runs a short one.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "load.hpp"
#include "runtime/timeout.hpp"
#include "support/byte_stream.hpp"
#include "tun_world.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace soak;
using testing_support::eventually;
using testing_support::Process;
using tun_world::TunWorld;

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

std::chrono::seconds load_time() {
    return std::chrono::seconds(env_number("BRENLOW_SOAK_SECONDS", 40));
}
std::chrono::seconds interval() {
    return std::chrono::seconds(env_number("BRENLOW_SOAK_INTERVAL", 10));
}

tcp::endpoint ep(const char* ip, std::uint16_t port) {
    return {asio::ip::make_address(ip), port};
}

// Runs a coroutine on the loop and waits for its value.
template <class T>
T await_on(Loop& loop, asio::awaitable<T> task) {
    return asio::co_spawn(loop.io(), std::move(task), asio::use_future).get();
}

std::string read_all(const fs::path& p) {
    return tun_world::read_file(p);
}

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.insert(l);
    return out;
}

// tessel and what it was started with. Its output goes to a file: a pipe that the driver
// drains only now and then would fill during a long step and hold tessel's logging up.
struct Tessel {
    Process p;
    fs::path log_path;
    std::string api;
    std::string log() const { return read_all(log_path); }
};

// tessel's whole log, kept beside the run for a look afterwards.
void keep_log(const Tessel& t) {
    static int n = 0;
    const auto path =
        fs::temp_directory_path() / fmt::format("brenlow-soak-{}-tessel-{}.log", ::getpid(), n++);
    std::error_code ec;
    fs::copy_file(t.log_path, path, fs::copy_options::overwrite_existing, ec);
    std::cout << "[ soak     ] tessel log: " << path.string() << std::endl;
}

// Starts tessel with `config` in the world's client namespace. The short NAT limits of the TUN
// tests are left out: idle connections of the mix must outlive them. `prelude` runs in the same
// mount namespace just before tessel (for a small file system of its own).
Tessel start_tessel(TunWorld& w, const json::object& config, const std::string& prelude = "true") {
    static int n = 0;
    const auto path = w.root() / "soak-tessel.json";
    std::ofstream(path) << json::serialize(config);
    Process::Options opts;
    opts.cwd = w.root().string();
    opts.env = w.tessel_env();
    opts.env.erase("BRENLOW_TUN_NAT_SWEEP_MS");
    opts.env.erase("BRENLOW_TUN_NAT_IDLE_MS");
    // A small quarantine keeps the sanitizer's own memory from passing for growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16";
    Tessel t;
    t.log_path = w.root() / fmt::format("tessel-{}.log", n++);
    t.p = w.cl().spawn({"sh", "-c", prelude + " && exec \"$0\" \"$@\" >" + t.log_path.string() + " 2>&1",
                        tun_world::bin("tessel").string(), "-config", path.string()},
                       opts);
    const bool tun = config.at("mode") == "tun";
    EXPECT_TRUE(eventually(
        [&] {
            const auto out = t.log();
            if (out.find("SOCKS5 proxy listening") == std::string::npos) return false;
            return !tun || (out.find("SystemTCP on") != std::string::npos &&
                            w.routes().find("0.0.0.0/1 dev Ovra") != std::string::npos);
        },
        30s))
        << t.log() << w.routes();
    const auto out = t.log();
    if (const auto at = out.find("\nAPI:"); at != std::string::npos)
        t.api = out.substr(at + 5, out.find('\n', at + 1) - at - 5);
    EXPECT_FALSE(t.api.empty()) << out;
    return t;
}

// SIGINT: a clean end with 0 and no sanitizer report; gives everything tessel wrote.
std::string stop_tessel(Tessel& t) {
    t.p.signal(SIGINT);
    const auto st = t.p.wait(30s);
    EXPECT_TRUE(st) << "tessel did not stop after SIGINT";
    if (st) {
        EXPECT_TRUE(st->exited && st->code == 0) << "exit " << st->code << "\n" << t.log();
    }
    const auto all = t.log();
    EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
    keep_log(t);
    t.p = Process();
    return all;
}

json::object stats(const TunWorld& w, const std::string& api) {
    // tessel runs as root here, so its API wants the world's token.
    const std::string auth = "Authorization: Bearer " + w.tessel_env().at("BRENLOW_API_TOKEN");
    const auto r = w.cl().run({"curl", "-sS", "--max-time", "5", "-H", auth, "http://" + api + "/stats"}, 10s);
    if (r.status.code != 0) return {};
    json::error_code ec;
    auto v = json::parse(r.out, ec);
    return ec || !v.is_object() ? json::object{} : v.as_object();
}

double number(const json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<double>() : -1;
}

// ERROR lines of tessel's log that match none of the expected texts.
std::vector<std::string> unexpected_errors(const std::string& log, const std::vector<std::string>& expected) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        if (l.find("Z ERROR ") == std::string::npos) continue;
        if (std::none_of(expected.begin(), expected.end(),
                         [&](const auto& e) { return l.find(e) != std::string::npos; }))
            out.push_back(l);
    }
    return out;
}

std::size_t count_warnings(const std::string& log) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = log.find("Z  WARN ", p)) != std::string::npos; ++p)
        ++n;
    return n;
}

// ---- sampling ----

const char* const kMetrics[] = {"rssKiB", "fds", "threads", "conns", "udpFlows", "fakeIps"};

struct Sample {
    double t = 0;
    std::map<std::string, double> v;
};

class Sampler {
  public:
    Sampler(pid_t pid, std::function<json::object()> stats) : pid_(pid), stats_(std::move(stats)) {
        start_ = Clock::now();
        thread_ = std::thread([this] { run(); });
    }
    ~Sampler() { stop(); }
    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Sample> samples() const {
        std::lock_guard lock(m_);
        return samples_;
    }
    Sample take() const {
        Sample s;
        s.t = std::chrono::duration<double>(Clock::now() - start_).count();
        for (const char* m : kMetrics)
            s.v[m] = -1;
        std::ifstream status(fmt::format("/proc/{}/status", pid_));
        for (std::string l; std::getline(status, l);) {
            if (l.starts_with("VmRSS:")) s.v["rssKiB"] = std::atof(l.c_str() + 6);
            if (l.starts_with("Threads:")) s.v["threads"] = std::atof(l.c_str() + 8);
        }
        std::error_code ec;
        double fds = 0;
        for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid_), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++fds;
        s.v["fds"] = fds;
        const auto st = stats_();
        s.v["conns"] = number(st, "conns");
        s.v["udpFlows"] = number(st, "udpFlowCount");
        s.v["fakeIps"] = number(st, "fakeIpEntries");
        return s;
    }

  private:
    void run() {
        std::unique_lock lock(m_);
        // The first sample after one interval: the mix needs a moment to reach its level.
        while (!cv_.wait_for(lock, interval(), [&] { return stopping_; })) {
            lock.unlock();
            auto s = take();
            lock.lock();
            samples_.push_back(std::move(s));
        }
    }
    pid_t pid_;
    std::function<json::object()> stats_;
    Clock::time_point start_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<Sample> samples_;
    std::thread thread_;
};

void print_table(const std::string& title, const std::vector<Sample>& samples) {
    std::cout << "[ soak     ] " << title << "\n[ soak     ] " << fmt::format("{:>7}", "t(s)");
    for (const char* m : kMetrics)
        std::cout << fmt::format(" {:>9}", m);
    std::cout << "\n";
    for (const auto& s : samples) {
        std::cout << "[ soak     ] " << fmt::format("{:>7.1f}", s.t);
        for (const char* m : kMetrics)
            std::cout << fmt::format(" {:>9.0f}", s.v.at(m));
        std::cout << "\n";
    }
}

// Growth after the warm-up (the first fifth): the median of the last fifth against the highest
// value of the warm-up, with 5 % and one unit of rounding allowed. A short run has not reached
// the allocator's level, nor filled the workers' shelves of spare splice pipes (up to eight a
// worker), by the end of its warm-up, so there memory and descriptors may grow by a fifth: that
// still catches a leak of every connection, not a slow one.
std::vector<std::string> growth(const std::vector<Sample>& samples) {
    std::vector<std::string> out;
    const std::size_t n = samples.size();
    if (n < 3) return {fmt::format("only {} samples", n)};
    const std::size_t warm = std::max<std::size_t>(1, (n + 4) / 5), tail = std::max<std::size_t>(1, n / 5);
    const bool short_run = load_time() < 5min;
    for (const char* m : kMetrics) {
        double base = 0;
        for (std::size_t i = 0; i < warm; ++i)
            base = std::max(base, samples[i].v.at(m));
        std::vector<double> last;
        for (std::size_t i = n - tail; i < n; ++i)
            last.push_back(samples[i].v.at(m));
        std::sort(last.begin(), last.end());
        const double median = last[last.size() / 2];
        const std::string_view name(m);
        const double allowed = (short_run && (name == "rssKiB" || name == "fds")) ? 0.20 : 0.05;
        // Relays and descriptors also follow the mix's short connections of the moment (six
        // workers, two descriptors each), whichever sample catches them.
        const double slack = name == "conns" ? 8 : name == "fds" ? 16 : 1;
        if (median < 0) out.push_back(fmt::format("{} not readable", m));
        if (median > base * (1 + allowed) + slack)
            out.push_back(fmt::format("{} grew from {:.0f} after warm-up to {:.0f}", m, base, median));
    }
    return out;
}

void expect_clean(const char* what, const Tally& t, bool need_some = true) {
    if (need_some) {
        EXPECT_GT(t.oks(), 0u) << what << ": nothing went through";
    }
    EXPECT_EQ(t.fails(), 0u) << what << " failed; first errors:\n"
                             << fmt::format("{}", fmt::join(t.errors(), "\n"));
}

void report(const char* mode, const Load& load) {
    const auto& s = load.steady;
    std::cout << fmt::format(
        "[ soak     ] {}: bulk {} ({:.0f} MiB), short {}, idle {}, udp {} (lost {}); during faults {} "
        "failed\n",
        mode, s.bulk.oks(), s.bulk.bytes() / 1048576.0, s.small.oks(), s.idle.oks(), s.udp.oks(),
        load.udp_lost.load(),
        load.faulted.bulk.fails() + load.faulted.small.fails() + load.faulted.idle.fails() +
            load.faulted.udp.fails());
}

// ---- faults ----

// Short exchanges at once through the tunnel, more than the 16 dial permits: a permit that a
// broken dial kept would hold some of them up for good.
// One exchange to the node's target and one to the Direct one: the routes the mix relies on.
void expect_one_proxied_one_direct(const TunWorld& w, const std::string& api, Loop& cl,
                                   std::initializer_list<std::pair<Via, const char*>> probes) {
    const auto before = stats(w, api);
    for (auto [via, ip] : probes) {
        auto probe = [&, via, ip]() -> asio::awaitable<void> {
            auto s = co_await open_stream(via, ep(ip, kTcpPort));
            co_await exchange(s, 1, 4096, 4096);
        };
        ASSERT_NO_THROW(await_on(cl, probe()));
    }
    const auto after = stats(w, api);
    ASSERT_EQ(number(after, "routeProxy"), number(before, "routeProxy") + 1);
    ASSERT_EQ(number(after, "routeDirect"), number(before, "routeDirect") + 1);
}

void expect_tunnel_serves(Loop& loop, Via via, int n, const char* when) {
    auto all = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> errors;
        std::atomic<int> left{n};
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer done(ex, Clock::time_point::max());
        for (int i = 0; i < n; ++i)
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    auto work = [&]() -> asio::awaitable<void> {
                        auto s = co_await open_stream(via, ep(tun_world::kWebIp, kTcpPort));
                        co_await exchange(s, 0xfa000 + static_cast<std::uint64_t>(i), 1024, 4096);
                    };
                    if (auto e = co_await attempt(work(), 40s); !e.empty()) errors.push_back(e);
                    if (--left == 0) done.cancel();
                },
                asio::detached);
        co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return errors;
    };
    const auto errors = await_on(loop, all());
    EXPECT_TRUE(errors.empty()) << when << ": " << errors.size() << " of " << n
                                << " exchanges through the tunnel failed, first: " << errors.front();
}

// The node killed in the middle of a transfer: the client sees the stream end (not a hang, not
// a success), and once the node is back new connections go through.
void node_restart(TunWorld& w, Loop& loop, Via via, const Tessel& tessel) {
    std::promise<std::string> outcome;
    auto big = [&]() -> asio::awaitable<void> {
        auto transfer = [&]() -> asio::awaitable<void> {
            auto s = co_await open_stream(via, ep(tun_world::kWebIp, kTcpPort));
            co_await exchange(s, 0xdead, 1ull << 30, 1ull << 30);
        };
        const auto e = co_await attempt(transfer(), 60s);
        outcome.set_value(e.empty() ? "completed" : e == "timed out" ? "hung" : "error: " + e);
    };
    auto ended = outcome.get_future();
    loop.spawn(big());
    std::this_thread::sleep_for(1500ms);
    w.node().kill();
    const auto killed_at = Clock::now();
    ASSERT_EQ(ended.wait_for(70s), std::future_status::ready);
    const auto result = ended.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at);
    std::cout << "[ soak     ] node killed mid-transfer: " << result << " after " << took.count() << " ms\n";
    EXPECT_TRUE(result.starts_with("error: ")) << result;
    if (!result.starts_with("error: ")) keep_log(tessel);
    EXPECT_LT(took, 40s) << "the client was left waiting";
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(w.restart_node());
    expect_tunnel_serves(loop, via, 40, "after the node came back");
}

struct SlowResult {
    std::string what;
    double closed_after = -1;  // seconds; -1: still open at the end
};

// Sends one byte of a request every second and never finishes it; notes when the server closes.
asio::awaitable<void> slowloris(tcp::endpoint at, std::string request, SlowResult& r,
                                std::atomic<bool>& stop) {
    const auto start = Clock::now();
    try {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(at, asio::use_awaitable);
        std::size_t i = 0;
        while (!stop) {
            const char c = request[i++ % request.size()];
            co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
            char in[256];
            // A close shows as a read that ends; an answer is read and dropped.
            auto read = [&]() -> asio::awaitable<void> {
                co_await s.async_read_some(asio::buffer(in), asio::use_awaitable);
            };
            const auto e = co_await attempt(read(), 1s);
            if (!e.empty() && e != "timed out") break;
        }
        if (stop) co_return;
    } catch (const std::exception&) {
    }
    r.closed_after = std::chrono::duration<double>(Clock::now() - start).count();
}

// 5,000 clients at once on the SOCKS5 listener, each through to a Direct target: the server
// never sees more than the listener's 1,024 at a time, the rest wait or are refused, and
// tessel carries on.
void storm(Loop& loop, PatternServer& server, pid_t tessel) {
    constexpr int kClients = 5000;
    auto all = [&]() -> asio::awaitable<std::pair<int, std::vector<std::string>>> {
        std::vector<std::string> errors;
        int served = 0;
        std::atomic<int> left{kClients};
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer done(ex, Clock::time_point::max());
        for (int i = 0; i < kClients; ++i)
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    auto work = [&]() -> asio::awaitable<void> {
                        auto s = co_await open_stream(Via::Socks5, ep(tun_world::kDirectIp, kStormPort));
                        co_await exchange(s, 0x5700 + static_cast<std::uint64_t>(i), 512, 512);
                        co_await tessel::runtime::sleep_for(1s);
                    };
                    // A client that waited this long counts as one the listener held back.
                    if (auto e = co_await attempt(work(), 20s); e.empty())
                        ++served;
                    else
                        errors.push_back(e);
                    if (--left == 0) done.cancel();
                },
                asio::detached);
        co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return std::pair{served, errors};
    };
    const auto start = Clock::now();
    const auto [served, errors] = await_on(loop, all());
    const auto took = std::chrono::duration<double>(Clock::now() - start).count();
    std::map<std::string, int> kinds;
    for (const auto& e : errors)
        ++kinds[e];
    std::cout << fmt::format(
        "[ soak     ] storm of {}: {} served, at most {} at once, {} refused or timed out in {:.1f} s\n",
        kClients, served, server.storm_counts().max_live.load(), errors.size(), took);
    for (const auto& [e, n] : kinds)
        std::cout << "[ soak     ]   " << n << " x " << e << "\n";
    EXPECT_EQ(::kill(tessel, 0), 0) << "tessel is gone after the storm";
    EXPECT_LE(server.storm_counts().max_live.load(), 1024u);
    EXPECT_GT(served, 0);
    EXPECT_EQ(server.storm_counts().bad.load(), 0u);
    // A client may give up after its exchange, so the server can count more than were served.
    EXPECT_GE(server.storm_counts().good.load(), static_cast<std::uint64_t>(served));
    for (const auto& [e, n] : kinds)
        EXPECT_TRUE(e.find("altered") == std::string::npos) << e;
}

class Soak : public ::testing::Test {
  protected:
    void SetUp() override {
        std::cout << std::unitbuf;
        SKIP_WITHOUT_NAMESPACES();
        world_.emplace(tun_world::kNative);
        ASSERT_NO_FATAL_FAILURE(world_->build());
    }
    // Also after a failed assertion: nothing the world started outlives the test.
    void TearDown() override {
        if (world_) world_->tear_down();
    }
    std::optional<TunWorld> world_;
};

TEST_F(Soak, ProxyMode) {
    TunWorld& w = *world_;
    {
        Loop up(w.up(), 1);
        PatternServer server(up, {tun_world::kWebIp, tun_world::kDirectIp});
        auto config = w.tessel_config();
        config["mode"] = "proxy";
        auto t = start_tessel(w, config);
        ASSERT_FALSE(t.api.empty());
        Loop cl(w.cl(), 1);

        // The targets take the paths the mix relies on.
        expect_one_proxied_one_direct(
            w, t.api, cl, {{Via::Socks5, tun_world::kWebIp}, {Via::HttpConnect, tun_world::kDirectIp}});
        if (HasFatalFailure()) return;

        Mix mix;
        mix.vias = {Via::Socks5, Via::HttpConnect};
        mix.targets = {ep(tun_world::kWebIp, kTcpPort), ep(tun_world::kDirectIp, kTcpPort)};
        const std::string api = t.api;
        Sampler sampler(t.p.pid(), [&] { return stats(w, api); });
        Load load(cl, mix);

        // Slow clients on both listeners and the API while the mix runs beside them.
        SlowResult slow[3] = {{"HTTP proxy"}, {"SOCKS5 proxy"}, {"control API"}};
        std::atomic<bool> stop_slow{false};
        const auto api_port = static_cast<std::uint16_t>(std::stoi(api.substr(api.rfind(':') + 1)));
        cl.spawn(slowloris(ep("127.0.0.1", kHttpProxyPort),
                           "CONNECT 203.0.113.80:7000 HTTP/1.1\r\nX-Slow: ", slow[0], stop_slow));
        cl.spawn(slowloris(ep("127.0.0.1", kSocksPort), std::string("\x05\xff", 2), slow[1], stop_slow));
        cl.spawn(slowloris(ep("127.0.0.1", api_port), "GET /stats HTTP/1.1\r\nHost: x\r\nX-Slow: ", slow[2],
                           stop_slow));

        std::this_thread::sleep_for(load_time());
        sampler.stop();
        const auto samples = sampler.samples();
        print_table("proxy mode", samples);

        load.set_faulting(true);
        ASSERT_NO_FATAL_FAILURE(node_restart(w, cl, Via::Socks5, t));
        ASSERT_NO_FATAL_FAILURE(storm(cl, server, t.p.pid()));
        load.set_faulting(false);
        expect_tunnel_serves(cl, Via::HttpConnect, 40, "after the storm");
        // What the storm held is given back: descriptors and relays return to the mix's level.
        const double fds_before = samples.back().v.at("fds");
        EXPECT_TRUE(eventually([&] { return sampler.take().v.at("fds") <= fds_before + 40; }, 90s))
            << "descriptors stayed up after the storm: " << sampler.take().v.at("fds") << ", before "
            << fds_before;
        stop_slow = true;
        load.stop();

        report("proxy mode", load);
        for (const auto& g : growth(samples))
            ADD_FAILURE() << "proxy mode: " << g;
        expect_clean("bulk", load.steady.bulk);
        expect_clean("short", load.steady.small);
        expect_clean("idle", load.steady.idle);
        EXPECT_EQ(server.tcp_counts().bad.load(), 0u) << "the server received altered uploads";

        // The proxies bound the request read; the API's limit is longer than a short run.
        for (const auto& s : slow) {
            std::cout << fmt::format("[ soak     ] slow client on the {}: {}\n", s.what,
                                     s.closed_after < 0
                                         ? std::string("open until the end")
                                         : fmt::format("closed after {:.1f} s", s.closed_after));
        }
        EXPECT_GT(slow[0].closed_after, 0) << "a slow HTTP proxy client was never cut off";
        EXPECT_LT(slow[0].closed_after, 45);
        EXPECT_GT(slow[1].closed_after, 0) << "a slow SOCKS5 client was never cut off";
        EXPECT_LT(slow[1].closed_after, 45);
        if (load_time() > 150s) {
            EXPECT_GT(slow[2].closed_after, 0) << "a slow API client was never cut off";
            EXPECT_LT(slow[2].closed_after, 140);
        }

        const auto log = stop_tessel(t);
        std::cout << "[ soak     ] proxy mode: " << count_warnings(log) << " warning lines\n";
        for (const auto& e : unexpected_errors(log, {}))
            ADD_FAILURE() << "unexpected error line: " << e;
    }
}

TEST_F(Soak, TunMode) {
    TunWorld& w = *world_;
    const auto routes_before = lines_of(w.routes());
    const auto resolv_before = w.resolv_conf();
    std::set<std::string> routes_up;
    {
        Loop up(w.up(), 1);
        PatternServer server(up, {tun_world::kWebIp, tun_world::kDirectIp});
        auto t = start_tessel(w, w.tessel_config());
        ASSERT_FALSE(t.api.empty());
        routes_up = lines_of(w.routes());
        Loop cl(w.cl(), 1);

        expect_one_proxied_one_direct(w, t.api, cl,
                                      {{Via::Plain, tun_world::kWebIp}, {Via::Plain, tun_world::kDirectIp}});
        if (HasFatalFailure()) return;

        Mix mix;
        mix.vias = {Via::Plain};
        mix.targets = {ep(tun_world::kWebIp, kTcpPort), ep(tun_world::kDirectIp, kTcpPort)};
        mix.udp_targets = {udp::endpoint(asio::ip::make_address(tun_world::kWebIp), kUdpPort),
                           udp::endpoint(asio::ip::make_address(tun_world::kDirectIp), kUdpPort)};
        const std::string api = t.api;
        Sampler sampler(t.p.pid(), [&] { return stats(w, api); });
        Load load(cl, mix);
        std::this_thread::sleep_for(load_time());
        sampler.stop();
        const auto samples = sampler.samples();
        print_table("TUN mode", samples);

        load.set_faulting(true);
        ASSERT_NO_FATAL_FAILURE(node_restart(w, cl, Via::Plain, t));

        // The upstream resolver goes silent: a name that needs it gets no answer within the
        // resolver's limits, names answered from the fake pool and the traffic carry on.
        const auto dig = [&](const char* name) {
            return w.cl().run(
                {"dig", "+short", "+time=8", "+tries=1", std::string("@") + tun_world::kTunDns, name}, 20s);
        };
        w.dnsmasq().signal(SIGSTOP);
        const auto silent_from = Clock::now();
        const auto unanswered = dig("direct.test");
        const auto waited = std::chrono::duration<double>(Clock::now() - silent_from).count();
        const auto fake = dig("silent.web.test");
        std::cout << fmt::format(
            "[ soak     ] resolver silent: direct.test -> '{}' after {:.1f} s; a proxied name -> '{}'\n",
            unanswered.out.substr(0, unanswered.out.find('\n')), waited,
            fake.out.substr(0, fake.out.find('\n')));
        EXPECT_EQ(unanswered.out.find(tun_world::kDirectIp), std::string::npos)
            << "answered while the resolver was silent";
        EXPECT_TRUE(fake.out.starts_with("198.18.")) << fake.out << fake.err;
        w.dnsmasq().signal(SIGCONT);
        EXPECT_TRUE(eventually(
            [&] { return dig("direct.test").out == std::string(tun_world::kDirectIp) + "\n"; }, 30s))
            << "names did not resolve again once the resolver answered";
        load.set_faulting(false);
        expect_tunnel_serves(cl, Via::Plain, 40, "after the faults");
        load.stop();

        report("TUN mode", load);
        for (const auto& g : growth(samples))
            ADD_FAILURE() << "TUN mode: " << g;
        expect_clean("bulk", load.steady.bulk);
        expect_clean("short", load.steady.small);
        expect_clean("idle", load.steady.idle);
        expect_clean("udp", load.steady.udp);
        EXPECT_LT(load.udp_lost.load(), 1 + load.steady.udp.oks() / 20)
            << "more than 5 % of the datagrams were lost";
        EXPECT_EQ(server.tcp_counts().bad.load(), 0u) << "the server received altered uploads";

        // SIGKILL, then a new start: the routes are those of the first run, and a clean stop
        // leaves the namespace as it was before either.
        const auto first_log = t.log();
        keep_log(t);
        // Dials while the node was down are refused; one under way as it went down is reset.
        for (const auto& e : unexpected_errors(first_log, {"error=Connection refused (os error 111)",
                                                           "error=Connection reset by peer (os error 104)"}))
            ADD_FAILURE() << "unexpected error line: " << e;
        t.p.kill();
        const auto routes_killed = lines_of(w.routes());
        auto again = start_tessel(w, w.tessel_config());
        ASSERT_FALSE(again.api.empty());
        EXPECT_EQ(lines_of(w.routes()), routes_up) << "routes after the restart differ";
        auto probe = [&]() -> asio::awaitable<void> {
            auto s = co_await open_stream(Via::Plain, ep(tun_world::kWebIp, kTcpPort));
            co_await exchange(s, 2, 1 << 20, 1 << 20);
        };
        EXPECT_NO_THROW(await_on(cl, probe()));
        const auto log = stop_tessel(again);
        std::cout << "[ soak     ] TUN mode: " << count_warnings(log) << " warning lines after the restart\n";
        for (const auto& e : unexpected_errors(log, {}))
            ADD_FAILURE() << "unexpected error line: " << e;
        std::set<std::string> left;
        for (const auto& r : routes_killed)
            if (!routes_before.contains(r)) left.insert(r);
        std::cout << "[ soak     ] routes SIGKILL left behind: " << left.size() << "\n";
        EXPECT_EQ(lines_of(w.routes()), routes_before) << "routes after the final stop";
        EXPECT_EQ(w.resolv_conf(), resolv_before) << "resolv.conf after the final stop";
    }

    // The disk full when the fake-IP state is written: tessel keeps its old file and warns.
    const auto state = w.root() / "fakeip-state.json";
    ASSERT_TRUE(fs::exists(state)) << "the clean stop wrote no fake-IP state";
    const auto old = read_all(state);
    const auto small_fs = w.root() / "full";
    fs::create_directories(small_fs);
    auto config = w.tessel_config();
    config["fakeip_state_path"] = (small_fs / "fakeip-state.json").string();
    auto t =
        start_tessel(w, config,
                     fmt::format("mount -t tmpfs -o size=256k soakfull {0} && cp {1} {0}/fakeip-state.json",
                                 small_fs.string(), state.string()));
    // sh handed over to tessel itself; its pid is tessel's.
    ASSERT_FALSE(t.api.empty());
    // The file system exists in tessel's mount namespace only; reached through its root.
    const auto inside = fs::path(fmt::format("/proc/{}/root", t.p.pid())) / small_fs.relative_path();
    const int dir = ::open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << inside;
    {
        const int fill = ::openat(dir, "fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fill, 0);
        std::vector<char> zeros(4096);
        while (::write(fill, zeros.data(), zeros.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fill);
    }
    EXPECT_TRUE(w.cl()
                    .run({"dig", "+short", "+time=3", "+tries=1", std::string("@") + tun_world::kTunDns,
                          "full.web.test"})
                    .out.starts_with("198.18."));
    const auto log = stop_tessel(t);
    const auto warned = log.find("[FakeIP] persist ");
    EXPECT_NE(warned, std::string::npos) << "no warning for the failed write:\n" << log;
    if (warned != std::string::npos)
        std::cout << "[ soak     ] disk full: " << log.substr(warned, log.find('\n', warned) - warned)
                  << "\n";
    std::string kept;
    {
        const int f = ::openat(dir, "fakeip-state.json", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(f, 0);
        char buf[65536];
        for (ssize_t n; (n = ::read(f, buf, sizeof buf)) > 0;)
            kept.append(buf, static_cast<std::size_t>(n));
        ::close(f);
    }
    ::close(dir);
    EXPECT_EQ(kept, old) << "the old state file was not kept";
    for (const auto& e : unexpected_errors(log, {}))
        ADD_FAILURE() << "unexpected error line: " << e;
}

}  // namespace
