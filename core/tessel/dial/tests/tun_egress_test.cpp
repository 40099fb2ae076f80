/*
 * Tests the life of a TUN egress, which joins a node's dialer with the bypass routes its server
 * needs. Preparing one resolves the server, leases the routes and builds the dialer; discarding
 * closes the dialer and gives the routes back, while retiring closes it and leaves them in place.
 * The fixture feeds a scripted resolver and a route table with counting hooks into the services.
 * Releases and background probes run on the runtime's pool, so the tests poll for their effects
 * within a time bound.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/ip_literal.hpp"
#include "proxy_test_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"
#include "tessel/dial/dialer_build.hpp"
#include "tessel/dial/tun_egress.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// The result is dereferenced unchecked, so `text` must be a valid IPv4 literal.
engine::Ipv4 ip(std::string_view text) {
    return *net::parse_ipv4(text);
}

config::Config anytls_node(std::string server, std::string type = "anytls") {
    config::Config c;
    c.type = std::move(type);
    c.server = std::move(server);
    c.server_port = 443;
    c.password = "pw";
    c.mode = "tun";
    return c;
}

// An open that stays pending: an hour is far longer than the probe budgets used here, so the pool
// gets no ready stream while a test runs.
asio::awaitable<Result<ovra2::ReadyStream>> never_open(ovra2::SharedOvra2Config) {
    co_await runtime::sleep_for(1h);
    co_return fail(ErrorKind::Other, "unreachable");
}

class TunEgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (LogCapture::active()) LogCapture::clear();
    }

    std::expected<SharedTunEgress, std::string> prepare(config::Config c, std::uint64_t generation) {
        return rt.block_on(prepare_tun_egress(std::move(c), generation, services));
    }
    // True when the capture is not active, so the log expectations drop out instead of failing
    // when another subscriber holds the log.
    static bool logged(std::string_view line) {
        return !LogCapture::active() || !LogCapture::lines_with(line).empty();
    }

    std::mutex mu;
    // Each lookup takes the next answer; nothing once they are used up.
    std::vector<std::optional<std::string>> answers;
    // A text put into the server cache while the first lease is taken, as a URL test that
    // resolved the server anew meanwhile would leave it.
    std::optional<std::pair<std::string, std::string>> cache_during_acquire;
    std::atomic<int> removes{0};

    ServerResolver resolver{[this](std::string) -> std::optional<std::string> {
                                std::lock_guard lock(mu);
                                if (answers.empty()) return std::nullopt;
                                auto a = answers.front();
                                answers.erase(answers.begin());
                                return a;
                            },
                            {}};
    engine::tun::DynamicBypassTable bypass{
        {[this](const std::vector<std::string>&) {
             // The exchange empties the optional, so the put happens in the first route hook only
             // and a second lease in the same prepare does not repeat it.
             if (auto put = std::exchange(cache_during_acquire, {})) {
                 // Uncontended, the put completes inside run().
                 asio::io_context io;
                 // This hook is a plain function and cannot await, so the put gets an io_context
                 // of its own to run on.
                 asio::co_spawn(io, resolver.cache.put(put->first, put->second), asio::detached);
                 io.run();
             }
         },
         [this](engine::Ipv4) { ++removes; }}};
    ovra2::EntryRaceState entry_race;
    ovra2::ProbeOpenLimiter probe_opens{ovra2::kProbeOpenPermits, ovra2::kProbeOpenStall};
    // Built from the members above, which therefore have to stay declared before it.
    DialServices services{resolver, bypass, {}, {}, {}, entry_race, probe_opens};
    // Declared last and so destroyed first, while the table, the resolver and the counters that
    // its tasks use still exist.
    runtime::Runtime rt{2};
};

TEST_F(TunEgressTest, PrepareLeasesThePreResolvedAndTheDialerAddresses) {
    struct Case {
        const char* name;
        std::string server;
        std::vector<std::optional<std::string>> answers;
        std::optional<std::pair<std::string, std::string>> cache_during_acquire;
        std::string server_ip;
        std::vector<std::string> lease;
    };
    const Case cases[] = {
        {"same address", "203.0.113.5", {}, {}, "203.0.113.5", {"203.0.113.5"}},
        {"resolved once, cached for the dialer",
         "same.example",
         {"203.0.113.6"},
         {},
         "203.0.113.6",
         {"203.0.113.6"}},
        {"the dialer resolved another address",
         "moved.example",
         {"203.0.113.7"},
         std::pair<std::string, std::string>{"moved.example", "203.0.113.8"},
         "203.0.113.8",
         {"203.0.113.7", "203.0.113.8"}},
        {"no usable address", "none.example", {std::nullopt}, {}, "none.example", {}},
    };
    // Raised before each prepare, so the cases run as generations 101 to 104 and moved.example is
    // 103, the number in the log check after the loop.
    std::uint64_t generation = 100;
    for (const Case& c : cases) {
        answers = c.answers;
        cache_during_acquire = c.cache_during_acquire;
        auto egress = prepare(anytls_node(c.server), ++generation);
        ASSERT_TRUE(egress) << c.name << ": " << egress.error();
        const TunEgress& e = **egress;
        EXPECT_EQ(e.server_ip, c.server_ip) << c.name;
        EXPECT_EQ(e.generation, generation) << c.name;
        EXPECT_EQ(e.dialer->code(), 2u) << c.name;
        std::vector<std::string> lease;
        for (const auto& a : e.lease.addresses)
            lease.push_back(a.to_string());
        EXPECT_EQ(lease, c.lease) << c.name;
        // Counted once each: the dialer keeps no lease of its own beside the egress's.
        for (const auto& a : c.lease)
            EXPECT_EQ(bypass.count(ip(a)), 1u) << c.name << " " << a;
        EXPECT_TRUE(
            logged(fmt::format("[TunEgress] prepare_ok generation={} server_ip={}", generation, c.server_ip)))
            << c.name;

        // `removes` runs on through all cases, so each case compares against its own starting
        // value.
        const int removed_before = removes.load();
        discard_tun_egress(*egress, "test_discard", services);
        // The release runs on the pool: an entry leaves the table before its route hook has run.
        const auto released = [&] {
            for (const auto& a : c.lease)
                if (bypass.count(ip(a)) != 0) return false;
            // For moved.example this means two hook calls. A case with an empty lease passes at
            // once, as it has nothing to wait for.
            return removes.load() - removed_before >= static_cast<int>(c.lease.size());
        };
        // Gives up after 400 x 5 ms = 2 s; the expectations below then report what is still held.
        for (int i = 0; i < 400 && !released(); ++i)
            std::this_thread::sleep_for(5ms);
        for (const auto& a : c.lease)
            EXPECT_EQ(bypass.count(ip(a)), 0u) << c.name << " " << a;
        EXPECT_EQ(removes.load() - removed_before, static_cast<int>(c.lease.size())) << c.name;
        // The test still holds the shared egress, so its dialer can be read after the discard,
        // which closes the dialer but does not destroy it.
        EXPECT_TRUE(std::get<std::shared_ptr<anytls::AnyTLSPool>>(e.dialer->variant())->cancelled.load())
            << c.name;
        EXPECT_TRUE(logged(fmt::format("[TunEgress] discard generation={} server_ip={} reason=test_discard",
                                       generation, c.server_ip)))
            << c.name;
    }
    if (LogCapture::active()) {
        EXPECT_EQ(
            LogCapture::lines_with("[TunEgress] prepare generation=103 type=anytls server=moved.example:443 "
                                   "ip=203.0.113.7")
                .size(),
            1u);
    }
}

TEST_F(TunEgressTest, KindNameAndFailedBuildsReleaseTheLease) {
    // "AnyTLS" is no exact kind name: it counts as ovra and cannot be built.
    auto failed = prepare(anytls_node("203.0.113.9", "AnyTLS"), 7);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "unsupported node_type ovra; expected ovra_v2 / anytls / morph");
    // A failed prepare returns no egress that could be discarded, so it has to give the lease back
    // itself. The release may come a little later, hence the wait of up to 200 x 5 ms = 1 s.
    for (int i = 0; i < 200 && bypass.count(ip("203.0.113.9")) != 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(bypass.count(ip("203.0.113.9")), 0u);
    EXPECT_TRUE(logged("[TunEgress] prepare generation=7 type=ovra server=203.0.113.9:443 ip=203.0.113.9"));
    EXPECT_TRUE(logged("[TunEgress] prepare_err generation=7 error=unsupported node_type ovra"));
}

TEST_F(TunEgressTest, RetireClosesTheDialerAndKeepsTheRoutes) {
    auto egress = prepare(anytls_node("203.0.113.10"), 9);
    ASSERT_TRUE(egress);
    retire_tun_egress(*egress, services);
    EXPECT_TRUE(logged("[TunEgress] retire generation=9 server_ip=203.0.113.10"));
    EXPECT_TRUE(
        std::get<std::shared_ptr<anytls::AnyTLSPool>>((*egress)->dialer->variant())->cancelled.load());
    // Nothing should happen here, so there is no event to poll for; the pause gives a wrongly
    // started release time to show up in the counts.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bypass.count(ip("203.0.113.10")), 1u) << "connections of a retired generation keep their route";
    EXPECT_EQ(removes.load(), 0);
}

TEST_F(TunEgressTest, AnEmptyLeaseNeedsNoTask) {
    // Built by hand, without the runtime a prepared egress records: a release task could not
    // even be started.
    auto egress = std::make_shared<TunEgress>();
    egress->generation = 3;
    egress->server_ip = "none.example";
    egress->dialer = proxy_testing::refusing_dialer(rt.executor());
    discard_tun_egress(egress, "empty", services);
    // The dialer was already closed by the discard, so closing has to be repeatable.
    retire_tun_egress(egress, services);
    EXPECT_TRUE(std::get<ovra2::SharedOvra2Pool>(egress->dialer->variant())->closed.load());
}

// The slot starts at 5 and keeps its state from case to case: 4 and 5 are refused, 6 replaces 5, a
// second 6 is refused because equal is not newer, and 9 replaces 6. A successful install returns
// the egress it replaced, a refused one returns nothing.
TEST_F(TunEgressTest, OnlyANewerGenerationIsInstalled) {
    const auto make = [](std::uint64_t g) {
        auto e = std::make_shared<TunEgress>();
        e->generation = g;
        return SharedTunEgress(e);
    };
    TunEgressSlot slot(make(5));
    struct Case {
        std::uint64_t next;
        bool installed;
        std::uint64_t current_before;
    };
    const Case cases[] = {{4, false, 5}, {5, false, 5}, {6, true, 5}, {6, false, 6}, {9, true, 6}};
    for (const Case& c : cases) {
        // Filled with the generation held before the call even when the install is refused:
        // offering 4 to a slot at 5 sets it to 5.
        std::uint64_t current = 0;
        auto next = make(c.next);
        auto replaced = rt.block_on(slot.install_if_newer(next, current));
        EXPECT_EQ(replaced.has_value(), c.installed) << c.next;
        EXPECT_EQ(current, c.current_before) << c.next;
        if (replaced) {
            EXPECT_EQ((*replaced)->generation, c.current_before);
        }
        EXPECT_EQ(rt.block_on(slot.current())->generation, c.installed ? c.next : c.current_before) << c.next;
    }
    const auto a = next_egress_generation();
    EXPECT_GT(next_egress_generation(), a);
}

// A loopback listener that accepts and never answers.
struct SilentListener {
    SilentListener() {
        acceptor.open(asio::ip::tcp::v4());
        acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        // The kernel completes connections into the listen backlog, so a client connects although
        // accept is never called and `io` never runs.
        acceptor.listen();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

// Failed means the dial ended with an error inside the budget, Timeout that the budget ran out
// first. Each case checks the code, the budget it reports, the time spent and the full error text.
TEST_F(TunEgressTest, ProbeFailuresAndTimeoutsName) {
    // The first value is the 300 ms budget that the ovra_v2 cases report, the third the 100 ms
    // warm wait that appears in their log line.
    const ProbeTimings fast{300ms, 200ms, 100ms, 20ms};
    SilentListener silent;
    auto closed = proxy_testing::refusing_dialer(rt.executor());
    close_dialer(*closed);
    auto hanging =
        make_dialer(ovra2::new_ovra2_pool(rt.executor(), std::make_shared<ovra2::Ovra2ClientConfig>(),
                                          [](const ovra2::SharedOvra2Config& c) { return never_open(c); }));
    auto params = anytls_params(anytls_node("127.0.0.1"), "127.0.0.1");
    // The node helper sets port 443, so the listener's port has to replace it before the config is
    // built. The probe then gets its TCP connection and waits for a TLS answer.
    params.server_port = silent.port();
    auto built = anytls::build_anytls_config(params);
    ASSERT_TRUE(built) << built.error().text;
    auto silent_anytls = make_dialer(Dialer::Variant(std::move(*built)));

    struct Case {
        const char* name;
        SharedDialer dialer;
        ProbeErrorCode code;
        std::string_view protocol;
        std::uint64_t budget_ms;
        std::string_view detail;  // a part of it
    };
    const Case cases[] = {
        {"refused", proxy_testing::refusing_dialer(rt.executor()), ProbeErrorCode::Failed, "ovra_v2", 300,
         "test node refused"},
        {"closed during the warm wait", closed, ProbeErrorCode::Failed, "ovra_v2", 300, "ovra2 pool closed"},
        {"never ready", hanging, ProbeErrorCode::Timeout, "ovra_v2", 300,
         "probe timed out before target hello completed"},
        {"TLS never answered", silent_anytls, ProbeErrorCode::Timeout, "anytls", 700,
         "probe timed out before target hello completed"},
    };
    for (const Case& c : cases) {
        // The ovra_v2 cases log the same warm_wait line, so a line left by an earlier case would
        // satisfy the check of a later one.
        if (LogCapture::active()) LogCapture::clear();
        auto probed = rt.block_on(pre_swap_probe(c.dialer, fast));
        ASSERT_FALSE(probed) << c.name;
        const PreSwapProbeError& e = probed.error();
        EXPECT_EQ(e.code, c.code) << c.name;
        EXPECT_EQ(e.timeout_ms, c.budget_ms) << c.name;
        EXPECT_NE(e.detail.find(c.detail), std::string::npos) << c.name << ": " << e.detail;
        if (c.code == ProbeErrorCode::Timeout) {
            // A timeout may not be reported before the whole budget has been used.
            EXPECT_GE(e.elapsed_ms, c.budget_ms) << c.name;
        } else {
            EXPECT_LE(e.elapsed_ms, e.timeout_ms) << c.name;
        }
        const std::string text = e.text();
        // The elapsed time differs from run to run, so the expected text takes it from the error
        // itself.
        const std::string head = fmt::format(
            "code={} protocol={} timeout_ms={} elapsed_ms={} detail=",
            c.code == ProbeErrorCode::Timeout ? "pre_swap_probe_timeout" : "pre_swap_probe_failed",
            c.protocol, c.budget_ms, e.elapsed_ms);
        EXPECT_EQ(text, head + e.detail) << c.name;
        if (c.protocol == "ovra_v2") {
            EXPECT_TRUE(logged("[TunEgress] ovra_v2 pre_swap warm_wait done warmed=false wait_ms=100"))
                << c.name;
        }
    }
    // Opens of this pool sleep for an hour, so it is closed here instead of being left pending.
    close_dialer(*hanging);
}

TEST_F(TunEgressTest, TheBackgroundProbeOnlyWarns) {
    // The probe reports its failure only through the log here, so without the capture there would
    // be nothing to wait for.
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber was installed first";
    auto egress = std::make_shared<TunEgress>();
    egress->generation = 12;
    egress->server_ip = "203.0.113.12";
    egress->dialer = proxy_testing::refusing_dialer(rt.executor());
    // Set by hand because this egress did not come from a prepare; the background probe needs it
    // to start its task.
    egress->executor = rt.executor();
    start_tun_egress_probe(egress, "post_swap", ProbeTimings{300ms, 200ms, 50ms, 20ms});
    // Stops before the elapsed time, which varies. The doubled "error=code=" arises because the
    // probe error's own text begins with "code=".
    const std::string line =
        "[TunEgress] probe_warn phase=post_swap generation=12 server_ip=203.0.113.12 "
        "error=code=pre_swap_probe_failed protocol=ovra_v2 timeout_ms=300 ";
    for (int i = 0; i < 500 && LogCapture::lines_with(line).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(LogCapture::lines_with(line).size(), 1u);
    // A failed probe leaves the pool open, so the egress stays in use after the warning.
    EXPECT_FALSE(std::get<ovra2::SharedOvra2Pool>(egress->dialer->variant())->closed.load());
}

}  // namespace
}  // namespace tessel
