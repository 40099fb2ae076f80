// The WebSocket frames a node sends after an accepted upgrade, read in pieces by the client
// stream with the dialer's settings and taken the way the Morph stream takes them: a text or
// oversized message or one that does not open under the key ends the reading, a close ends the
// stream. Every read must end, and no message may pass the size limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "morph/protocol.hpp"
#include "ws_peer.hpp"

using namespace testing_support;
namespace websocket = boost::beast::websocket;

namespace {

constexpr std::string_view kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: @ACCEPT@\r\nSec-WebSocket-Protocol: @PROTO@\r\n\r\n";

struct Outcome {
    bool handshake_ok = false;
    bool finished = false;
    std::size_t messages = 0;
};

// Upgrade, then messages until the first one the Morph stream would not take.
boost::asio::awaitable<void> read_messages(FuzzWs& ws, tessel::morph::FrameOpener& opener, Outcome& out) {
    const auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [hec] = co_await ws.async_handshake("node.example:443", "/api/v3/sync/00", tuple);
    if (hec) {
        out.finished = true;
        co_return;
    }
    out.handshake_ok = true;
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, got] = co_await ws.async_read(buffer, tuple);
        if (ec) break;  // closed, or a protocol error of the stream's own
        ++out.messages;
        FUZZ_CHECK(got == buffer.size() && got <= tessel::morph::kMaxWsMessage);
        if (!ws.got_binary()) break;
        auto message = buffer.data();
        auto opened = opener.open_in_place(std::span(static_cast<std::uint8_t*>(message.data()), message.size()));
        if (!opened) break;
    }
    out.finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    PieceSource layout(in);
    std::string reply;
    std::optional<PieceSource> filled;
    PieceSource empty(std::span<const std::uint8_t>{}, {});

    // One loop for the whole run, without a reactor to poll between the pieces.
    static FuzzLoop io;
    FuzzWs ws(io.get_executor(), empty);
    ws.next_layer().before_first_read = [&](WsPieceStream& s) {
        reply = fill_reply(std::string(kAccepted), s.written());
        reply.append(as_text(layout.content()));
        filled.emplace(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), layout.sizes());
        s.set_source(*filled);
    };
    configure_like_dialer(ws);

    tessel::morph::Key key{};
    key.fill(0x5c);
    auto opener = tessel::morph::FrameOpener::create(key, tessel::morph::Nonce{}, 0);
    FUZZ_CHECK(opener.has_value());

    Outcome out;
    boost::asio::co_spawn(io, read_messages(ws, *opener, out), boost::asio::detached);
    io.run();
    FUZZ_CHECK(out.finished);
    FUZZ_CHECK(out.handshake_ok);
    FUZZ_CHECK(out.messages <= size);
    return 0;
}
