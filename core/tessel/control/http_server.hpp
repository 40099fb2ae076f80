#pragma once
// The control API's HTTP/1.1 server: a route table of (method, path) to handler, JSON replies
// with their keys in ascending byte order, and streamed (chunked) replies.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include "runtime/io_error.hpp"

namespace tessel {

// Other: any method no route takes; it reaches no handler.
enum class HttpMethod { Get, Post, Other };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
    // The Content-Type header as sent; empty when there was none.
    std::string content_type;
    // Every header as sent, names in lower case, in their order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The values of one header (lower-case name), repeats included.
    std::vector<std::string_view> header(std::string_view name) const;
    // The body parsed as JSON, when it is JSON.
    std::optional<boost::json::value> json() const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    // A streamed reply: called for each chunk until it gives nothing.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> next_chunk;

    static HttpResponse json(const boost::json::value& v);
    static HttpResponse error(std::string_view text);  // {"error": text}, status 200
    static HttpResponse empty(unsigned status);
};

// Larger request bodies are refused with 413 before they are read.
inline constexpr std::size_t kControlBodyLimit = 2 * 1024 * 1024;

// A parsed request message as the guard and the routes see it.
HttpRequest to_http_request(boost::beast::http::request<boost::beast::http::string_body>&& msg);
// The same without the body (which may not be read yet).
HttpRequest to_http_request_head(const boost::beast::http::request<boost::beast::http::string_body>& msg);

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

class HttpRouter {
public:
    HttpRouter& route(HttpMethod method, std::string path, HttpHandler handler);
    // Unknown path: 404, empty body; known path with another method: 405.
    boost::asio::awaitable<HttpResponse> dispatch(HttpRequest req) const;

private:
    std::map<std::string, std::map<HttpMethod, HttpHandler>> routes_;
};

// Looks at each request head before any of its body is read; a reply it gives is sent instead
// of the route's and ends the connection. It sees the request without a body.
using RequestGuard = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// What one client may hold of the server. A connection past a limit is closed.
struct HttpServeLimits {
    std::size_t max_connections = 64;
    // From the accept to the end of the first request head.
    std::chrono::milliseconds first_head{10000};
    // Waiting for a later request head on a connection whose earlier request passed the guard.
    std::chrono::milliseconds idle{120000};
    // Reading a request body once its head passed the guard.
    std::chrono::milliseconds body{30000};
    // Each write of a reply (each chunk of a streamed one).
    std::chrono::milliseconds write{30000};
};

// Serves connections on the listener until it fails as a whole; each connection runs as a task
// of its own. Failed accepts are logged and the loop goes on.
boost::asio::awaitable<Status> serve_http(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                          std::shared_ptr<const HttpRouter> router, RequestGuard guard = {},
                                          HttpServeLimits limits = {});

// JSON text with every object's members in ascending byte order of their keys.
std::string json_sorted(const boost::json::value& v);

// Percent-decoded query parameters ("a=1&b=x%20y").
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace tessel
