/*
 * Exercises the control API's request guard, first by calling check() on hand-built requests, then
 * through a live server on a loopback port, and last together with the tokens it compares against.
 * The table test builds each guard with make() and each request with request(), and reads an empty
 * result as "passes to the route". Refusals fall into two groups: 403 for a wrong Host or for an
 * Origin header, which leaves the counter alone, and 401 for a missing or wrong token, which
 * raises it by one.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tessel/control/api_guard.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace tessel;

namespace {

// 64 characters of a lower-case hex digit, so it has the same shape as the tokens that
// make_api_token() yields.
const std::string kToken(64, 'a');
// Only compared with the Host header, never bound to a socket. The Host strings in the tables
// spell out 53490, so change them together with this value.
constexpr std::uint16_t kPort = 53490;

HttpRequest request(std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest r;
    r.path = "/status";
    r.headers = std::move(headers);
    return r;
}

// NoTokenFile is a guard that demands a token but was given none, so no request can satisfy it.
enum class Kind { Open, Token, NoTokenFile };

// The counter goes in by reference so that the caller can read it after check(). An Open guard
// gets no counter at all.
std::shared_ptr<ApiGuard> make(Kind kind, std::atomic<std::uint64_t>& refused) {
    switch (kind) {
    case Kind::Open: return ApiGuard::open(kPort);
    case Kind::Token: return ApiGuard::with_token(kPort, kToken, refused);
    case Kind::NoTokenFile: return ApiGuard::with_token(kPort, std::nullopt, refused);
    }
    // Reached only for a value outside the enumerators. It keeps control from running off the end
    // of a function that must return a value.
    return nullptr;
}

TEST(ApiGuard, RefusesForeignHostsWebPagesAndWrongTokens) {
    const std::pair<std::string, std::string> own{"host", "127.0.0.1:53490"};
    const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + kToken};
    // In the rows only 401 goes with counted = true. The "empty Origin" row has the right token
    // and still gets an uncounted 403, so Origin is judged even when the token is good, and by its
    // presence rather than its value.
    struct Case {
        const char* name;
        Kind kind;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;  // 0: passes to the route
        bool counted;
    } cases[] = {
        {"own address", Kind::Open, {own}, 0, false},
        {"localhost", Kind::Open, {{"host", "localhost:53490"}}, 0, false},
        {"no Host", Kind::Open, {}, 403, false},
        {"other port", Kind::Open, {{"host", "127.0.0.1:53491"}}, 403, false},
        {"no port", Kind::Open, {{"host", "127.0.0.1"}}, 403, false},
        {"rebinding name", Kind::Open, {{"host", "evil.example:53490"}}, 403, false},
        {"prefix of a name", Kind::Open, {{"host", "localhost:53490.evil.example"}}, 403, false},
        {"two Hosts", Kind::Open, {own, {"host", "evil.example:53490"}}, 403, false},
        {"Origin", Kind::Open, {own, {"origin", "http://127.0.0.1:53490"}}, 403, false},
        {"empty Origin", Kind::Token, {own, bearer, {"origin", ""}}, 403, false},
        {"right token", Kind::Token, {own, bearer}, 0, false},
        {"no token", Kind::Token, {own}, 401, true},
        {"wrong token", Kind::Token, {own, {"authorization", "Bearer " + std::string(64, 'b')}}, 401, true},
        {"token prefix", Kind::Token, {own, {"authorization", "Bearer " + kToken.substr(0, 63)}}, 401, true},
        {"other scheme", Kind::Token, {own, {"authorization", "Basic " + kToken}}, 401, true},
        {"bare token", Kind::Token, {own, {"authorization", kToken}}, 401, true},
        {"two tokens", Kind::Token, {own, bearer, bearer}, 401, true},
        {"no token file", Kind::NoTokenFile, {own, {"authorization", "Bearer "}}, 401, true},
    };
    for (const auto& c : cases) {
        // A fresh counter for each row, so the expected count is exactly 0 or 1 and does not
        // depend on the rows before it.
        std::atomic<std::uint64_t> refused{0};
        auto guard = make(c.kind, refused);
        auto r = guard->check(request(c.headers));
        // An empty optional means the guard let the request through, which is mapped to the
        // table's 0.
        EXPECT_EQ(r ? r->status : 0u, c.status) << c.name;
        EXPECT_EQ(refused.load(), c.counted ? 1u : 0u) << c.name;
        if (r) {
            EXPECT_NE(r->body.find("\"error\""), std::string::npos) << c.name;
        }
    }
}

// The guard sits in front of the routes: an unknown path from a foreign page is refused, not
// answered 404, and the refusal reaches the client as an HTTP status.
TEST(ApiGuard, ServerAsksTheGuardBeforeRouting) {
    runtime::Runtime rt{1};
    // Port 0 lets the system choose a free port. It is read back below, because both the guard and
    // the Host header must name the real one.
    auto acceptor = std::make_shared<tcp::acceptor>(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor->local_endpoint().port();
    std::atomic<std::uint64_t> refused{0};
    auto guard = ApiGuard::with_token(port, kToken, refused);
    // The router has no routes, so a request that passes the guard ends in 404. That makes 403,
    // 401 and 404 show exactly how far a request came.
    auto task = runtime::spawn_task(rt.executor(),
                                    serve_http(acceptor, std::make_shared<HttpRouter>(), api_request_guard(guard)));
    // "Connection: close" makes the server end the connection after its answer. Without it the
    // read to end of stream would go on waiting.
    auto exchange = [&](const std::string& headers) {
        const std::string req = "GET /nothing HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
        // The captures live in the closure object, not in the coroutine frame. This works because
        // block_on waits for the result while the temporary closure still exists.
        return rt.block_on([port, req]() -> asio::awaitable<std::string> {
            tcp::socket s(co_await asio::this_coro::executor);
            co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
            co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
            std::string out;
            // The end of the stream arrives as an error code. as_tuple turns it into a value,
            // where plain use_awaitable would throw and lose the text already read.
            [[maybe_unused]] auto [ec, n] =
                co_await asio::async_read(s, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
            co_return out;
        });
    };
    const auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // rfind(text, 0) can match only at position 0, so a result of 0 means "starts with".
    EXPECT_EQ(exchange(host + "Origin: http://evil.example\r\n").rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_EQ(exchange(host).rfind("HTTP/1.1 401", 0), 0u);
    // The header name is sent in capitals to show that the guard finds it whatever its case.
    EXPECT_EQ(exchange(host + "AUTHORIZATION: Bearer " + kToken + "\r\n").rfind("HTTP/1.1 404", 0), 0u);
    // Three exchanges gave 403, 401 and 404, and only the 401 counts.
    EXPECT_EQ(refused.load(), 1u);
    task.abort();
    rt.shutdown();
}

// The console takes the token its parent gave it; without one (unset or empty), whoever runs it,
// it makes a fresh one, and its API wants that one.
TEST(ApiToken, AConsoleWithoutTheVariableMakesItsOwn) {
    const auto given = console_api_token(kToken.c_str());
    ASSERT_TRUE(given);
    EXPECT_EQ(given->token, kToken);
    EXPECT_FALSE(given->made);
    // A null pointer is what getenv returns for an unset variable, and it must lead to the same
    // result as an empty string.
    const auto unset = console_api_token(nullptr);
    const auto empty = console_api_token("");
    ASSERT_TRUE(unset && empty);
    EXPECT_TRUE(unset->made && empty->made);
    EXPECT_TRUE(std::regex_match(unset->token, std::regex("[0-9a-f]{64}"))) << unset->token;
    EXPECT_NE(unset->token, empty->token);

    std::atomic<std::uint64_t> refused{0};
    const auto guard = ApiGuard::with_token(kPort, unset->token, refused);
    const std::pair<std::string, std::string> own{"host", "127.0.0.1:53490"};
    EXPECT_EQ(guard->check(request({own}))->status, 401u);
    // The second made token has the right form but belongs to another call, so the guard must
    // compare the content and not just the shape.
    EXPECT_EQ(guard->check(request({own, {"authorization", "Bearer " + empty->token}}))->status, 401u);
    EXPECT_FALSE(guard->check(request({own, {"authorization", "Bearer " + unset->token}})));
}

TEST(ApiToken, IsFreshLowerCaseHexAndReadsBackTrimmed) {
    auto a = make_api_token();
    auto b = make_api_token();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
    EXPECT_NE(*a, *b);

    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto dir = fs::temp_directory_path() / ("api-token-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // it is read. Leading spaces and the trailing CR LF must both be trimmed away.
    std::ofstream(dir / "token") << "  " << *a << "\r\n";
    auto read = read_api_token(dir / "token");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, *a);
    // Nothing is left of this file after trimming, and that counts as a failure, not as an empty
    // token.
    std::ofstream(dir / "empty") << "\n";
    EXPECT_FALSE(read_api_token(dir / "empty"));
    EXPECT_FALSE(read_api_token(dir / "missing"));
    // A link in place of the file is not followed.
    fs::create_symlink(dir / "token", dir / "link");
    EXPECT_FALSE(read_api_token(dir / "link"));
    fs::remove_all(dir);
}

}  // namespace
