// The node's UDP switches on both of its UDP paths: the datagram channel and UDP over a stream.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ovra2_node/datagram.hpp"
#include "ovra2_node/io_pool.hpp"
#include "ovra2_node/options.hpp"
#include "ovra2_node/script/script_client.hpp"
#include "ovra2_node/server.hpp"
#include "ovra2_node/session.hpp"
#include "ovra2_node/tests/edge_psk.hpp"
#include "ovra2_node/udp_out.hpp"
#include "ovra2_node/uot.hpp"
#include "ovra2_node/uot_wire.hpp"

namespace {

using namespace ovra2_node;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Decodes to 32 bytes of 0xBB, which the client's key below must equal for either side to open the
// other's datagrams.
const std::string kAeadHex(64, 'b');
// Given to the node as --node-id and also written into the client datagrams, so both sides agree.
constexpr std::uint16_t kNodeId = 3;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Zero turns dropping off and one drops everything. With n = 3 the third and sixth datagrams go,
// so the count starts over after each drop.
TEST(EveryNth, DropsTheNthOfEachRun) {
    struct Case {
        std::uint32_t n;
        std::vector<bool> drops;
    } cases[] = {
        {0, {false, false, false, false}},
        {1, {true, true, true}},
        {3, {false, false, true, false, false, true, false}},
    };
    for (const auto& c : cases) {
        // Made anew for each case because the object carries its count from call to call.
        EveryNth every(c.n);
        for (std::size_t i = 0; i < c.drops.size(); ++i)
            EXPECT_EQ(every.next(), c.drops[i]) << "n=" << c.n << " datagram " << i + 1;
    }
}

TEST(Options, UdpSwitches) {
    // No --listen is given: a UDP address alone is enough for the node to have something to listen
    // on.
    auto o = parse_options(std::vector<std::string>{
        "--edge-psk", kEdgePsk, "--udp", "127.0.0.1:0", "--aead-key", kAeadHex, "--udp-echo",
        "--udp-drop-every", "4", "--udp-wrong-source", "--udp-refuse", "--uot-close-after=9"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_TRUE(o->udp_echo);
    EXPECT_EQ(o->udp_drop_every, 4u);
    EXPECT_TRUE(o->udp_wrong_source);
    EXPECT_TRUE(o->udp_refuse);
    EXPECT_EQ(o->uot_close_after, 9u);

    // The first mistake shows that switches acting on the datagram channel are refused when there
    // is no --udp address.
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } mistakes[] = {
        {{"--edge-psk", kEdgePsk, "--listen", "127.0.0.1:1", "--udp-refuse"},
         "--udp-wrong-source and --udp-refuse need --udp"},
        {{"--edge-psk", kEdgePsk, "--listen", "127.0.0.1:1", "--udp-drop-every", "x"},
         "--udp-drop-every: bad number 'x'"},
        {{"--edge-psk", kEdgePsk, "--listen", "127.0.0.1:1", "--udp-echo=1"}, "--udp-echo takes no value"},
    };
    for (const auto& c : mistakes) {
        auto r = parse_options(c.args);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.text);
    }
}

// Builds working options for one UDP listener on a port the system picks, then appends the
// switches under test.
NodeOptions udp_options(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--edge-psk", kEdgePsk, "--udp",     "127.0.0.1:0",
                                     "--aead-key", kAeadHex, "--node-id", std::to_string(kNodeId),
                                     "--password", "pw"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = parse_options(args);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(o) << o.error().text;
    return *o;
}

// Same 32 bytes as the hex key passed to the node, so client and node share one AEAD key.
tessel::crypto::Aead client_key() {
    Key32 key;
    key.fill(0xBB);
    return std::move(*tessel::crypto::Aead::create(tessel::crypto::AeadAlgorithm::Aes256Gcm, key));
}

// A blocking client socket with a receive time limit (a poll: asio's blocking receive would
// wait past SO_RCVTIMEO).
struct Client {
    // Never run: the socket makes only synchronous calls. It is declared before the socket, which
    // is constructed from it and must be destroyed first.
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::optional<std::pair<Bytes, udp::endpoint>> receive(std::chrono::milliseconds limit = 5s) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        // A timeout gives 0 and an error gives -1; both end as an empty result.
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        // No UDP payload can exceed this size, so a datagram is never cut short.
        Bytes buf(65535);
        udp::endpoint from;
        boost::system::error_code ec;
        const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return std::nullopt;
        buf.resize(n);
        return std::pair{buf, from};
    }
};

// Each case starts its own node, sends four one-byte payloads in a single session and compares the
// replies, their source port and the counters.
TEST(DatagramChannel, EchoDropAndWrongSource) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::vector<std::string> replies;
        bool from_channel_port;
    } cases[] = {
        {"echo", {"--udp-echo"}, {"a", "b", "c", "d"}, true},
        {"every second dropped", {"--udp-echo", "--udp-drop-every", "2"}, {"a", "c"}, true},
        {"wrong source", {"--udp-echo", "--udp-wrong-source"}, {"a", "b", "c", "d"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoPool pool(1);
        auto node = std::make_shared<NodeShared>(udp_options(c.switches));
        DatagramCounters counters;
        auto socket = bind_datagram_socket(pool.first().get_executor(), node->options.udp[0]);
        ASSERT_TRUE(socket);
        // Port 0 was requested, so the real port has to be read here, before the socket is moved
        // into the channel.
        const auto channel = socket->local_endpoint();
        ASSERT_TRUE(start_datagram_channel(std::move(*socket), node, counters));
        pool.start();

        Client client;
        auto key = client_key();
        const auto id = ovra2_script::client_id("pw");
        for (const char* payload : {"a", "b", "c", "d"}) {
            auto d = ovra2_script::client_datagram(key, kNodeId, id, 77, "192.0.2.1", 53, bytes(payload));
            client.socket.send_to(asio::buffer(d), channel);
        }
        std::vector<std::string> got;
        std::uint64_t reply_bytes = 0;
        while (got.size() < c.replies.size()) {
            auto r = client.receive();
            // ASSERT ends the test on a timeout; otherwise the loop would go on waiting for a
            // reply that never comes.
            ASSERT_TRUE(r) << "after " << got.size() << " replies";
            auto opened = ovra2_script::open_reply(key, r->first);
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->session, 77u);
            // Compares two truth values: with the wrong-source switch the reply must come from
            // some other port than the channel's.
            EXPECT_EQ(r->second.port() == channel.port(), c.from_channel_port);
            got.emplace_back(opened->payload.begin(), opened->payload.end());
            reply_bytes += opened->payload.size();
        }
        // A short silence shows that nothing arrives beyond the expected replies, so a dropped
        // datagram was not merely late.
        EXPECT_FALSE(client.receive(200ms));
        pool.stop();
        EXPECT_EQ(got, c.replies);
        // Dropped datagrams still count as authenticated and in the upward bytes. With every
        // second one dropped, authed and bytes_up are both 4, while replies, bytes_down and
        // dropped are each 2.
        EXPECT_EQ(counters.authed.load(), 4u);
        EXPECT_EQ(counters.bytes_up.load(), 4u);
        EXPECT_EQ(counters.sessions.load(), 1u);
        EXPECT_EQ(counters.replies.load(), c.replies.size());
        EXPECT_EQ(counters.bytes_down.load(), reply_bytes);
        EXPECT_EQ(counters.dropped.load(), 4 - c.replies.size());
    }
}

// Goes through the full node start rather than opening the channel directly, and expects the
// client's own socket to report the refusal.
TEST(DatagramChannel, RefusingNodeAnswersWithPortUnreachable) {
    IoPool pool(1);
    auto lines = start_node(pool, udp_options({"--udp-refuse"}));
    ASSERT_TRUE(lines) << lines.error().text;
    ASSERT_EQ(lines->size(), 1u);
    // The listener asked for port 0, so the port actually bound is taken from the start line,
    // after its first four characters.
    auto hp = parse_host_port(std::string_view((*lines)[0]).substr(4));
    ASSERT_TRUE(hp);
    pool.start();

    Client client;
    // The socket must be connected: Linux passes an ICMP port unreachable to a UDP socket as an
    // error only when it has a fixed peer.
    client.socket.connect(udp::endpoint(asio::ip::make_address(hp->host), hp->port));
    auto key = client_key();
    auto d = ovra2_script::client_datagram(key, kNodeId, ovra2_script::client_id("pw"), 1, "192.0.2.1", 53,
                                           bytes("x"));
    client.socket.send(asio::buffer(d));
    pollfd p{client.socket.native_handle(), POLLIN, 0};
    // A pending socket error wakes the poll even though no data arrived, so the result is 1 here
    // as well.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    Bytes buf(100);
    boost::system::error_code ec;
    client.socket.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    pool.stop();
}

// UDP over a plain stream carrier, echo mode: every second packet dropped and the stream closed
// after the third.
TEST(UdpOverStream, EchoDropsAndClosesAfterN) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    // Connecting before accepting works on one thread, since the kernel completes the handshake
    // and queues the connection for the acceptor.
    client.connect(acceptor.local_endpoint());
    auto server_side = acceptor.accept();

    auto options = udp_options({"--udp-echo", "--udp-drop-every", "2", "--uot-close-after", "3"});
    StreamCounters counters;
    auto carrier = make_plain_carrier(std::move(server_side));
    // Spawned before the thread starts, so that run() finds work and does not return at once. The
    // lambda refers to locals of the test, which stay alive because the thread is joined before
    // they go out of scope.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await run_uot(*carrier, {}, counters, options);
            // Closing the carrier is what ends the client's read further down.
            carrier->close();
        },
        asio::detached);
    // The client's write and read below block, so the node side needs a thread of its own.
    std::thread runner([&] { io.run(); });

    // The request and all four packets go out in one write, so the node has to find the packet
    // boundaries itself.
    Bytes out = ovra2_script::uot_request("192.0.2.9", 5353);
    for (const char* p : {"a", "bb", "ccc", "dddd"}) {
        auto packet = ovra2_script::uot_packet("192.0.2.9", 5353, bytes(p));
        out.insert(out.end(), packet.begin(), packet.end());
    }
    asio::write(client, asio::buffer(out));
    Bytes in;
    boost::system::error_code ec;
    // Reads until end of stream, which arrives as an error code; the bytes received before it are
    // kept in the buffer.
    asio::read(client, asio::dynamic_buffer(in), ec);  // to the node's close
    // Joining first means the node side has finished before its counters are read.
    runner.join();

    std::vector<std::string> echoed;
    ByteView rest(in);
    for (;;) {
        // The parser reports how many bytes one packet took, and an empty result means no complete
        // packet is left.
        std::size_t used = 0;
        auto packet = parse_uot_packet(rest, used);
        ASSERT_TRUE(packet);
        if (!*packet) break;
        EXPECT_EQ((*packet)->address.host, "192.0.2.9");
        EXPECT_EQ((*packet)->address.port, 5353);
        echoed.emplace_back((*packet)->payload.begin(), (*packet)->payload.end());
        rest = rest.subspan(used);
    }
    // Nothing may remain, so the node did not close in the middle of a packet.
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(echoed, (std::vector<std::string>{"a", "ccc"}));
    // The dropped "bb" still counts towards the limit of three, so "a", "bb" and "ccc" give 3
    // packets and 1 + 2 + 3 = 6 bytes up. "dddd" was sent but is not counted. Down go "a" and
    // "ccc", 2 packets and 4 bytes.
    EXPECT_EQ(counters.uot_packets_up.load(), 3u);
    EXPECT_EQ(counters.uot_bytes_up.load(), 6u);
    EXPECT_EQ(counters.uot_dropped.load(), 1u);
    EXPECT_EQ(counters.uot_packets_down.load(), 2u);
    EXPECT_EQ(counters.uot_bytes_down.load(), 4u);
}

}  // namespace
