/*
 * Runs the batch and streaming runners with a fake node test whose delay, tag and latency come
 * from the record itself, so each test can script which result arrives when. Global counters show
 * how many fakes ran at once and how many finished, and the fixture's resolver and bypass table
 * count lookups and removals. The tests cover result order, the deadline, early ends, the
 * concurrency limit and the server leases of tun mode. They depend on real sleeps, so the delays
 * are spaced widely.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/json.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/urltest/urltest_runner.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using tessel::UrlTestOutcome;

std::atomic<int> g_in_flight{0};
std::atomic<int> g_max_in_flight{0};
std::atomic<int> g_finished{0};

// Stands in for the test of one node: waits the record's delay_ms, then gives its tag and ms.
boost::asio::awaitable<UrlTestOutcome> fake_test(json::value node) {
    const int now = ++g_in_flight;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once now
    // is stored or a larger value is found: if 8 got in first, the fake that holds 7 stops.
    for (int seen = g_max_in_flight; now > seen && !g_max_in_flight.compare_exchange_weak(seen, now);) {
    }
    // A node that is not an object is treated as an empty one and gives an empty tag and -1
    // without delay.
    const json::object o = node.is_object() ? node.get_object() : json::object();
    const auto* delay = o.if_contains("delay_ms");
    co_await tessel::runtime::sleep_for(std::chrono::milliseconds(delay ? delay->to_number<int>() : 0));
    --g_in_flight;
    ++g_finished;
    const auto* tag = o.if_contains("tag");
    const auto* ms = o.if_contains("ms");
    co_return UrlTestOutcome{tag && tag->is_string() ? std::string(tag->get_string()) : std::string(),
                             ms ? ms->to_number<std::int64_t>() : -1};
}

json::value n(const char* tag, int delay_ms, std::int64_t ms, const char* server = "203.0.113.1") {
    return json::object{{"tag", tag}, {"delay_ms", delay_ms}, {"ms", ms}, {"server", server}};
}

class UrlTestRunners : public ::testing::Test {
  protected:
    // The counters are shared by the whole process, so a peak left by an earlier test would spoil
    // the limit check.
    void SetUp() override {
        g_in_flight = 0;
        g_max_in_flight = 0;
        g_finished = 0;
    }

    json::array batch(json::array nodes, bool tun = false) {
        return rt.block_on(tessel::urltest_batch(std::move(nodes), tun, services));
    }

    // Runs the streaming runner and collects its lines until it drops its sender.
    std::vector<std::string> stream(json::array nodes) {
        // The size has to be read before nodes is moved into the task below. The extra one keeps
        // the argument above zero for an empty array.
        auto channel = tessel::LineChannel::make(nodes.size() + 1);
        auto task = tessel::runtime::spawn_task(
            rt.executor(),
            tessel::urltest_stream_task(std::move(nodes), std::move(channel.first), false, services));
        std::vector<std::string> lines;
        // An empty result from recv means that the channel has ended, which ends the loop.
        while (auto line = rt.block_on(channel.second.recv()))
            lines.push_back(*line);
        return lines;
    }

    std::atomic<int> lookups{0};
    std::atomic<int> removed{0};
    // Knows two names and fails for the rest. Every call is counted, so a test can see whether
    // lookups were shared.
    tessel::ServerResolver resolver{[this](std::string host) -> std::optional<std::string> {
                                        ++lookups;
                                        if (host == "shared.example") return "203.0.113.50";
                                        if (host == "fake.example") return "198.18.0.3";
                                        return std::nullopt;
                                    },
                                    {}};
    // The second callback counts the addresses the table lets go of.
    tessel::engine::tun::DynamicBypassTable bypass{{{}, [this](tessel::engine::Ipv4) { ++removed; }}};
    // GoogleTest builds a new fixture for each test, so a changed window or bypass_hold does not
    // leak into the next one.
    tessel::UrlTestServices services{resolver, bypass,
                                     [](json::value node) { return fake_test(std::move(node)); }};
    // Last, so that it stops first: tasks left running never outlive what they use.
    tessel::runtime::Runtime rt{4};
};

TEST_F(UrlTestRunners, BatchListsResultsInCompletionOrder) {
    auto results = batch({n("slow", 600, 30), n("fast", 10, 5), n("broken", 250, -1)});
    ASSERT_EQ(results.size(), 3u);
    // A failed test is listed like the others. The exact text is compared, which also pins the
    // field order: ms before tag here, tag before ms in the stream lines.
    EXPECT_EQ(json::serialize(results),
              R"([{"ms":5,"tag":"fast"},{"ms":-1,"tag":"broken"},{"ms":30,"tag":"slow"}])");
}

TEST_F(UrlTestRunners, ResultsAfterTheDeadlineAreDropped) {
    // Each test lands far on its side of the window, whatever the machine's load.
    services.window = 1000ms;
    const auto start = std::chrono::steady_clock::now();
    auto results = batch({n("late", 2500, 9), n("early", 20, 2), n("edge", 200, 3)});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(json::serialize(results), R"([{"ms":2,"tag":"early"},{"ms":3,"tag":"edge"}])");
    // One test is still missing, so the batch waits out its window; the 20 ms below 1000 leave
    // room for timer rounding.
    EXPECT_GE(took, 980ms);
    EXPECT_LT(took, 2000ms) << "the batch does not wait for the late test";

    auto lines = stream({n("late", 2500, 9), n("early", 20, 2)});
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"tag\":\"early\",\"ms\":2}\n"}));
    // The late workers run to their end and find their channel closed.
    std::this_thread::sleep_for(2500ms);
    // Three fakes from the batch and two from the stream. The stream's late one starts about 1 s
    // in and ends near 3.5 s, while the sleep lasts until about 4.5 s.
    EXPECT_EQ(g_finished, 5);
}

TEST_F(UrlTestRunners, EveryoneReportedEndsTheRunBeforeTheDeadline) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(batch({n("a", 10, 1)}).size(), 1u);
    EXPECT_TRUE(batch({}).empty());
    EXPECT_TRUE(stream({}).empty());
    // Covers all three runs together; the empty ones have no worker to wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(UrlTestRunners, StreamLinesAreCompactJsonInCompletionOrder) {
    // The tags cover JSON escaping: the quote and the backslash are escaped, while the UTF-8 bytes
    // pass through unchanged.
    auto lines = stream({n("q\"uo\\te", 500, -1), n("first", 10, 12), n("\xe4\xb8\xad", 250, 1)});
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"tag\":\"first\",\"ms\":12}\n",
                                               "{\"tag\":\"\xe4\xb8\xad\",\"ms\":1}\n",
                                               "{\"tag\":\"q\\\"uo\\\\te\",\"ms\":-1}\n"}));
}

TEST_F(UrlTestRunners, StreamEndsAtOnceWhenItsReaderIsGone) {
    auto channel = tessel::LineChannel::make(4);
    // Closed before the task starts, so no line can ever be delivered.
    channel.second.close();
    auto nodes = json::array{n("a", 10, 1), n("b", 20, 2), n("c", 3000, 3)};
    auto task = tessel::runtime::spawn_task(
        rt.executor(),
        tessel::urltest_stream_task(std::move(nodes), std::move(channel.first), false, services));
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(task.join());
    // Node c alone needs 3 s, so ending within 1 s shows that the run does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(UrlTestRunners, AtMostFiftyTestsRunAtOnce) {
    json::array nodes;
    // Long enough that the first fifty all start before any of them ends.
    for (int i = 0; i < 120; ++i)
        nodes.push_back(n("x", 400, 1));
    // At fifty a time the 120 nodes take about three rounds of 400 ms, and all of them must still
    // be reported.
    EXPECT_EQ(batch(std::move(nodes)).size(), 120u);
    // Equality checks both sides: the limit is reached and is not exceeded.
    EXPECT_EQ(g_max_in_flight, 50);
}

TEST_F(UrlTestRunners, TunModeLeasesEachUsableServerOnceForTheHoldTime) {
    // Shortened so that the test can watch the lease end.
    services.bypass_hold = 1s;
    json::array nodes;
    for (int i = 0; i < 10; ++i)
        nodes.push_back(n("same", 0, 1, "shared.example"));
    nodes.push_back(n("fake", 0, 1, "fake.example"));
    nodes.push_back(json::value("not an object"));
    nodes.push_back(json::object{{"tag", "no server"}, {"ms", 4}});
    nodes.push_back(json::object{{"tag", "server not text"}, {"server", 5}, {"ms", 6}});

    auto results = batch(std::move(nodes), true);
    // Ten shared, one fake, one that is not an object and two without a usable server name make
    // 14.
    EXPECT_EQ(results.size(), 14u) << "every element gets a worker";
    const auto shared = boost::asio::ip::make_address_v4("203.0.113.50");
    // Ten nodes name this server, yet it is held once, and still held just after the batch because
    // the hold time is not over.
    EXPECT_EQ(bypass.count(shared), 1u);
    EXPECT_EQ(lookups, 1 + 2)
        << "one lookup for the shared server; the fake answer is asked for by both passes";

    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(bypass.count(shared), 0u);
    // One lease gives one removal, not one for each node.
    EXPECT_EQ(removed, 1);
}

}  // namespace
