/*
 * Runs the HTTP server on a loopback port and talks to it over plain TCP, so the tests see the
 * exact bytes of status lines, headers and chunks. Each test starts its own server with a small
 * router, sends one text that may hold several requests, and searches what came back once the
 * server closed the connection. The last two tests call the query parser and the sorted JSON
 * writer directly, without a server.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <limits>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tessel/http_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tessel;

namespace {

struct Server {
    // Declared first and so destroyed last, after the acceptor and the task that use it.
    runtime::Runtime rt{2};
    std::shared_ptr<tcp::acceptor> acceptor;
    runtime::Task<Status> task;
    unsigned short port = 0;

    explicit Server(std::shared_ptr<HttpRouter> router) {
        // Port 0 lets the system choose a free port, which is read back for the client; the
        // acceptor already listens here, so a client may connect before the serving task has run.
        acceptor = std::make_shared<tcp::acceptor>(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor->local_endpoint().port();
        task = runtime::spawn_task(rt.executor(), serve_http(acceptor, router));
    }
    ~Server() {
        // The serving task is told to stop before the runtime it runs on is shut down.
        task.abort();
        rt.shutdown();
    }

    // One raw exchange: sends `request` and reads until the server closes.
    std::string exchange(const std::string& request) {
        return rt.block_on([this, request]() -> asio::awaitable<std::string> {
            // The read ends only when the server closes, so a request must ask for that with
            // Connection: close or be one the server ends itself; otherwise the exchange would
            // wait. The tuple form returns the end of the stream as an error code instead of
            // throwing, which keeps the text read so far.
            tcp::socket s(co_await asio::this_coro::executor);
            co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
            co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
            std::string out;
            [[maybe_unused]] auto [ec, n] =
                co_await asio::async_read(s, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
            co_return out;
        });
    }
};

std::shared_ptr<HttpRouter> test_router() {
    auto r = std::make_shared<HttpRouter>();
    r->route(HttpMethod::Get, "/status", [](HttpRequest req) -> asio::awaitable<HttpResponse> {
        boost::json::object o;
        // Keys are inserted out of order, in the nested object too, so that the answer shows
        // sorting at both levels.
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
        // The count lives on the heap so that successive calls of the chunk function share it: it
        // yields 3, 2 and 1, and the empty optional then ends the stream.
        auto left = std::make_shared<int>(3);
        resp.next_chunk = [left]() -> asio::awaitable<std::optional<std::string>> {
            if (*left == 0) co_return std::nullopt;
            co_return "{\"n\":" + std::to_string((*left)--) + "}\n";
        };
        co_return resp;
    });
    return r;
}

TEST(HttpServer, RoutesSortsKeysAndAnswersUnknownPathsAndMethods) {
    Server srv(test_router());
    // The query also holds an encoded space, which must reach the handler decoded, and a name
    // without a value, which must not disturb the parsing.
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
        // These answers carry no body, and they have to say so for a client to know where they
        // end.
        EXPECT_NE(answer.find("Content-Length: 0"), std::string::npos) << c.head;
    }
}

TEST(HttpServer, RefusesBodiesAboveTwoMebibytesWithoutReadingThem) {
    Server srv(test_router());
    constexpr std::size_t kLimit = 2 * 1024 * 1024;
    // Only the head is sent: the answer must come without the body.
    auto refused = srv.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n{\"a\":");
    // The request claims one byte more than the limit, sends only a few and does not ask for the
    // connection to be closed. A server that waited for the rest would never answer, so getting
    // here shows that it decided on the header and closed by itself.
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
    auto huge = srv.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n");
    EXPECT_TRUE(huge.starts_with("HTTP/1.1 413")) << huge;

    // Two quotes and 2,097,150 letters make exactly 2,097,152 bytes, the largest body accepted,
    // and also a valid JSON text that the echo handler can parse and return.
    const std::string body = "\"" + std::string(kLimit - 2, 'a') + "\"";
    auto at_limit = srv.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(at_limit.starts_with("HTTP/1.1 200")) << at_limit.substr(0, 200);
    EXPECT_NE(at_limit.find(body), std::string::npos);
}

TEST(HttpServer, ServesKeepAliveRequestsAndStreamsChunks) {
    Server srv(test_router());
    // Both requests go out in one write. The first leaves the connection open, so the server has
    // to take exactly 7 body bytes and find the second request right behind them.
    auto two = srv.exchange(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}"
        "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("{\"a\":1}"), std::string::npos) << two;
    EXPECT_NE(two.find("application/x-ndjson"), std::string::npos);
    EXPECT_NE(two.find("Transfer-Encoding: chunked"), std::string::npos);
    // Comparing the positions of the first and last chunk shows that they were sent in the order
    // they were produced.
    auto p3 = two.find("{\"n\":3}\n"), p1 = two.find("{\"n\":1}\n");
    ASSERT_NE(p3, std::string::npos);
    ASSERT_NE(p1, std::string::npos);
    EXPECT_LT(p3, p1);
    // The zero-length chunk ends a chunked body; without it a client could not tell a finished
    // stream from a broken one.
    EXPECT_NE(two.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST(HttpServer, QueryParsing) {
    // A plus sign means a space, in names as well as values, while %2B gives a real plus. The
    // invalid escape %zz is kept as written instead of making the parse fail.
    auto q = parse_query("server=example.com&port=%2B443&empty=&flag&a+b=c%zz");
    EXPECT_EQ(q["server"], "example.com");
    EXPECT_EQ(q["port"], "+443");
    EXPECT_EQ(q["empty"], "");
    EXPECT_TRUE(q.contains("flag"));
    EXPECT_EQ(q["a b"], "c%zz");
}

TEST(HttpServer, WritesFloatingPointNumbersAsDecimals) {
    boost::json::object o;
    o["zero"] = 0.0;
    // Boost.JSON's own serializer would write this as 1.607E2; the sorted writer has to give plain
    // decimals.
    o["tenths"] = 160.7;
    // A whole double keeps its .0, which tells it apart from the integer 3 below, and NaN becomes
    // null because JSON has no number for it.
    o["whole"] = 19892.0;
    o["bad"] = std::numeric_limits<double>::quiet_NaN();
    o["int"] = 3;
    EXPECT_EQ(json_sorted(o), R"({"bad":null,"int":3,"tenths":160.7,"whole":19892.0,"zero":0.0})");
}

}  // namespace
