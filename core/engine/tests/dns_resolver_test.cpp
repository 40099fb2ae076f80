// The resolver, the server-name task and the domestic control-address collection against
// dnsmasq and the test DoH server, inside a fresh namespace with only loopback. The built-in
// public upstreams are replaced by loopback ports of that namespace.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dns_test_support.hpp"
#include "engine/dns_resolve_task.hpp"
#include "engine/domestic_control.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

using namespace testing;
using testing_support::NetNs;
using Clock = std::chrono::steady_clock;

constexpr const char* kDead = "127.0.0.1:5399";  // nobody listens: queries time out
// A primary wait no loaded machine outlasts, for tests about which side of it an answer lands.
constexpr auto kWideWait = 10s;

class DnsResolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        ns_.emplace(NetNs::create("dnsr"));
        LogCapture::clear();
    }
    const NetNs& ns() const { return *ns_; }
    std::optional<NetNs> ns_;
};

TEST_F(DnsResolverTest, PrimaryAnswersAloneAndNamesFailingAreRememberedFiveSeconds) {
    Dnsmasq dnsmasq(ns(), 5301, {"/a.test/192.0.2.10"});
    inside(ns(), [&] {
        TestResolver t(dnsmasq.server(), {"127.0.0.1:5391"}, {{"127.0.0.1:5392", "doh.test"}}, kWideWait);
        const auto start = Clock::now();
        auto r = resolve_blocking(t.resolver, "A.Test");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->addresses, std::vector<Ipv4>{ip("192.0.2.10")});
        EXPECT_LT(elapsed_since(start), kWideWait);
        expect_logged("[DNS] A.Test resolved [192.0.2.10] via primary", 1);
        // The query is built from the name as written, and a trailing dot cannot be encoded.
        EXPECT_EQ(resolve_blocking(t.resolver, "a.test.").error(), ResolveFailure::NoSuchName);
        EXPECT_EQ(t.resolver.negative_cache().size(), 0u);

        // dnsmasq says NXDOMAIN; the fallbacks (only dead DoH here) fail too.
        auto nx = resolve_blocking(t.resolver, "missing.test");
        ASSERT_FALSE(nx);
        EXPECT_EQ(nx.error(), ResolveFailure::NoSuchName);
        expect_logged("[DNS] all 2 fallback workers failed for missing.test", 1);
        const auto sent = dnsmasq.queries_for("missing.test");
        EXPECT_EQ(sent, 1u);

        // Capitals and a trailing dot share the entry: no query for 5 s.
        const auto again = Clock::now();
        auto cached = resolve_blocking(t.resolver, "MISSING.test.");
        EXPECT_EQ(cached.error(), ResolveFailure::NoSuchName);
        EXPECT_LT(elapsed_since(again), 1000ms);
        EXPECT_EQ(dnsmasq.queries_for("missing.test"), sent);
        expect_logged("[DNS] negative-cache hit for MISSING.test., skipping upstream", 1);

        t.clock.advance(5s);
        EXPECT_FALSE(resolve_blocking(t.resolver, "missing.test"));
        EXPECT_EQ(dnsmasq.queries_for("missing.test"), sent + 1);

        // A success clears the entry.
        negative_cache_insert(t.resolver, "a.test");
        t.clock.advance(5s);
        EXPECT_TRUE(resolve_blocking(t.resolver, "a.test"));
        EXPECT_FALSE(t.resolver.negative_cache().find("a.test", t.resolver.now()));
    });
}

TEST_F(DnsResolverTest, FallbacksRaceWhenThePrimaryIsSlowOrFailsAtOnce) {
    Dnsmasq dnsmasq(ns(), 5301, {"/a.test/192.0.2.10"});
    inside(ns(), [&] {
        // A primary that never answers: the system servers start after 150 ms.
        TestResolver slow(kDead);
        set_fallback_dns(slow.resolver, {kDead, dnsmasq.server()});
        auto start = Clock::now();
        auto r = resolve_blocking(slow.resolver, "a.test");
        ASSERT_TRUE(r);
        EXPECT_GE(elapsed_since(start), 150ms);
        EXPECT_LT(elapsed_since(start), 1000ms);
        expect_logged("[DNS] a.test resolved [192.0.2.10] via sysdns", 1);

        // A primary that cannot be asked at all: no 150 ms wait. The list entry equal to the
        // primary gets no worker of its own.
        TestResolver broken("not-an-address:53", {"127.0.0.1:5391"}, {{"127.0.0.1:5392", "doh.test"}},
                            kWideWait);
        set_fallback_dns(broken.resolver, {"not-an-address:53", dnsmasq.server()});
        start = Clock::now();
        EXPECT_TRUE(resolve_blocking(broken.resolver, "a.test"));
        EXPECT_LT(elapsed_since(start), kWideWait / 2);
    });
}

TEST_F(DnsResolverTest, DohAnswersWhenNothingElseDoesAndEverythingFailingIsBounded) {
    DohServer doh(ns(), 8443, {"--answer", "a.test=192.0.2.30"});
    inside(ns(), [&] {
        trusted_ca();
        // A TLS handshake with the test server may take longer than the real limit on a loaded machine.
        TestResolver t(kDead, {"127.0.0.1:5391"}, {{"127.0.0.1:8444", "doh.test"}, doh.endpoint()},
                       DnsResolverOptions{}.primary_wait, kWideWait);
        auto r = resolve_blocking(t.resolver, "a.test");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->addresses, std::vector<Ipv4>{ip("192.0.2.30")});
        expect_logged("[DNS] a.test resolved [192.0.2.30] via doh", 1);

        // Time-outs everywhere: at most 150 ms + 1.6 s (and room for a loaded machine), a transient
        // failure, remembered.
        TestResolver dead(kDead, {kDead}, {{"127.0.0.1:8444", "doh.test"}, {"127.0.0.1:8445", "doh.test"}});
        const auto start = Clock::now();
        auto f = resolve_blocking(dead.resolver, "a.test");
        EXPECT_LT(elapsed_since(start), 2500ms);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), ResolveFailure::Transient);
        expect_logged("[DNS] all 3 fallback workers failed for a.test", 1);
        EXPECT_EQ(dead.resolver.negative_cache().find("a.test", dead.resolver.now()),
                  ResolveFailure::Transient);
    });
}

TEST_F(DnsResolverTest, NoSlotLeftMeansNoQueryAndNothingRemembered) {
    Dnsmasq dnsmasq(ns(), 5301, {"/a.test/192.0.2.10"});
    inside(ns(), [&] {
        TestResolver t(dnsmasq.server());
        auto& in_flight = t.resolver.in_flight();
        for (std::uint64_t i = 0; i < InFlightQueries::kLimit; ++i)
            ASSERT_TRUE(in_flight.try_take());

        const auto start = Clock::now();
        auto r = resolve_blocking(t.resolver, "a.test");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ResolveFailure::NotSent);
        // The resolver's own sender keeps the channel open through the primary's 150 ms.
        EXPECT_GE(elapsed_since(start), 150ms);
        EXPECT_LT(elapsed_since(start), 1500ms);
        EXPECT_EQ(dnsmasq.queries_for("a.test"), 0u);
        EXPECT_FALSE(t.resolver.negative_cache().find("a.test", t.resolver.now()));

        auto q = *build_dns_query("a.test");
        EXPECT_EQ(run_upstream_worker(t.resolver, q, {dnsmasq.server()}, 0ms).error(),
                  ResolveFailure::NotSent);

        for (std::uint64_t i = 0; i < InFlightQueries::kLimit; ++i)
            in_flight.give_back();
        EXPECT_TRUE(resolve_blocking(t.resolver, "a.test"));
        // The worker gives its slot back on its own thread, just after it delivered the answer.
        for (int i = 0; i < 100 && in_flight.current() != 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(in_flight.current(), 0u);
    });
}

TEST_F(DnsResolverTest, ServerNameTaskCachesThirtySecondsAndSharesOneResolution) {
    Dnsmasq dnsmasq(ns(), 5301, {"/a.test/192.0.2.10", "/b.test/192.0.2.11"});
    inside(ns(), [&] {
        TestResolver t(dnsmasq.server(), {kDead});
        EXPECT_EQ(dns_resolve_task(t.resolver, " 192.0.2.200. "), ip("192.0.2.200"));
        EXPECT_EQ(t.resolver.resolved_names().size(), 0u);

        // Two at once: one set of queries, both get the address.
        std::optional<Ipv4> first, second;
        std::thread a([&] { first = dns_resolve_task(t.resolver, "a.test"); });
        std::thread b([&] { second = dns_resolve_task(t.resolver, "A.TEST."); });
        a.join();
        b.join();
        EXPECT_EQ(first, ip("192.0.2.10"));
        EXPECT_EQ(second, ip("192.0.2.10"));
        EXPECT_EQ(dnsmasq.queries_for("a.test"), 1u);
        auto entry = resolved_cache_get(t.resolver, "a.test");
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->domestic_control);

        // dnsmasq's TTL is long, but the entry lives 30 s and no longer.
        t.clock.advance(29s);
        EXPECT_EQ(dns_resolve_task(t.resolver, "a.test"), ip("192.0.2.10"));
        EXPECT_EQ(dnsmasq.queries_for("a.test"), 1u);
        t.clock.advance(1s);
        EXPECT_EQ(dns_resolve_task(t.resolver, "a.test"), ip("192.0.2.10"));
        EXPECT_EQ(dnsmasq.queries_for("a.test"), 2u);

        // An entry of the collector serves the task.
        resolved_cache_put(t.resolver, "c.test", {ip("192.0.2.50")}, true);
        EXPECT_EQ(dns_resolve_task(t.resolver, "c.test"), ip("192.0.2.50"));
        EXPECT_EQ(dnsmasq.queries_for("c.test"), 0u);
    });
}

TEST_F(DnsResolverTest, ServerNameTaskFallsBackToDohAfterThePlainPhase) {
    DohServer doh(ns(), 8443, {"--answer", "a.test=192.0.2.30"});
    inside(ns(), [&] {
        trusted_ca();
        TestResolver t(kDead, {kDead}, {doh.endpoint()});
        auto start = Clock::now();
        EXPECT_EQ(dns_resolve_task(t.resolver, "a.test"), ip("192.0.2.30"));
        // The plain phase ends once its workers have given up (1 s), at the latest after 1.1 s.
        EXPECT_GE(elapsed_since(start), 950ms);
        EXPECT_LT(elapsed_since(start), 2400ms);

        // Nothing answers: nothing cached, nothing remembered, and the next call asks again.
        TestResolver dead(kDead, {kDead}, {{"127.0.0.1:8444", "doh.test"}});
        start = Clock::now();
        EXPECT_FALSE(dns_resolve_task(dead.resolver, "a.test"));
        EXPECT_LT(elapsed_since(start), 2600ms);
        EXPECT_EQ(dead.resolver.resolved_names().size(), 0u);
        EXPECT_EQ(dead.resolver.negative_cache().size(), 0u);
    });
}

TEST_F(DnsResolverTest, ControlCollectionMergesEveryResolverAndIsReused) {
    Dnsmasq one(ns(), 5301, {"/node.test/192.0.2.10", "/node.test/192.0.2.11"});
    Dnsmasq two(ns(), 5302, {"/node.test/192.0.2.11", "/node.test/192.0.2.12"});
    inside(ns(), [&] {
        TestResolver t(one.server(), {two.server(), kDead});
        runtime::Runtime rt(2);
        auto collect = [&](std::string host, std::string resolved) {
            return rt.block_on([&t, host, resolved] {
                return collect_domestic_control_ips(t.resolver, host, 443, resolved);
            });
        };

        // An entry of the server-name task does not serve the collection, but leads its list.
        resolved_cache_put(t.resolver, "node.test", {ip("192.0.2.99")}, false);
        negative_cache_insert(t.resolver, "node.test");
        auto list = collect(" Node.Test. ", "198.51.100.1");
        ASSERT_EQ(list.size(), 5u) << fmt::format("{}", fmt::join(list, " "));
        EXPECT_EQ(list[0], "198.51.100.1:443");
        EXPECT_EQ(list[1], "192.0.2.99:443");
        // The rest in arrival order, the address both servers gave only once.
        std::vector<std::string> collected(list.begin() + 2, list.end());
        std::sort(collected.begin(), collected.end());
        EXPECT_EQ(collected,
                  (std::vector<std::string>{"192.0.2.10:443", "192.0.2.11:443", "192.0.2.12:443"}));
        expect_logged("[DNS] node.test collected 3 domestic control IPs", 1);
        EXPECT_FALSE(t.resolver.negative_cache().find("node.test", t.resolver.now()));
        auto entry = resolved_cache_get(t.resolver, "node.test");
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->domestic_control);
        EXPECT_EQ(entry->addresses.size(), 4u);

        // Within 30 s the collected entry is used as it is: no query.
        const auto asked = one.queries_for("node.test") + two.queries_for("node.test");
        auto again = collect("node.test", "198.19.0.1");  // a fake answer is never a candidate
        EXPECT_EQ(again, std::vector<std::string>(list.begin() + 1, list.end()));
        EXPECT_EQ(one.queries_for("node.test") + two.queries_for("node.test"), asked);

        // Literal hosts need no query at all.
        EXPECT_EQ(collect("192.0.2.7", "192.0.2.7"), std::vector<std::string>{"192.0.2.7:443"});
        EXPECT_EQ(collect("192.0.2.8.", "0.0.0.0"), std::vector<std::string>{"192.0.2.8:443"});

        // No answer anywhere: the pre-resolved address only, nothing cached.
        auto none = collect("unknown.test", "192.0.2.1");
        EXPECT_EQ(none, std::vector<std::string>{"192.0.2.1:443"});
        expect_logged("[DNS] domestic control collect failed for unknown.test", 1);
        EXPECT_FALSE(resolved_cache_get(t.resolver, "unknown.test"));
    });
}

TEST_F(DnsResolverTest, FiftyCollectionsAtOnceLeaveTheRuntimeResponsive) {
    inside(ns(), [&] {
        TestResolver t(kDead, {kDead});
        runtime::Runtime rt(2);
        std::atomic<int> finished{0};
        const auto worst_gap = rt.block_on([&]() -> boost::asio::awaitable<Ms> {
            auto ex = co_await boost::asio::this_coro::executor;
            for (int i = 0; i < 50; ++i) {
                // A few share one name, so they also queue on its per-name lock.
                auto host = i % 12 ? fmt::format("node{}.test", i) : std::string("shared.test");
                boost::asio::co_spawn(
                    ex,
                    [&t, &finished, host]() -> boost::asio::awaitable<void> {
                        auto collecting = collect_domestic_control_ips(t.resolver, host, 443, "192.0.2.1");
                        co_await std::move(collecting);
                        ++finished;
                    },
                    boost::asio::detached);
            }
            Ms worst{0};
            for (int i = 0; i < 40; ++i) {
                const auto before = Clock::now();
                co_await runtime::sleep_for(10ms);
                worst = std::max(worst, elapsed_since(before));
            }
            co_return worst;
        });
        // A collection that blocked its worker would stall it for a whole upstream time-out
        // (1200 ms at least); the bound is well short of that and leaves room for a loaded
        // two-core machine descheduling the sampler.
        EXPECT_LT(worst_gap, 900ms);
        const auto deadline = Clock::now() + 60s;
        while (finished < 50 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(finished, 50);
    });
}

}  // namespace
}  // namespace tessel::engine
