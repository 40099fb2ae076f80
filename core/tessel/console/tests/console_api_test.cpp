/*
 * Tests the console API by dispatching requests straight to the router, with no HTTP server in
 * between, on one runtime shared by the program. Api gives a test its own state and router;
 * helpers such as the port parser, the node list and the NDJSON reply are also called directly.
 * The log ring and the routing engine belong to the whole process, so their tests first drain the
 * ring or compare generations with each other instead of with fixed numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "runtime/log_ring.hpp"
#include "runtime/runtime.hpp"
#include "tessel/console/console_api.hpp"
#include "tessel/control/json_routes.hpp"
#include "tessel/control/urltest_routes.hpp"
#include "tessel/stats/stats.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tessel;

// The slot holds a null dialer, which is enough because no test here gets as far as a swap.
// `paths` stays unset, so requests skip the path confinement.
std::shared_ptr<ConsoleState> console_state(std::string mode = "proxy") {
    config::Config c;
    c.mode = std::move(mode);
    c.type = "ovra_v2";
    c.server = "node.example";
    c.server_port = 8443;
    c.proxy_port = 17890;
    c.socks_port = 17891;
    return std::make_shared<ConsoleState>(c, std::make_shared<DialerSlot>(nullptr));
}

HttpRequest request(HttpMethod method, std::string path, std::string body = {},
                    std::string content_type = "application/json") {
    HttpRequest r;
    r.method = method;
    r.path = std::move(path);
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// One runtime for the whole program: a blocking-pool job may still let go of its waiter just
// after the awaiting coroutine has finished, so the runtime must outlive every test.
runtime::Runtime& test_runtime() {
    // Never deleted: a plain static object would be destroyed at exit, perhaps while a pool thread
    // is still finishing a job.
    static auto* rt = new runtime::Runtime(2);
    return *rt;
}

// The members are initialised in this order, and the router needs the state. It takes the label
// and the mode at that moment but reads `running` on each request, so a test may flip that flag
// later.
struct Api {
    runtime::Runtime& rt = test_runtime();
    std::shared_ptr<ConsoleState> state = console_state();
    std::shared_ptr<HttpRouter> router = build_console_router(state);

    HttpResponse call(HttpRequest req) { return rt.block_on(router->dispatch(std::move(req))); }
    // For replies of the handlers, where failures are 200 as well. Refusals with 4xx statuses have
    // to go through call().
    json::value call_json(HttpRequest req) {
        auto resp = call(std::move(req));
        EXPECT_EQ(resp.status, 200u);
        EXPECT_EQ(resp.content_type, "application/json");
        return json::parse(resp.body);
    }
};

TEST(ConsoleApi, StatusObjectHasExactlyTenMembers) {
    auto state = console_state();
    // pumpIn is the surplus member: the exact comparison below fails if it gets into the status.
    json::object snapshot{{"conns", 2},           {"tx", 10u},   {"rx", 20u}, {"dialErr", 1u},
                          {"lastErr", "refused"}, {"pumpIn", 5u}};
    // The node text differs from the configured server to show that it comes from the argument,
    // while the mode and ports come from the state.
    auto status = console_status_object(*state, "other.example:443", snapshot);
    const json::object expected{{"running", true},
                                {"node", "other.example:443"},
                                {"conns", 2},
                                {"tx", 10u},
                                {"rx", 20u},
                                {"dialErr", 1u},
                                {"lastErr", "refused"},
                                {"mode", "proxy"},
                                {"http_port", 17890},
                                {"socks5_port", 17891}};
    EXPECT_EQ(status, expected);

    state->running = false;
    // A missing traffic member must turn into null, not vanish, so the size stays ten.
    snapshot.erase("lastErr");
    status = console_status_object(*state, "x:1", snapshot);
    EXPECT_EQ(status.size(), 10u);
    EXPECT_EQ(status.at("running"), false);
    EXPECT_TRUE(status.at("lastErr").is_null());
    // The mode is matched with case: "Proxy" is not "proxy" and falls to "tun".
    EXPECT_EQ(console_status_object(*console_state("Proxy"), "x:1", snapshot).at("mode"), "tun");
}

TEST(ConsoleApi, StatusAndStatsCarryTheRunningFlag) {
    Api api;
    auto status = api.call_json(request(HttpMethod::Get, "/status")).as_object();
    EXPECT_EQ(status.size(), 10u);
    EXPECT_EQ(status.at("node"), "node.example:8443");
    EXPECT_EQ(status.at("running"), true);

    // Set after the router was built, so this also shows that the handlers read the shared state
    // and not a copy.
    api.state->running = false;
    auto stats = api.call_json(request(HttpMethod::Get, "/stats")).as_object();
    EXPECT_EQ(stats.at("running"), false);
    // A member that /status leaves out, present here because /stats returns the full snapshot.
    EXPECT_TRUE(stats.contains("ruleHits"));
    EXPECT_EQ(api.call_json(request(HttpMethod::Get, "/status")).at("running"), false);
}

TEST(ConsoleApi, RefusesRequestsWithoutAUsableJsonBody) {
    Api api;
    // An unknown path gives 404 and a known path with the wrong method 405; then come the content
    // type, the syntax and the size. The last body is valid JSON of 2,097,154 bytes, 2 MiB of
    // spaces plus two brackets, so its size alone gets it refused. An empty prefix matches any
    // body, so those rows check just the status.
    const struct {
        HttpRequest req;
        unsigned status;
        std::string body_prefix;
    } cases[] = {
        {request(HttpMethod::Get, "/nowhere"), 404, ""},
        {request(HttpMethod::Get, "/switch"), 405, ""},
        {request(HttpMethod::Post, "/status"), 405, ""},
        {request(HttpMethod::Post, "/urltest", "[]", ""), 415,
         "Expected request with `Content-Type: application/json`"},
        {request(HttpMethod::Post, "/switch", "{}", "text/plain"), 415, "Expected request with"},
        {request(HttpMethod::Post, "/urltest", "{\"nodes\":", "application/json"), 400,
         "Failed to parse the request body as JSON"},
        {request(HttpMethod::Post, "/set-routing-profile", "", "application/json"), 400,
         "Failed to parse the request body as JSON"},
        {request(HttpMethod::Post, "/urltest", "[" + std::string(2 * 1024 * 1024, ' ') + "]"), 413, ""},
    };
    for (const auto& c : cases) {
        auto resp = api.call(c.req);
        EXPECT_EQ(resp.status, c.status) << c.req.path << " " << c.req.content_type;
        EXPECT_TRUE(resp.body.starts_with(c.body_prefix)) << resp.body;
        // A refusal is a finished body, with no stream for the server to pull from.
        EXPECT_FALSE(resp.next_chunk);
    }
    // Parameters and +json types are JSON too.
    auto ok = api.call(request(HttpMethod::Post, "/urltest", "{}", "Application/JSON; charset=utf-8"));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"results":[]})");
    EXPECT_EQ(api.call(request(HttpMethod::Post, "/urltest", "[]", "application/vnd.test+json")).status,
              200u);
}

TEST(ConsoleApi, UrlTestNodeListAndStreamEnd) {
    // Nodes come from a top-level array or from an array under `nodes`; anything else gives an
    // empty list, not an error. The elements are not looked at, so [1,2,3] counts as three.
    const struct {
        const char* body;
        std::size_t nodes;
    } lists[] = {{"{}", 0},
                 {R"({"nodes":1})", 0},
                 {R"({"nodes":[{"tag":"a"},{"tag":"b"}]})", 2},
                 {"[1,2,3]", 3},
                 {"\"x\"", 0}};
    for (const auto& l : lists)
        EXPECT_EQ(control::urltest_node_list(json::parse(l.body)).size(), l.nodes) << l.body;

    Api api;
    auto resp = api.call(request(HttpMethod::Post, "/urltest/stream", "[]"));
    EXPECT_EQ(resp.status, 200u);
    EXPECT_EQ(resp.content_type, "application/x-ndjson");
    ASSERT_TRUE(resp.next_chunk);
    // With no nodes there is no line to send, so the first pull already returns nullopt, the end
    // of the stream.
    auto next = resp.next_chunk;
    EXPECT_EQ(api.rt.block_on(next), std::nullopt);
}

TEST(ConsoleApi, NdjsonReplyYieldsEachLineUntilTheSendersAreGone) {
    using LineChannel = runtime::BoundedChannel<std::string>;
    auto& rt = test_runtime();
    // try_send does not wait for room, so the capacity must hold both lines before anyone reads.
    auto channel = LineChannel::make(3);
    auto resp = ndjson_response(std::move(channel.second));
    ASSERT_EQ(channel.first.try_send("{\"tag\":\"a\",\"ms\":5}\n"), LineChannel::TrySend::Sent);
    ASSERT_EQ(channel.first.try_send("{\"tag\":\"b\",\"ms\":-1}\n"), LineChannel::TrySend::Sent);
    // Lines already queued are still delivered after the sender is gone. Without this reset the
    // third read below would wait for good, since a live sender could still send.
    channel.first.reset();
    auto next = resp.next_chunk;
    EXPECT_EQ(rt.block_on(next), "{\"tag\":\"a\",\"ms\":5}\n");
    EXPECT_EQ(rt.block_on(next), "{\"tag\":\"b\",\"ms\":-1}\n");
    EXPECT_EQ(rt.block_on(next), std::nullopt);

    // A dropped reply closes the channel for the senders.
    auto second = LineChannel::make(1);
    { auto dropped = ndjson_response(std::move(second.second)); }
    EXPECT_EQ(second.first.try_send("x"), LineChannel::TrySend::Closed);
}

TEST(ConsoleApi, LatencyPort) {
    // One leading plus is accepted, two are not. Leading zeros do not count towards the range:
    // 0000000000008080 gives 8080, but 0000000000065536 exceeds 65535 and falls back to 443. An
    // explicit 0 is kept and not replaced by the default.
    const struct {
        const char* value;  // nullptr: absent
        std::uint16_t port;
    } cases[] = {{nullptr, 443},   {"80", 80},     {"+80", 80}, {"++80", 443},
                 {"65535", 65535}, {"65536", 443}, {"-1", 443}, {"abc", 443},
                 {"", 443},        {"0", 0},       {"007", 7},  {"99999999999", 443},
                 {"0000000000008080", 8080}, {"+00443", 443}, {"0000000000065536", 443}};
    for (const auto& c : cases) {
        std::map<std::string, std::string> q;
        if (c.value) q["port"] = c.value;
        EXPECT_EQ(control::latency_port(q), c.port) << (c.value ? c.value : "(absent)");
    }
}

TEST(ConsoleApi, LatencyTimesAnOrdinaryConnect) {
    Api api;
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor never calls accept: the kernel
    // completes the handshake for a listening socket, which is all a connect needs.
    asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto open_port = open.local_endpoint().port();
    std::uint16_t closed_port;
    {
        // Bound to learn a free port and closed at the end of the block, so that nothing listens
        // there when the connect is tried.
        asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = gone.local_endpoint().port();
    }
    auto latency = [&](std::map<std::string, std::string> q) {
        auto req = request(HttpMethod::Get, "/latency");
        req.query = std::move(q);
        return api.call_json(std::move(req)).at("ms").as_int64();
    };
    // Four different failures give the same -1: no server, an empty server with an open port, a
    // closed port, and port 0.
    EXPECT_EQ(latency({}), -1);
    EXPECT_EQ(latency({{"server", ""}, {"port", std::to_string(open_port)}}), -1);
    EXPECT_EQ(latency({{"server", "127.0.0.1"}, {"port", std::to_string(closed_port)}}), -1);
    EXPECT_EQ(latency({{"server", "127.0.0.1"}, {"port", "0"}}), -1);
    const auto ms = latency({{"server", "127.0.0.1"}, {"port", std::to_string(open_port)}});
    // Zero is a valid result, as a loopback connect can take less than a millisecond.
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
}

TEST(ConsoleApi, LogsTakeAndClearTheRing) {
    // The first request discards what earlier tests left in the ring. The comparisons that follow
    // are exact, so nothing else may log between a push and its request.
    Api api;
    (void)api.call_json(request(HttpMethod::Get, "/logs"));
    log::log_ring_push("first line");
    log::log_ring_push("second line");
    EXPECT_EQ(api.call_json(request(HttpMethod::Get, "/logs")), (json::array{"first line", "second line"}));
    log::log_ring_push("third line");
    EXPECT_EQ(api.call_json(request(HttpMethod::Get, "/logs")), (json::array{"third line"}));
    EXPECT_EQ(api.call_json(request(HttpMethod::Get, "/logs")), json::array{});
}

TEST(ConsoleApi, SetRoutingProfileReadsTheConfigWrappedOrBare) {
    Api api;
    // This configuration fails in the parse, before anything is applied, so the reply holds
    // `error` alone.
    auto bad =
        api.call_json(request(HttpMethod::Post, "/set-routing-profile", R"({"config":{"mode":"proxy"}})"));
    EXPECT_TRUE(bad.at("error").as_string().starts_with("bad config: ")) << bad;
    EXPECT_EQ(bad.as_object().size(), 1u);

    auto wrapped = api.call_json(request(HttpMethod::Post, "/set-routing-profile",
                                         R"({"config":{"server_port":1,"routing_mode":"global"}})"));
    auto bare = api.call_json(
        request(HttpMethod::Post, "/set-routing-profile", R"({"server_port":1,"routing_mode":"global"})"));
    // The second request repeats the first one's configuration, yet it too must report `changed`:
    // the handler applies a profile even if it equals the current one.
    for (const auto* reply : {&wrapped, &bare}) {
        const auto& o = reply->as_object();
        EXPECT_EQ(o.size(), 4u) << *reply;
        EXPECT_EQ(o.at("ok"), true);
        EXPECT_EQ(o.at("mode"), "global");
        EXPECT_EQ(o.at("changed"), true);
    }
    // to_number is needed because the JSON parser stores small positive integers as signed, and
    // as_uint64 would throw on them.
    EXPECT_GT(bare.at("generation").to_number<std::uint64_t>(),
              wrapped.at("generation").to_number<std::uint64_t>());
}

TEST(ConsoleApi, FailedSwitchKeepsTheNodeLabel) {
    Api api;
    // The parse stops this switch before it resolves or dials, so the null slot is not touched.
    // The reply has no `ok`, and the label keeps the start-up node.
    auto reply = api.call_json(request(HttpMethod::Post, "/switch", R"({"config":{"type":"ovra_v2"}})"));
    EXPECT_TRUE(reply.at("error").as_string().starts_with("bad config: ")) << reply;
    EXPECT_EQ(api.call_json(request(HttpMethod::Get, "/status")).at("node"), "node.example:8443");
}

}  // namespace
