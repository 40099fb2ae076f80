/*
 * Checks how HTTP requests turn into service commands and how results turn into replies, without
 * opening a socket. Api builds the real router over fake_command, and call() hands it a request
 * directly; the fake notes the command and its parameter, then answers with whatever the test set.
 * The remaining tests cover the limit on "stop", after which the process is ended through a
 * replaceable hook, and work that must not hold up its caller.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tessel/service/service_log.hpp"
#include "tessel/service/service_routes.hpp"

// Named: the console API's tests, with helpers of the same names, share this program's
// unity batches.
namespace service_routes_testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tessel;
using namespace std::chrono_literals;

runtime::Runtime& test_runtime() {
    // Not deleted, so work still pending when a test ends, such as a "stop" that sleeps for 60 s,
    // keeps a valid runtime.
    static auto* rt = new runtime::Runtime(2);
    return *rt;
}

// The dispatcher's stand-in: records each command and answers as told; "stop" can hang.
struct FakeDispatcher {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> calls;  // name, parameter as JSON text
    CommandResult reply = json::value(json::object{{"ok", true}});
    std::chrono::milliseconds stop_takes{0};
    json::value status = json::object{{"mode", "idle"}};
};

// Takes the shared pointer by value, so the fake stays alive in the coroutine even if the test and
// its Api are gone before a slow "stop" wakes.
asio::awaitable<CommandResult> fake_command(std::shared_ptr<FakeDispatcher> d, std::string name, json::value p) {
    {
        // The inner block frees the mutex before the sleep, since the coroutine may resume on
        // another thread. Noting the call first means a "stop" that times out is counted too.
        std::lock_guard lock(d->mu);
        d->calls.emplace_back(name, json::serialize(p));
    }
    if (name == "status") co_return d->status;
    if (name == "stop" && d->stop_takes > 0ms) co_await runtime::sleep_for(d->stop_takes);
    co_return d->reply;
}

struct Api {
    runtime::Runtime& rt = test_runtime();
    std::shared_ptr<FakeDispatcher> fake = std::make_shared<FakeDispatcher>();
    // Shared with the exit hook, which fires after a delay and may outlive this Api. A second call
    // would throw, as a promise can be set once.
    std::shared_ptr<std::promise<void>> exited = std::make_shared<std::promise<void>>();
    std::shared_ptr<HttpRouter> router;

    explicit Api(ServiceRouteSettings settings = {}) {
        auto d = fake;
        auto e = exited;
        // Replaces ending the process with a signal, unless the test brings its own hook.
        if (!settings.exit_process) settings.exit_process = [e] { e->set_value(); };
        router = build_service_router(
            [d](std::string n, json::value p) { return fake_command(d, std::move(n), std::move(p)); }, settings);
    }
    HttpResponse call(HttpMethod m, std::string target, std::string body = {},
                      std::string content_type = "application/json") {
        HttpRequest r;
        r.method = m;
        // "/latency?port=x" splits into path "/latency" and query "port=x"; without "?" the whole
        // target is the path.
        auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = parse_query(target.substr(q + 1));
        r.body = std::move(body);
        r.content_type = std::move(content_type);
        return rt.block_on(router->dispatch(std::move(r)));
    }
    std::vector<std::pair<std::string, std::string>> calls() {
        std::lock_guard lock(fake->mu);
        return fake->calls;
    }
};

// The service log goes to a folder of this test.
struct ServiceLogDir {
    // The process id keeps parallel test runs apart. PROGRAMDATA is set for the whole process, so
    // the object must exist before the service logs and no two may overlap.
    fs::path dir = fs::temp_directory_path() / ("svc-routes-" + std::to_string(::getpid()));
    ServiceLogDir() {
        fs::remove_all(dir);
        ::setenv("PROGRAMDATA", dir.c_str(), 1);
    }
    ~ServiceLogDir() {
        ::unsetenv("PROGRAMDATA");
        fs::remove_all(dir);
    }
    std::string text() const {
        // A file that does not exist reads as an empty string, so a test can check that nothing
        // was logged.
        std::ifstream in(service_log_path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// A fresh Api per row makes one recorded call the right count. Bodies are forwarded whatever their
// JSON type. For latency, "%2B443" decodes to "+443" and is sent as 443, port "x" is dropped,
// while an empty server and port 70000 pass through.
TEST(ServiceRoutes, EachRouteSendsItsCommandAndParameter) {
    struct Case {
        HttpMethod method;
        const char* target;
        const char* body;
        const char* command;
        const char* params;
    } cases[] = {
        {HttpMethod::Get, "/status", "", "status", "null"},
        {HttpMethod::Get, "/stats", "", "stats", "null"},
        {HttpMethod::Get, "/logs", "", "logs", "null"},
        {HttpMethod::Post, "/switch", R"({"config":{"server_port":1}})", "switch", R"({"config":{"server_port":1}})"},
        {HttpMethod::Post, "/switch", R"("text")", "switch", R"("text")"},
        {HttpMethod::Post, "/set-routing-profile", "[1]", "set_routing_profile", "[1]"},
        {HttpMethod::Post, "/urltest", R"({"nodes":[]})", "urltest", R"({"nodes":[]})"},
        {HttpMethod::Get, "/latency", "", "latency", "{}"},
        {HttpMethod::Get, "/latency?server=&port=x", "", "latency", R"({"server":""})"},
        {HttpMethod::Get, "/latency?server=h.example&port=%2B443&extra=1", "", "latency",
         R"({"server":"h.example","port":443})"},
        {HttpMethod::Get, "/latency?port=70000", "", "latency", R"({"port":70000})"},
    };
    for (const auto& c : cases) {
        Api api;
        api.fake->status = json::object{{"ok", true}};
        auto resp = api.call(c.method, c.target, c.body);
        EXPECT_EQ(resp.status, 200u) << c.target;
        EXPECT_EQ(resp.content_type, "application/json") << c.target;
        EXPECT_EQ(resp.body, R"({"ok":true})") << c.target;
        auto calls = api.calls();
        ASSERT_EQ(calls.size(), 1u) << c.target;
        EXPECT_EQ(calls[0].first, c.command) << c.target;
        EXPECT_EQ(json::parse(calls[0].second), json::parse(c.params)) << c.target;
    }
}

// One leading "+" is accepted and there is no check against the range of real ports. The largest
// value is 2^64 - 1; one more overflows and the member is left out, as for other unreadable text.
TEST(ServiceRoutes, LatencyPortReadsAsAnUnsigned64BitNumber) {
    struct Case {
        const char* port;
        std::optional<std::uint64_t> sent;
    } cases[] = {{"443", 443},
                 {"+443", 443},
                 {"70000", 70000},
                 {"0", 0},
                 {"18446744073709551615", 18446744073709551615ull},
                 {"18446744073709551616", std::nullopt},
                 {"x", std::nullopt},
                 {"", std::nullopt},
                 {"+", std::nullopt},
                 {"++1", std::nullopt},
                 {"-1", std::nullopt},
                 {"1.5", std::nullopt},
                 {" 443", std::nullopt}};
    for (const auto& c : cases) {
        auto o = latency_params({{"port", c.port}});
        if (c.sent) {
            ASSERT_TRUE(o.contains("port")) << c.port;
            EXPECT_EQ(o.at("port").to_number<std::uint64_t>(), *c.sent) << c.port;
        } else {
            EXPECT_TRUE(o.empty()) << c.port;
        }
    }
}

// A command's error still answers 200 with the text in the body. The four refusals after it never
// reach the dispatcher, so the call count stays at 1.
TEST(ServiceRoutes, ErrorTextsBecomeErrorRepliesAndRefusalsReachNoCommand) {
    Api api;
    api.fake->reply = std::unexpected(std::string("bad config: missing field `server_port`"));
    auto resp = api.call(HttpMethod::Post, "/switch", R"("text")");
    EXPECT_EQ(resp.status, 200u);
    EXPECT_EQ(resp.body, R"({"error":"bad config: missing field `server_port`"})");

    EXPECT_EQ(api.call(HttpMethod::Post, "/switch", "{}", "text/plain").status, 415u);
    EXPECT_EQ(api.call(HttpMethod::Post, "/urltest", "{", "application/json").status, 400u);
    EXPECT_EQ(api.call(HttpMethod::Get, "/switch").status, 405u);
    EXPECT_EQ(api.call(HttpMethod::Get, "/nothing").status, 404u);
    EXPECT_EQ(api.calls().size(), 1u);
}

// 20 ms of work is well inside the 2 s limit, so even the command's own error "boom" comes back as
// it is, with no time-out logged and no exit signalled within 300 ms.
TEST(ServiceRoutes, StopInTimeRepliesWithTheCommandsResult) {
    ServiceLogDir log;
    ServiceRouteSettings s;
    s.stop_limit = 2s;
    Api api(s);
    api.fake->stop_takes = 20ms;
    EXPECT_EQ(api.call(HttpMethod::Post, "/stop").body, R"({"ok":true})");
    api.fake->reply = std::unexpected(std::string("boom"));
    EXPECT_EQ(api.call(HttpMethod::Post, "/stop").body, R"({"error":"boom"})");
    EXPECT_EQ(api.calls().size(), 2u);
    EXPECT_EQ(log.text().find("HTTP_STOP_TIMEOUT"), std::string::npos);
    EXPECT_EQ(api.exited->get_future().wait_for(300ms), std::future_status::timeout);
}

// The command would take 60 s, so the 100 ms limit answers for it, and the exit hook fires 300 ms
// later. Time is checked from below, at 100 ms for the reply and 400 ms for the exit, so a slow
// machine does not fail the test.
TEST(ServiceRoutes, StopPastTheLimitLogsRepliesAndEndsTheProcessAfterTheDelay) {
    ServiceLogDir log;
    ServiceRouteSettings s;
    s.stop_limit = 100ms;
    s.exit_delay = 300ms;
    Api api(s);
    api.fake->stop_takes = 60s;
    auto exited = api.exited->get_future();
    const auto started = std::chrono::steady_clock::now();
    auto resp = api.call(HttpMethod::Post, "/stop");
    EXPECT_EQ(resp.status, 200u);
    EXPECT_EQ(resp.body, R"({"error":"service stop timed out; restarting service process"})");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // Read straight after the reply, so the entry has to be written before the reply goes out.
    EXPECT_NE(log.text().find(" ERR ABNORMAL SERVICE HTTP_STOP_TIMEOUT_SELF_RESTART\n"), std::string::npos)
        << log.text();
    ASSERT_EQ(exited.wait_for(30s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
}

// An empty list still opens a stream, whose first chunk is nullopt, the end. tun_active is asked
// once, and the outcome is the same with the tunnel on or off.
TEST(ServiceRoutes, UrlTestStreamReadsTheModeItselfAndSendsNoCommand) {
    for (bool tun : {false, true}) {
        auto asked = std::make_shared<int>(0);
        ServiceRouteSettings settings;
        settings.tun_active = [asked, tun]() -> boost::asio::awaitable<bool> {
            ++*asked;
            co_return tun;
        };
        Api api(settings);
        auto resp = api.call(HttpMethod::Post, "/urltest/stream", "[]");
        EXPECT_EQ(resp.status, 200u);
        EXPECT_EQ(resp.content_type, "application/x-ndjson");
        ASSERT_TRUE(resp.next_chunk);
        EXPECT_EQ(api.rt.block_on(resp.next_chunk), std::nullopt);
        EXPECT_EQ(*asked, 1);
        EXPECT_TRUE(api.calls().empty()) << "the stream sends no command";
    }
}

// The second job waits on a promise that is set after run_bounded has returned, so a version that
// waited for the job would hang here. The job owns both promises through shared pointers, because
// it goes on after the call gives up at 50 ms.
TEST(ServiceRoutes, BoundedWorkCannotHoldTheCaller) {
    EXPECT_TRUE(run_bounded([] {}, 10s));
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_bounded(
        [release, finished] {
            release->get_future().wait();
            finished->set_value();
        },
        50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The wedged work still ends once let go, so nothing outlives the test.
    release->set_value();
    EXPECT_EQ(finished->get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace service_routes_testing
