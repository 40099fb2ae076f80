// The control API's request side. With an even first byte the rest is raw request bytes: read
// by the server's own parser settings, checked by the guards of both APIs and dispatched through
// the service routes with a command that answers at once. With an odd first byte the rest is
// the JSON body of the POST route the second byte picks, read as its handler reads it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "support/fuzz_input.hpp"
#include "tessel/console/console_api.hpp"
#include "tessel/control/api_guard.hpp"
#include "tessel/control/http_server.hpp"
#include "tessel/control/json_routes.hpp"
#include "tessel/control/urltest_routes.hpp"
#include "tessel/dial/node_key.hpp"
#include "tessel/service/service_routes.hpp"
#include "tessel/urltest/node_fingerprint.hpp"
#include "tessel/urltest/urltest_record.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace tessel;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "control api: %s\n", what);
    std::abort();
}

// A node configuration as /switch and /set-routing-profile take it: the body or its `config`.
void read_node_config(const json::value& body) {
    const json::value* value = &body;
    if (const auto* o = body.if_object())
        if (const auto* member = o->if_contains("config")) value = member;
    const auto parsed = config::read_config_value(*value);
    if (!parsed) {
        check("a refusal without a reason", !parsed.error().empty());
        return;
    }
    (void)node_label(*parsed);
    (void)config_node_key(*parsed);
    const auto again = config::read_config_value(json::value(config::config_to_json(*parsed)));
    check("an accepted node does not read back", again && *again == *parsed);
}

// The node list of /urltest and /urltest/stream, each node read by key as the tests read it.
void read_urltest_nodes(const json::value& body) {
    for (const json::value& node : control::urltest_node_list(body)) {
        const UrlTestRecord r(node);
        (void)r.text_or({"tag", "name"}, "");
        const auto type = r.text_or({"type"}, "ovra");
        const auto server = r.text_or({"server"}, "");
        const auto port = static_cast<std::uint16_t>(r.integer({"server_port", "port"}).value_or(443));
        (void)r.boolean({"ovra_v2_carrier_insecure_skip_verify"});
        (void)node_key_json(node, type, server, port);
    }
}

void read_route_body(std::uint8_t route, const json::value& body) {
    if (route % 2 == 0)
        read_node_config(body);
    else
        read_urltest_nodes(body);
}

asio::awaitable<CommandResult> answer_at_once(std::string, json::value) {
    json::object o;
    o["ok"] = true;
    co_return json::value(std::move(o));
}

void serve(HttpRequest req) {
    static const auto open_guard = ApiGuard::open(9090);
    static std::atomic<std::uint64_t> refused{0};
    static const auto token_guard = ApiGuard::with_token(9090, std::string(64, 'a'), refused);
    const auto open_refusal = open_guard->check(req);
    const auto token_refusal = token_guard->check(req);
    check("the token guard lets through what the open one refuses", !open_refusal || token_refusal);

    if (req.method == HttpMethod::Post) {
        if (const auto body = json_body(req)) read_route_body(req.path == "/urltest" ? 1 : 0, *body);
        // The stream route starts URL tests that dial out.
        if (req.path == "/urltest/stream") return;
    }
    if (req.method == HttpMethod::Get) (void)control::latency_port(req.query);

    ServiceRouteSettings settings;
    settings.exit_process = [] { check("a stop answered at once timed out", false); };
    settings.tun_active = []() -> asio::awaitable<bool> { co_return false; };
    const auto router = build_service_router(answer_at_once, settings);
    asio::io_context io;
    bool answered = false;
    asio::co_spawn(io, router->dispatch(std::move(req)), [&](std::exception_ptr e, HttpResponse resp) {
        check("a route threw", !e);
        answered = true;
        if (resp.status == 200 && resp.content_type == "application/json" && !resp.body.empty()) {
            json::error_code ec;
            (void)json::parse(resp.body, ec);
            check("a JSON reply that is not JSON", !ec);
        }
    });
    io.run();
    check("a request got no answer", answered);
}

void read_request(std::span<const std::uint8_t> bytes) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kControlBodyLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < bytes.size() && !parser.is_done()) {
        const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        if (ec || n == 0) break;
    }
    // The connection ends after the bytes; a message without a length ends with it.
    if ((ec == http::error::need_more || !ec) && !parser.is_done() && parser.got_some()) {
        ec = {};
        parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return;
    serve(to_http_request(parser.release()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing_support::FuzzInput in(data, size);
    if (in.u8() % 2 == 0) {
        read_request(in.rest());
        return 0;
    }
    const std::uint8_t route = in.u8();
    json::error_code ec;
    const json::value body = json::parse(testing_support::as_text(in.rest()), ec);
    if (!ec) read_route_body(route, body);
    return 0;
}
