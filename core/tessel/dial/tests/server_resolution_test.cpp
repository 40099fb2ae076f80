/*
 * Tests how a server host text becomes an IPv4 address: literals come back unchanged, other texts
 * go through a cache and then a lookup with a time limit, and only usable answers are stored. The
 * fixture runs the two entry points, resolve_server_host and urltest_resolve, to their end on a
 * runtime. Both share the resolver's cache but differ on failure: the first gives back the host
 * text, the second an empty string. The number of lookups tells a cache hit from a new question.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tessel/dial/server_resolution.hpp"

namespace {

using namespace std::chrono_literals;
using tessel::ServerResolver;

TEST(IsUsableIpv4, Table) {
    const struct {
        const char* text;
        bool usable;
    } cases[] = {
        {"10.0.0.1", true},
        {" 192.0.2.1\t", true},
        {"240.0.0.1", true},
        {"0.1.2.3", true},
        {"198.20.0.1", true},
        {"198.17.255.255", true},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"169.254.1.1", false},
        {"198.18.0.1", false},
        {"198.19.0.1", false},
        {"224.0.0.1", false},
        {"239.255.255.255", false},
        {"01.2.3.4", false},
        {"1.2.3.4.5", false},
        {"1.2.3", false},
        {"1.2.3.256", false},
        {"+1.2.3.4", false},
        {"1.2.3.4:443", false},
        {"   10.0.0.1      ", true},
        {"", false},
        {"example.com", false},
        {"0010.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tessel::is_usable_ipv4(c.text), c.usable) << '"' << c.text << '"';
    EXPECT_FALSE(tessel::is_ipv4_text(" 10.0.0.1")) << "the literal test does not trim";
}

// A resolver whose lookups answer from a table, counting the calls and the fallback lists.
struct FakeDns {
    // Guards `answers` and `fallback_lists` inside the callbacks. The tests touch both without it,
    // but only between blocking calls.
    std::mutex mu;
    std::map<std::string, std::string> answers;
    std::chrono::milliseconds delay{0};
    std::atomic<int> lookups{0};
    std::vector<std::vector<std::string>> fallback_lists;

    // The callbacks keep `this`, so the FakeDns must outlive the resolver and also a lookup that
    // is still sleeping after its caller gave up.
    ServerResolver make(std::chrono::milliseconds limit = 5s) {
        return ServerResolver(
            [this](std::string host) -> std::optional<std::string> {
                ++lookups;
                // Sleeps before taking the lock, so a slow lookup does not hold up the others. The
                // count is already raised by then and includes lookups whose answer comes too
                // late.
                std::this_thread::sleep_for(delay);
                std::lock_guard lock(mu);
                auto it = answers.find(host);
                if (it == answers.end()) return std::nullopt;
                return it->second;
            },
            [this](std::vector<std::string> list) {
                std::lock_guard lock(mu);
                fallback_lists.push_back(std::move(list));
            },
            limit);
    }
};

tessel::config::Config node(std::string server, std::vector<std::string> fallback = {}) {
    tessel::config::Config c;
    c.server = std::move(server);
    c.system_dns_fallback = std::move(fallback);
    return c;
}

class ServerResolution : public ::testing::Test {
  protected:
    std::string resolve(ServerResolver& r, tessel::config::Config c) {
        return rt.block_on(tessel::resolve_server_host(std::move(c), r));
    }
    std::string urltest(ServerResolver& r, std::string host) {
        return rt.block_on(tessel::urltest_resolve(std::move(host), r));
    }
    // Reads the cache directly, so looking at it never causes a lookup.
    std::optional<std::string> cached(ServerResolver& r, std::string host) {
        return rt.block_on(r.cache.get(std::move(host)));
    }

    tessel::runtime::Runtime rt{2};
    FakeDns dns;
};

// Three of these addresses would be refused as lookup answers. As configured literals they come
// back as they are, because the range test applies to answers only.
TEST_F(ServerResolution, Ipv4LiteralIsReturnedWithoutLookupOrFallbackList) {
    auto r = dns.make();
    for (const char* literal : {"127.0.0.1", "0.0.0.0", "198.18.0.1", "203.0.113.9"})
        EXPECT_EQ(resolve(r, node(literal, {"9.9.9.9"})), literal);
    EXPECT_EQ(dns.lookups, 0);
    EXPECT_TRUE(dns.fallback_lists.empty());
}

TEST_F(ServerResolution, NonLiteralTextsGoToTheResolver) {
    dns.answers = {{"01.2.3.4", "203.0.113.1"}, {" 1.2.3.4 ", "203.0.113.2"}};
    auto r = dns.make();
    EXPECT_EQ(resolve(r, node("01.2.3.4")), "203.0.113.1");
    EXPECT_EQ(resolve(r, node(" 1.2.3.4 ")), "203.0.113.2");
    EXPECT_EQ(dns.lookups, 2);
}

TEST_F(ServerResolution, UsableAnswerIsCachedForLaterCalls) {
    dns.answers = {{"node.example", "203.0.113.5"}};
    auto r = dns.make();
    EXPECT_EQ(resolve(r, node("node.example")), "203.0.113.5");
    // The record changes so that a second lookup would give a different address from the cached
    // one.
    dns.answers["node.example"] = "203.0.113.77";
    EXPECT_EQ(resolve(r, node("node.example")), "203.0.113.5");
    EXPECT_EQ(dns.lookups, 1);
    EXPECT_EQ(cached(r, "NODE.example"), std::nullopt) << "keys are the texts as given";
}

TEST_F(ServerResolution, UnusableAnswerCountsAsNoAnswerAndIsNotCached) {
    for (const char* bad : {"198.18.0.5", "198.19.7.7", "127.0.0.1", "0.0.0.0", "169.254.3.3"}) {
        dns.answers = {{"node.example", bad}};
        // A new resolver for each address, so nothing cached by an earlier round can hide a
        // result.
        auto r = dns.make();
        EXPECT_EQ(resolve(r, node("node.example")), "node.example") << bad;
        EXPECT_EQ(cached(r, "node.example"), std::nullopt);
    }
    // The loop above raised the same counter.
    dns.lookups = 0;
    dns.answers = {{"node.example", "198.18.0.5"}};
    auto r = dns.make();
    resolve(r, node("node.example"));
    resolve(r, node("node.example"));
    EXPECT_EQ(dns.lookups, 2) << "asked again on every call";
}

TEST_F(ServerResolution, LateAnswerIsDroppedAndTheHostTextReturned) {
    // The answer comes far past the limit, so only a resolution that waits for it reaches 1.2 s.
    dns.answers = {{"slow.example", "203.0.113.8"}};
    dns.delay = 1500ms;
    auto r = dns.make(100ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve(r, node("slow.example")), "slow.example");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    // The lookup ends about 1500 ms after the start, and this sleep ends at about 100 + 1700 =
    // 1800 ms. A late answer that was stored would be in the cache by then.
    std::this_thread::sleep_for(1700ms);
    EXPECT_EQ(cached(r, "slow.example"), std::nullopt);
}

TEST_F(ServerResolution, FallbackListHandedOverOnEveryCallPastTheLiteralTest) {
    dns.answers = {{"node.example", "203.0.113.5"}};
    auto r = dns.make();
    resolve(r, node("node.example"));
    resolve(r, node("node.example", {"10.1.1.1", "10.2.2.2"}));
    resolve(r, node("node.example", {"10.3.3.3"}));
    // The second and third calls find the host in the cache and still hand over their lists, so
    // the handover does not depend on a lookup.
    ASSERT_EQ(dns.fallback_lists.size(), 2u) << "an empty list is not handed over";
    EXPECT_EQ(dns.fallback_lists[0], (std::vector<std::string>{"10.1.1.1", "10.2.2.2"}));
}

TEST_F(ServerResolution, UrlTestResolveLiteralsCacheAndFakeAnswers) {
    auto r = dns.make();
    EXPECT_EQ(urltest(r, "198.18.0.9"), "198.18.0.9") << "no range test for literals";
    EXPECT_EQ(dns.lookups, 0);

    dns.answers = {{"fake.example", "198.18.0.7"}, {"gone.example", "203.0.113.1"}};
    EXPECT_EQ(urltest(r, "fake.example"), "");
    EXPECT_EQ(cached(r, "fake.example"), std::nullopt);
    EXPECT_EQ(urltest(r, "missing.example"), "");
    EXPECT_EQ(urltest(r, ""), "");

    // A cached host is never looked up again, whatever its records say now.
    EXPECT_EQ(urltest(r, "gone.example"), "203.0.113.1");
    dns.answers.erase("gone.example");
    const int before = dns.lookups;
    EXPECT_EQ(urltest(r, "gone.example"), "203.0.113.1");
    EXPECT_EQ(resolve(r, node("gone.example")), "203.0.113.1") << "shared with the server resolution";
    EXPECT_EQ(dns.lookups, before);
}

TEST_F(ServerResolution, UrlTestResolveFallsBackToWhatAnotherTaskStoredMeanwhile) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> in_lookup{false};
    ServerResolver r(
        [&](std::string) -> std::optional<std::string> {
            in_lookup = true;
            released.wait();
            return "198.18.0.7";
        },
        {});
    auto task = tessel::runtime::spawn_task(rt.executor(), tessel::urltest_resolve("race.example", r));
    // A lookup starts only after the cache has missed. Storing the address before this point could
    // let the first look find it, and the fallback would go untested.
    while (!in_lookup)
        std::this_thread::sleep_for(5ms);
    rt.block_on(r.cache.put("race.example", "203.0.113.5"));
    release.set_value();
    EXPECT_EQ(rt.block_on(task.join()), std::optional<std::string>("203.0.113.5"));
}

}  // namespace
