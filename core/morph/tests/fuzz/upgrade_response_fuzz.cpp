// The node's answer to the upgrade, read in pieces by the client stream with the dialer's
// settings, then judged and logged as the dial does. An upgrade may count as done only for a 101
// that echoes the offered subprotocol; the log texts of a declined one must stay printable.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morph/upgrade_response.hpp"
#include "ws_peer.hpp"

using namespace testing_support;
namespace websocket = boost::beast::websocket;

namespace {

bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || u >= 0x20;
    });
}

boost::asio::awaitable<void> handshake(FuzzWs& ws, websocket::response_type& res, boost::system::error_code& ec,
                                       bool& done) {
    auto [e] = co_await ws.async_handshake(res, "node.example:443", "/api/v3/sync/00",
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    ec = e;
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    PieceSource layout(in);
    const std::string reply_template(as_text(layout.content()));
    std::string reply;
    const std::vector<std::size_t> sizes = layout.sizes();
    PieceSource empty(std::span<const std::uint8_t>{}, {});
    std::optional<PieceSource> filled;

    // One loop for the whole run, without a reactor to poll between the pieces.
    static FuzzLoop io;
    FuzzWs ws(io.get_executor(), empty);
    ws.next_layer().before_first_read = [&](WsPieceStream& s) {
        reply = fill_reply(reply_template, s.written());
        filled.emplace(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), sizes);
        s.set_source(*filled);
    };
    configure_like_dialer(ws);

    websocket::response_type res;
    boost::system::error_code ec;
    bool done = false;
    boost::asio::co_spawn(io, handshake(ws, res, ec, done), boost::asio::detached);
    io.run();
    FUZZ_CHECK(done);

    if (ec == websocket::error::upgrade_declined) {
        const std::string details = tessel::morph::declined_details(res);
        FUZZ_CHECK(details.starts_with("status="));
        FUZZ_CHECK(printable(details));
        return 0;
    }
    const std::string problem = tessel::morph::upgrade_problem(ec, res, kOfferedProtocol);
    if (problem.empty()) {
        FUZZ_CHECK(!ec && res.result_int() == 101);
        const auto it = res.find(boost::beast::http::field::sec_websocket_protocol);
        FUZZ_CHECK(it != res.end() && it->value() == kOfferedProtocol);
        FUZZ_CHECK(ws.is_open());
    }
    FUZZ_CHECK(printable(tessel::morph::status_text(res.result_int())));
    return 0;
}
