/*
 * Turns a handler that takes parsed JSON into an ordinary HTTP handler, and a channel of lines
 * into a streamed reply. On the way in, json_body either yields a value or a finished refusal,
 * which serve_json returns without calling the handler. On the way out, the server pulls lines one
 * at a time through next_chunk.
 */
#include "tessel/control/json_routes.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/parse.hpp>

namespace tessel {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Equal to kControlBodyLimit, so behind serve_http the server's own 413 comes first; this check
// covers other callers of json_body.
constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

using LineReceiver = runtime::BoundedChannel<std::string>::Receiver;

HttpResponse text_reply(unsigned status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

std::string lower_trimmed(std::string_view s) {
    const auto* ws = " \t";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    s = s.substr(b, s.find_last_not_of(ws) - b + 1);
    std::string out(s);
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// application/json, or a JSON-suffixed application type, parameters aside.
bool is_json_content_type(std::string_view header) {
    // " Application/JSON ; charset=utf-8" becomes "application/json"; without a ";" the whole
    // header is used.
    const auto essence = lower_trimmed(header.substr(0, header.find(';')));
    if (essence == "application/json") return true;
    return essence.starts_with("application/") && essence.ends_with("+json");
}

// Request and handler are held by value so that they outlive the suspensions.
asio::awaitable<HttpResponse> serve_json(HttpRequest req, JsonHandler handler) {
    auto body = json_body(req);
    if (!body) co_return std::move(body.error());
    auto reply = handler(std::move(*body));
    co_return co_await std::move(reply);
}

asio::awaitable<std::optional<std::string>> next_line(std::shared_ptr<LineReceiver> lines) {
    auto next = lines->recv();
    co_return co_await std::move(next);
}

}  // namespace

// The content type is checked first, so a wrong one gives 415 whatever the body holds. An empty
// body fails the parse and gives 400.
std::expected<json::value, HttpResponse> json_body(const HttpRequest& req) {
    if (!is_json_content_type(req.content_type))
        return std::unexpected(text_reply(415, "Expected request with `Content-Type: application/json`"));
    if (req.body.size() > kJsonBodyLimit)
        return std::unexpected(text_reply(413, "Failed to buffer the request body: length limit exceeded"));
    json::error_code ec;
    auto v = json::parse(req.body, ec);
    if (ec)
        return std::unexpected(text_reply(400, "Failed to parse the request body as JSON: " + ec.message()));
    return v;
}

HttpHandler json_route(JsonHandler handler) {
    return [handler](HttpRequest req) { return serve_json(std::move(req), handler); };
}

HttpResponse ndjson_response(LineReceiver lines) {
    // std::function needs a copyable callable; the shared pointer provides that, and copies of the
    // reply draw from the same receiver.
    auto shared = std::make_shared<LineReceiver>(std::move(lines));
    HttpResponse r;
    r.content_type = "application/x-ndjson";
    r.next_chunk = [shared] { return next_line(shared); };
    return r;
}

}  // namespace tessel
