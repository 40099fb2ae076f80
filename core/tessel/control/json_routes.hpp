#pragma once
// The JSON side of both control APIs: a route's body read as JSON or refused, a handler that
// takes the parsed body, and a streamed reply of newline-separated JSON lines.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "runtime/bounded_channel.hpp"
#include "tessel/control/http_server.hpp"

namespace tessel {

// The body of a JSON route, or the refusal: 415 without a JSON content type, 413 over 2 MiB,
// 400 when the body is not JSON.
std::expected<boost::json::value, HttpResponse> json_body(const HttpRequest& req);

using JsonHandler = std::function<boost::asio::awaitable<HttpResponse>(boost::json::value)>;

// A route that refuses a request without a usable JSON body before `handler` runs.
HttpHandler json_route(JsonHandler handler);

// A streamed application/x-ndjson reply: each line received is one chunk; the reply ends once
// every sender is gone. Dropping the reply drops the receiver, which the senders then see.
HttpResponse ndjson_response(runtime::BoundedChannel<std::string>::Receiver lines);

}  // namespace tessel
