/*
 * Accepts connections and runs each as a coroutine on its own strand, reading requests in a loop
 * until an error, a refusal or the end of keep-alive. A request passes through fixed stages: head,
 * guard, body size, body, router, reply. The guard therefore decides before any body byte is asked
 * for, and the router sees only complete requests. A reply goes out either whole or chunk by
 * chunk, depending on whether next_chunk is set. The connection table is shared between the accept
 * loop, which admits connections, and the coroutines, which leave it when they end.
 */
#include "tessel/control/http_server.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/connection_table.hpp"
#include "tessel/base/own_listeners.hpp"
#include "tessel/base/request_read.hpp"

namespace tessel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

// Appends to one shared string through the recursion. Objects and arrays are written by hand so
// that nested members get sorted too; other scalars go to the library's serializer.
void write_sorted(const json::value& v, std::string& out) {
    switch (v.kind()) {
    case json::kind::object: {
        const auto& obj = v.get_object();
        // Sorts pointers, so the values are not copied and the source object keeps its own order.
        std::vector<const json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->key() < b->key(); });
        out.push_back('{');
        bool first = true;
        for (auto* kv : members) {
            if (!first) out.push_back(',');
            first = false;
            out += json::serialize(json::string_view(kv->key()));
            out.push_back(':');
            write_sorted(kv->value(), out);
        }
        out.push_back('}');
        break;
    }
    case json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            write_sorted(e, out);
        }
        out.push_back(']');
        break;
    }
    case json::kind::double_: {
        // Plain decimal notation with at least one decimal ("0.0", "160.7"), as readers of the
        // statistics expect; JSON has no form for a value that is not finite.
        const double d = v.get_double();
        if (!std::isfinite(d)) {
            out += "null";
            break;
        }
        auto text = fmt::format("{}", d);
        // 160.0 formats as "160" and becomes "160.0"; 1e+20 already holds an "e" and stays as it
        // is, since a suffix there would break the number.
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        out += text;
        break;
    }
    default: out += json::serialize(v);
    }
}

// Gives -1 for a character that is not a hex digit; callers test for that before they use the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%2F" as 2 * 16 + 15 = 47, which is "/". An incomplete or malformed escape such as "%2"
// or "%zz" is kept literally instead of failing the request.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Sent when the guard refuses a head: the body that may follow is never read.
std::string refusal_text(HttpResponse resp, unsigned version) {
    http::response<http::string_body> out{static_cast<http::status>(resp.status), version};
    if (!resp.body.empty()) out.set(http::field::content_type, resp.content_type);
    out.body() = std::move(resp.body);
    out.keep_alive(false);
    out.prepare_payload();
    std::ostringstream text;
    text << out;
    return text.str();
}

// The version is a two-digit number: 11 gives "1.1" through 11 / 10 and 11 % 10.
std::string too_large_text(unsigned version) {
    return fmt::format("HTTP/{}.{} 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                       version / 10, version % 10);
}

// Shared so that the accept loop's shed callback can hold a weak reference while the coroutine
// owns the stream.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
};

// The parameters are taken by value because the coroutine is spawned detached and must own what it
// uses across suspensions.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const HttpRouter> router,
                                       RequestGuard guard, HttpServeLimits limits,
                                       std::shared_ptr<ConnectionTable> table, std::uint64_t id) {
    // Gives the table slot back on whichever path the coroutine ends, the early co_return ones
    // included.
    struct Leave {
        ConnectionTable& table;
        std::uint64_t id;
        ~Leave() { table.leave(id); }
    } leave{*table, id};
    auto& stream = conn->stream;
    // Lives outside the loop because a read may take in bytes of the next request, which the
    // following round must find here. The parser is new each round, as it handles a single
    // message.
    beast::flat_buffer buffer;
    bool trusted = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // The size is judged after the guard, so a stranger learns nothing before it.
        parser.body_limit(boost::none);
        // Until a first request has passed, the wait for a head is bounded by first_head (10 s by
        // default); later heads get the longer idle limit (120 s by default).
        stream.expires_after(trusted ? limits.idle : limits.first_head);
        auto [ec, n] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        const unsigned version = parser.get().version();
        if (guard) {
            if (auto refused = guard(to_http_request_head(parser.get()))) {
                // Named: the answer is read once the coroutine runs, after this statement.
                const std::string text = refusal_text(std::move(*refused), version);
                auto answering = answer_and_close(stream.socket(), text);
                co_await std::move(answering);
                co_return;
            }
        }
        // Reached once per connection, after the guard has let a request through or when no guard
        // is set.
        if (!trusted) {
            trusted = true;
            table->trust(id);
        }
        const auto length = parser.content_length();
        // A declared length of exactly 2097152 bytes still passes; 2097153 is refused.
        if (length && *length > kControlBodyLimit) {
            // The body is not read; the connection ends with the answer.
            const std::string text = too_large_text(version);
            auto answering = answer_and_close(stream.socket(), text);
            co_await std::move(answering);
            co_return;
        }
        // A chunked body declares no length, so the check above cannot catch it; this limit stops
        // it during the read and yields the body_limit error handled below.
        parser.body_limit(kControlBodyLimit);
        // A request without a body is complete after its head, and reading again would wait for
        // bytes that do not come.
        if (!parser.is_done()) {
            stream.expires_after(limits.body);
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (bec == http::error::body_limit) {
                const std::string text = too_large_text(version);
            auto answering = answer_and_close(stream.socket(), text);
                co_await std::move(answering);
                co_return;
            }
            if (bec) break;
        }
        auto& msg = parser.get();
        // Read before the message is moved from on the next line.
        const bool keep_alive = msg.keep_alive();
        HttpRequest req = to_http_request(std::move(msg));

        // The handler runs without a deadline; each write below sets its own.
        stream.expires_never();
        auto dispatching = router->dispatch(std::move(req));
        HttpResponse resp = co_await std::move(dispatching);

        if (!resp.next_chunk) {
            http::response<http::string_body> out{static_cast<http::status>(resp.status), version};
            // An empty reply with another status, such as 404, carries no content type.
            if (!resp.body.empty() || resp.status == 200) out.set(http::field::content_type, resp.content_type);
            out.body() = std::move(resp.body);
            out.keep_alive(keep_alive);
            out.prepare_payload();
            stream.expires_after(limits.write);
            auto [wec, wn] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
            if (wec || !keep_alive) break;
            continue;
        }

        // Only the head goes through the serializer; the body follows as chunks framed by hand,
        // since its length is not known yet.
        http::response<http::empty_body> head{static_cast<http::status>(resp.status), version};
        head.set(http::field::content_type, resp.content_type);
        head.chunked(true);
        head.keep_alive(keep_alive);
        http::response_serializer<http::empty_body> sr{head};
        stream.expires_after(limits.write);
        auto [hec, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (hec) break;
        bool failed = false;
        for (;;) {
            stream.expires_never();
            auto next = resp.next_chunk();
            auto piece = co_await std::move(next);
            if (!piece) break;
            // A chunk of length zero marks the end of a chunked body, so sending an empty piece
            // would cut the reply short.
            if (piece->empty()) continue;
            // Named first: GCC 12 destroys prvalue temporaries of a co_await expression twice.
            auto chunk = http::make_chunk(asio::buffer(*piece));
            stream.expires_after(limits.write);
            auto [cec, cn] = co_await asio::async_write(stream, chunk, asio::as_tuple(asio::use_awaitable));
            if (cec) {
                failed = true;
                break;
            }
        }
        // After a failed write the closing chunk is left out and the connection ends.
        if (failed) break;
        // Tells the client that the body is complete, which is what lets the connection carry
        // another request.
        auto last = http::make_chunk_last();
        stream.expires_after(limits.write);
        auto [lec, ln] = co_await asio::async_write(stream, last, asio::as_tuple(asio::use_awaitable));
        if (lec || !keep_alive) break;
    }
    // The breaks above end here; the refusals return earlier, after their own answer. An error is
    // ignored because the peer may already be gone.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// The head is copied, but the body is moved, which spares a copy of up to 2 MiB.
HttpRequest to_http_request(http::request<http::string_body>&& msg) {
    HttpRequest req = to_http_request_head(msg);
    req.body = std::move(msg.body());
    return req;
}

// Splits "/x?a=1" into path "/x" and query a=1. The path is not percent-decoded, so routes match
// it as sent.
HttpRequest to_http_request_head(const http::request<http::string_body>& msg) {
    HttpRequest req;
    std::string_view target(msg.target().data(), msg.target().size());
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = parse_query(target.substr(q + 1));
    req.content_type = std::string(msg[http::field::content_type]);
    // Names are lowered here because HttpRequest::header compares them exactly.
    for (const auto& field : msg)
        req.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    if (msg.method() == http::verb::get)
        req.method = HttpMethod::Get;
    else if (msg.method() == http::verb::post)
        req.method = HttpMethod::Post;
    else
        req.method = HttpMethod::Other;
    return req;
}

// The views point into `headers`, so they are valid only while this request lives and its headers
// stay unchanged.
std::vector<std::string_view> HttpRequest::header(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers)
        if (k == name) out.emplace_back(v);
    return out;
}

// An empty body is not JSON and gives nothing, like a malformed one.
std::optional<json::value> HttpRequest::json() const {
    json::error_code ec;
    auto v = json::parse(body, ec);
    if (ec) return std::nullopt;
    return v;
}

HttpResponse HttpResponse::json(const json::value& v) {
    HttpResponse r;
    r.body = json_sorted(v);
    return r;
}

HttpResponse HttpResponse::error(std::string_view text) {
    json::object o;
    o["error"] = text;
    return json(o);
}

HttpResponse HttpResponse::empty(unsigned status) {
    HttpResponse r;
    r.status = status;
    r.content_type.clear();
    return r;
}

// A second handler for the same method and path replaces the first. Connections read the table
// from several strands without a lock, so add routes before serving starts.
HttpRouter& HttpRouter::route(HttpMethod method, std::string path, HttpHandler handler) {
    routes_[std::move(path)][method] = std::move(handler);
    return *this;
}

// The request is moved into the handler only after both lookups have used its path and method.
asio::awaitable<HttpResponse> HttpRouter::dispatch(HttpRequest req) const {
    auto it = routes_.find(req.path);
    if (it == routes_.end()) co_return HttpResponse::empty(404);
    auto h = it->second.find(req.method);
    if (h == it->second.end()) co_return HttpResponse::empty(405);
    co_return co_await h->second(std::move(req));
}

// Ends only when the listener is closed or cancelled; other accept errors are retried.
asio::awaitable<Status> serve_http(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const HttpRouter> router,
                                   RequestGuard guard, HttpServeLimits limits) {
    auto table = std::make_shared<ConnectionTable>(limits.max_connections);
    std::uint64_t next_id = 0;
    // A proxy target naming this port is refused while it serves.
    boost::system::error_code no_address;
    const auto at = listener->local_endpoint(no_address);
    // Kept in a local so that the registration lasts as long as this coroutine. Port 0 stands in
    // when the local address cannot be read.
    const OwnListeners::Registration own = own_listeners().add(no_address ? 0 : at.port());
    for (;;) {
        auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            co_return fail(IoError::from_error_code(ec));
        if (ec) {
            // Out of descriptors and the like: keep serving once the pressure eases.
            TLOG_WARN("tessel::http", "API accept failed: {}", IoError::from_error_code(ec).text);
            // Without the pause, an accept that keeps failing would spin and flood the log.
            co_await runtime::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // One strand per connection: connections run in parallel, each one single-threaded.
        auto& ctx = static_cast<asio::io_context&>(asio::query(listener->get_executor(), asio::execution::context));
        auto strand = asio::make_strand(ctx);
        auto conn = std::make_shared<Connection>(std::move(socket));
        const auto id = next_id++;
        // Taken before `conn` is moved into the coroutine. Being weak, it does not keep a finished
        // connection's socket open.
        std::weak_ptr<Connection> weak = conn;
        // May be called from outside the connection's strand, so it posts the close there rather
        // than touching the stream directly. Closing makes the pending read or write fail, which
        // ends the coroutine.
        auto shed = [strand, weak] {
            asio::post(strand, [weak] {
                if (auto c = weak.lock()) c->stream.close();
            });
        };
        // No coroutine runs for a connection that was not admitted, so its socket can be closed
        // right here.
        if (!table->admit(id, std::move(shed))) {
            beast::error_code ignored;
            conn->stream.socket().close(ignored);
            continue;
        }
        asio::co_spawn(strand, serve_connection(std::move(conn), router, guard, limits, table, id), asio::detached);
    }
}

std::string json_sorted(const json::value& v) {
    std::string out;
    write_sorted(v, out);
    return out;
}

// Splits before decoding, so an encoded "%26" inside a value does not start a new pair. "a=b=c"
// gives a the value "b=c", and "flag" gets an empty value.
std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1));
        // emplace keeps the first of repeated keys: "a=1&a=2" gives a=1.
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace tessel
