#pragma once
// The node's side of the WebSocket upgrade for the Morph fuzz targets: a client stream with the
// dialer's settings over an in-memory stream, and a reply built once the client's request is
// written, with "@ACCEPT@" and "@PROTO@" standing for the accept value and the offered
// subprotocol so the fuzzer can reach the paths after a valid upgrade.

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "morph/conn_impl.hpp"
#include "support/fuzz_input.hpp"
#include "support/fuzz_loop.hpp"

namespace testing_support {

// The in-memory stream under the WebSocket stream, on the fuzz loop's executor.
using WsPieceStream = BasicPieceStream<FuzzLoop::executor_type>;

// Closing the in-memory stream is all a teardown needs.
inline void teardown(boost::beast::role_type, WsPieceStream& s, boost::system::error_code& ec) {
    s.close();
    ec = {};
}

inline void beast_close_socket(WsPieceStream& s) {
    s.close();
}

template <class Handler>
void async_teardown(boost::beast::role_type, WsPieceStream& s, Handler&& handler) {
    s.close();
    boost::asio::post(s.get_executor(),
                      [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}

inline constexpr std::string_view kOfferedProtocol = "AQFtb3JwaC1mdXp6LWZpcnN0LWZsaWdodA";

inline void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The value of a header in the written request; empty when absent.
inline std::string request_header(const std::vector<std::uint8_t>& written, std::string_view name) {
    const std::string text(written.begin(), written.end());
    const std::string needle = "\r\n" + std::string(name) + ": ";
    const auto at = text.find(needle);
    if (at == std::string::npos) return {};
    const auto begin = at + needle.size();
    return text.substr(begin, text.find("\r\n", begin) - begin);
}

// The reply template with the placeholders filled in from the client's request.
inline std::string fill_reply(std::string reply, const std::vector<std::uint8_t>& written) {
    const std::string key = request_header(written, "Sec-WebSocket-Key");
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    replace_all(reply, "@ACCEPT@", std::string_view(accept.data(), accept.size()));
    replace_all(reply, "@PROTO@", request_header(written, "Sec-WebSocket-Protocol"));
    return reply;
}

using FuzzWs = boost::beast::websocket::stream<WsPieceStream, false>;

// The options the Morph handshake sets, and the request headers it sends.
inline void configure_like_dialer(FuzzWs& ws) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    ws.read_message_max(tessel::morph::kMaxWsMessage);
    ws.write_buffer_bytes(tessel::morph::kWsWriteBuffer);
    ws.auto_fragment(false);
    ws.binary(true);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, kOfferedProtocol);
    }));
}

}  // namespace testing_support
