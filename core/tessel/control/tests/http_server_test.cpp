/*
 * Runs serve_http on a real loopback socket and checks what a client sees: routing, body limits,
 * keep-alive, chunked streams, the guard and the time limits. Server owns the runtime and the
 * accept task and offers exchange() for requests after which the server closes. Client is a
 * blocking socket with a deadline, used where the test is about who closes a connection and when.
 * Requests are written as raw text so that heads can announce bodies that never arrive. The last
 * two tests call the query parser and the JSON writer directly, without a server.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tessel/control/http_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tessel;

namespace {

// rt is declared first and so destroyed last, after the acceptor and the task that use it.
struct Server {
    runtime::Runtime rt{2};
    std::shared_ptr<tcp::acceptor> acceptor;
    runtime::Task<Status> task;
    unsigned short port = 0;

    // An empty guard lets every request through to the router. Default limits apply unless a test
    // passes its own.
    explicit Server(std::shared_ptr<HttpRouter> router, RequestGuard guard = {}, HttpServeLimits limits = {}) {
        // Port 0 asks the system for a free port, so tests can run side by side. The chosen one is
        // read back for the clients.
        acceptor = std::make_shared<tcp::acceptor>(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor->local_endpoint().port();
        task = runtime::spawn_task(rt.executor(), serve_http(acceptor, router, std::move(guard), limits));
    }
    ~Server() {
        // The accept loop is stopped before the runtime that drives it is shut down, and both
        // happen before any member is destroyed.
        task.abort();
        rt.shutdown();
    }

    // One raw exchange: sends `request` and reads until the server closes.
    std::string exchange(const std::string& request) {
        // Returns only when the server closes, so `request` must ask for that with "Connection:
        // close" or be one that the server refuses and then hangs up on.
        return rt.block_on([this, request]() -> asio::awaitable<std::string> {
            tcp::socket s(co_await asio::this_coro::executor);
            co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
            co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
            std::string out;
            // The close is reported as an error code. Taking it as a value keeps the text
            // collected so far, where an exception would discard it.
            [[maybe_unused]] auto [ec, n] =
                co_await asio::async_read(s, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
            co_return out;
        });
    }
};

// A plain blocking client, so that a server that never answers shows as a time-out of the test
// instead of a hang.
struct Client {
    int fd = -1;
    explicit Client(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connect succeeds as soon as the system has queued the connection, possibly before the
        // server accepts it. A finished constructor therefore does not prove that the server has
        // taken the client in.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
    }
    ~Client() { ::close(fd); }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test process.
    void send(const std::string& text) const { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
    // Reads until the server closes, at most `max` bytes or `limit`; `closed` tells which.
    std::string read_all(std::chrono::milliseconds limit, bool* closed = nullptr, std::size_t max = 1 << 20) const {
        std::string out;
        // One deadline for the whole call. The time left is worked out again in each round, so a
        // server that drips bytes cannot stretch it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (closed) *closed = false;
        // `max` is tested only between reads, so the result can be longer by up to one buffer.
        // With max = 16 a single larger read ends the loop, which suits keep-alive replies that no
        // close would end.
        while (out.size() < max) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // poll takes a negative timeout as "wait forever", so an expired deadline must leave
            // the loop here.
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            // A time-out or a poll error leaves `closed` false: the connection was still held when
            // the wait ended.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 is an orderly close and -1 an error such as a reset. Both count as closed, since a
            // server that drops unread input may cause a reset.
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

std::shared_ptr<HttpRouter> test_router() {
    auto r = std::make_shared<HttpRouter>();
    r->route(HttpMethod::Get, "/status", [](HttpRequest req) -> asio::awaitable<HttpResponse> {
        // The keys go in out of order at both levels, so that sorted output cannot come about by
        // chance.
        boost::json::object o;
        o["zeta"] = 1;
        o["alpha"] = req.query["server"];
        o["mid"] = boost::json::object{{"b", 2}, {"a", 1}};
        co_return HttpResponse::json(o);
    });
    r->route(HttpMethod::Post, "/echo", [](HttpRequest req) -> asio::awaitable<HttpResponse> {
        auto v = req.json();
        if (!v) co_return HttpResponse::error("bad json");
        co_return HttpResponse::json(*v);
    });
    r->route(HttpMethod::Post, "/stream", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        HttpResponse resp;
        resp.content_type = "application/x-ndjson";
        // The counter is shared because next_chunk is called after this handler has returned and
        // its frame is gone.
        auto left = std::make_shared<int>(3);
        resp.next_chunk = [left]() -> asio::awaitable<std::optional<std::string>> {
            if (*left == 0) co_return std::nullopt;
            // The decrement comes after the value is used, so the chunks carry 3, 2 and 1. The
            // fourth call finds 0 and ends the stream with nullopt.
            co_return "{\"n\":" + std::to_string((*left)--) + "}\n";
        };
        co_return resp;
    });
    return r;
}

TEST(HttpServer, RoutesSortsKeysAndAnswersUnknownPathsAndMethods) {
    Server srv(test_router());
    // The bare "x" is a parameter without "=", which must not disturb the one before it. "%20"
    // must arrive in the handler as a space.
    auto ok = srv.exchange("GET /status?server=a%20b&x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ok.find("200 OK"), std::string::npos) << ok;
    EXPECT_NE(ok.find("application/json"), std::string::npos);
    EXPECT_NE(ok.find(R"({"alpha":"a b","mid":{"a":1,"b":2},"zeta":1})"), std::string::npos) << ok;

    struct Case {
        const char* head;
        const char* status;
    };
    // Every unknown path is 404 whatever the method; a known path with a method it lacks is 405.
    for (const Case& c : {Case{"GET /nope", "HTTP/1.1 404"}, Case{"DELETE /nope", "HTTP/1.1 404"},
                          Case{"PUT /nope", "HTTP/1.1 404"}, Case{"POST /status", "HTTP/1.1 405"},
                          Case{"DELETE /status", "HTTP/1.1 405"}, Case{"GET /echo", "HTTP/1.1 405"}}) {
        auto answer = srv.exchange(std::string(c.head) +
                                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with(c.status)) << c.head << ": " << answer;
        // These refusals carry an empty body, and they say so with an explicit length.
        EXPECT_NE(answer.find("Content-Length: 0"), std::string::npos) << c.head;
    }
}

TEST(HttpServer, RefusesBodiesAboveTwoMebibytesWithoutReadingThem) {
    Server srv(test_router());
    // 2097152 bytes. The first request announces one byte more and sends only five, so waiting for
    // the rest would hang the test.
    constexpr std::size_t kLimit = 2 * 1024 * 1024;
    // Only the head is sent: the answer must come without the body.
    auto refused = srv.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n{\"a\":");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
    // There is no "Connection: close" here, so exchange() returns only because the server hangs up
    // after a 413.
    auto huge = srv.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n");
    EXPECT_TRUE(huge.starts_with("HTTP/1.1 413")) << huge;

    // Two quotes plus kLimit - 2 letters make a valid JSON string of exactly 2097152 bytes. The
    // limit itself is still allowed.
    const std::string body = "\"" + std::string(kLimit - 2, 'a') + "\"";
    auto at_limit = srv.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(at_limit.starts_with("HTTP/1.1 200")) << at_limit.substr(0, 200);
    EXPECT_NE(at_limit.find(body), std::string::npos);
}

TEST(HttpServer, ServesKeepAliveRequestsAndStreamsChunks) {
    Server srv(test_router());
    // Both requests go out in one write, so the server may receive the start of the second along
    // with the first and must keep it. The first body is exactly its announced 7 bytes, and only
    // the second request asks for a close.
    auto two = srv.exchange(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}"
        "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("{\"a\":1}"), std::string::npos) << two;
    EXPECT_NE(two.find("application/x-ndjson"), std::string::npos);
    EXPECT_NE(two.find("Transfer-Encoding: chunked"), std::string::npos);
    auto p3 = two.find("{\"n\":3}\n"), p1 = two.find("{\"n\":1}\n");
    ASSERT_NE(p3, std::string::npos);
    ASSERT_NE(p1, std::string::npos);
    EXPECT_LT(p3, p1);
    // The zero-length chunk that ends a chunked body, with the line break of the chunk before it.
    EXPECT_NE(two.find("\r\n0\r\n\r\n"), std::string::npos);
}

// Refuses anything without "X-Key: k"; counts what reaches a route.
RequestGuard key_guard() {
    return [](const HttpRequest& req) -> std::optional<HttpResponse> {
        const auto key = req.header("x-key");
        // The size is tested first, so key[0] is never read from an empty value when the header is
        // absent.
        if (key.size() == 1 && key[0] == "k") return std::nullopt;
        HttpResponse r = HttpResponse::error("no");
        r.status = 401;
        return r;
    };
}

TEST(HttpServer, GuardJudgesTheHeadBeforeAnyBodyByteIsRead) {
    // The handler runs on the runtime's side while the test thread reads the count, so it is
    // atomic. It is shared so that the route can hold it as well.
    auto routed = std::make_shared<std::atomic<int>>(0);
    auto router = test_router();
    router->route(HttpMethod::Post, "/count", [routed](HttpRequest req) -> asio::awaitable<HttpResponse> {
        ++*routed;
        co_return HttpResponse::json(boost::json::value(req.body.size()));
    });
    Server srv(router, key_guard());
    // A stranger announces a large body and sends none of it: refused at once, connection ended.
    for (const char* length : {"1000", "2097152", "40000000"}) {
        // The middle length is exactly the body limit and the last is far above it. All three get
        // 401 and none 413, so the guard speaks before the size check.
        Client c(srv.port);
        c.send(std::string("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\n");
        bool closed = false;
        const auto answer = c.read_all(std::chrono::seconds(5), &closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << length << ": " << answer;
        EXPECT_TRUE(closed) << length;
    }
    EXPECT_EQ(routed->load(), 0);
    // The owner's body is read and routed; an oversized one is refused only after the guard.
    Client owner(srv.port);
    owner.send("POST /count HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    // The route answers with the body's size as a JSON number, so the 3 right after the blank line
    // proves that all of "abc" arrived.
    EXPECT_NE(owner.read_all(std::chrono::seconds(5)).find("\r\n\r\n3"), std::string::npos);
    Client big(srv.port);
    big.send("POST /count HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 40000000\r\n\r\n");
    EXPECT_TRUE(big.read_all(std::chrono::seconds(5)).starts_with("HTTP/1.1 413"));
    // Only the owner's small request reached the route. The oversized one passed the guard but was
    // stopped before routing.
    EXPECT_EQ(routed->load(), 1);
}

TEST(HttpServer, AFullTableShedsTheOldestStrangerAndKeepsTheOwner) {
    // With three places the table goes s1 s2 o1, then s2 o1 o2, then o1 o2 s3, then o1 o2 s4. A
    // connection counts as trusted once a request on it has passed the guard. When s4 sends the
    // key, no stranger is left to push out and the newcomer itself is closed.
    HttpServeLimits limits;
    limits.max_connections = 3;
    Server srv(test_router(), key_guard(), limits);
    const std::string owner_request = "GET /status HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n";

    // Two strangers hold places without a word; the owner's keep-alive connection is served.
    Client s1(srv.port), s2(srv.port);
    Client o1(srv.port);
    o1.send(owner_request);
    // A keep-alive reply is not followed by a close, so the read stops after 16 bytes, enough for
    // the 12 characters compared here.
    EXPECT_TRUE(o1.read_all(std::chrono::seconds(5), nullptr, 16).starts_with("HTTP/1.1 200"));
    // A newcomer takes the place of the oldest stranger, and is served.
    Client o2(srv.port);
    bool closed = false;
    // Called only for `closed`. read_all resets the flag at its start, so one variable serves the
    // whole test.
    s1.read_all(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed) << "the oldest stranger was kept";
    o2.send(owner_request);
    EXPECT_TRUE(o2.read_all(std::chrono::seconds(5), nullptr, 16).starts_with("HTTP/1.1 200"));
    // Now s2 is the only stranger; the next one pushes it out, the one after pushes that one.
    Client s3(srv.port);
    s2.read_all(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    Client s4(srv.port);
    s3.read_all(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    // Both owners still hold their connections.
    o1.send(owner_request);
    EXPECT_TRUE(o1.read_all(std::chrono::seconds(5), nullptr, 16).starts_with("HTTP/1.1 200"));

    // Every place trusted: a further connection is closed at once.
    s4.send(owner_request);
    EXPECT_TRUE(s4.read_all(std::chrono::seconds(5), nullptr, 16).starts_with("HTTP/1.1 200"));
    Client late(srv.port);
    late.read_all(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
}

TEST(HttpServer, SilentHeadsAndUnreadRepliesAreCutAtTheirLimits) {
    auto router = test_router();
    // An endless streamed reply: only the write limit can end it for a client that never reads.
    router->route(HttpMethod::Get, "/endless", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        HttpResponse resp;
        resp.content_type = "application/x-ndjson";
        // Never returns nullopt, so the stream has no end of its own.
        resp.next_chunk = []() -> asio::awaitable<std::optional<std::string>> { co_return std::string(65536, 'x'); };
        co_return resp;
    });
    // Each limit is 300 ms while the clients wait 10 s or more, so a close within that time comes
    // from the limit and not from the test giving up.
    HttpServeLimits limits;
    limits.first_head = std::chrono::milliseconds(300);
    limits.body = std::chrono::milliseconds(300);
    limits.write = std::chrono::milliseconds(300);
    Server srv(router, {}, limits);

    bool closed = false;
    Client silent(srv.port);
    silent.read_all(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed) << "a connection that sends no head is held";

    Client half(srv.port);
    // Ten bytes are announced and four sent. The head is complete, so it is the body limit that
    // has to end this one.
    half.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a\"");
    half.read_all(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed) << "a body that never ends is waited for";

    Client sleeper(srv.port);
    sleeper.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    // While nothing is read, the socket buffers on both sides fill up and the server's write
    // stalls for far longer than 300 ms. The read afterwards drains what was buffered and must
    // then reach the end.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The byte limit is raised to 1 GiB, so that it does not stop the read before the close is
    // seen.
    const auto got = sleeper.read_all(std::chrono::seconds(20), &closed, std::size_t(1) << 30);
    EXPECT_TRUE(closed) << "a client that stopped reading is still written to after " << got.size() << " bytes";
}

TEST(HttpServer, QueryParsing) {
    // "%2B" is a real plus while a bare "+" is a space. "%zz" is no valid escape and stays as it
    // stands, and a name without "=" is still present.
    auto q = parse_query("server=example.com&port=%2B443&empty=&flag&a+b=c%zz");
    EXPECT_EQ(q["server"], "example.com");
    EXPECT_EQ(q["port"], "+443");
    EXPECT_EQ(q["empty"], "");
    EXPECT_TRUE(q.contains("flag"));
    EXPECT_EQ(q["a b"], "c%zz");
}

TEST(HttpServer, WritesFloatingPointNumbersAsDecimals) {
    // Boost.JSON's own serializer writes doubles with an exponent, which json_sorted must avoid.
    // Whole doubles keep their ".0", integers get none, and NaN, which JSON cannot express,
    // becomes null.
    boost::json::object o;
    o["zero"] = 0.0;
    o["tenths"] = 160.7;
    o["whole"] = 19892.0;
    o["bad"] = std::numeric_limits<double>::quiet_NaN();
    o["int"] = 3;
    EXPECT_EQ(json_sorted(o), R"({"bad":null,"int":3,"tenths":160.7,"whole":19892.0,"zero":0.0})");
}

}  // namespace
