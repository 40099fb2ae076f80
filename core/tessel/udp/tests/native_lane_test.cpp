/*
 * Runs the datagram lane over real loopback UDP sockets and checks what reaches the writer
 * channel, the counters and the captured log. A test feeds datagrams into a flow through its
 * channel; the flow seals them towards a fake node, which opens them with the node codec and
 * answers, and the replies come back as IPv4/UDP packets on the writer receiver. Counters are
 * compared as differences from a value read before the flow starts. Tests that use the fake node
 * finish the flow first, then stop the node, and only then read what it recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "engine/tun/tun_counters.hpp"
#include "ovra2_node/wire.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/direct_socket.hpp"
#include "tessel/udp/native_lane.hpp"
#include "udp_test_support.hpp"

namespace tessel::udp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using engine::tun::Packet;
using testing::payload_of;
using testing_support::LogCapture;

// Ends the coroutine with a test failure.
#define CO_ASSERT(cond)                                  \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kNodeId = 7;
// Both ends must hold this key: lane_to puts it into the lane and node_aead builds the node's
// cipher from it. If they differed, the node could open nothing and would stay silent.
constexpr std::array<std::uint8_t, 32> kAeadKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                   23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

engine::Ipv4 v4(const char* text) {
    return asio::ip::make_address_v4(text);
}

// The application end has port 51000 and the destination port 443. Replies have to come back with
// the two ends swapped, whatever the address of the node that carried them.
const FlowKey kKeyOfFlow{v4("10.0.0.2"), 51000, v4("192.0.2.7"), 443};

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::uint64_t load(const std::atomic<std::uint64_t>& c) {
    return c.load();
}

// Builds a separate cipher object per call, so the node's coroutine and a test that seals its own
// junk share the key but no object.
crypto::Aead node_aead() {
    return std::move(*crypto::Aead::create(crypto::AeadAlgorithm::Aes256Gcm, kAeadKey));
}

// A sealed node-to-client datagram around any plaintext, for replies the node would never send.
Bytes seal_plain(crypto::Aead& aead, const Bytes& plain) {
    // The nonce travels in clear at the front of the body, since the receiver needs it to open the
    // rest. It is drawn afresh for each datagram because GCM must not reuse one under the same
    // key.
    Bytes nonce(12);
    crypto::random_fill(nonce);
    auto sealed = *aead.seal(nonce, plain);
    // The announced length covers the nonce and the sealed bytes, not the 20-byte header. An empty
    // plaintext seals to the 16-byte tag alone, so the body is 12 + 16 = 28, written as 0x00 0x1C.
    const std::size_t body = 12 + sealed.size();
    Bytes out = {
        0x01, 0x01, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body), 0x21, 0x12,
        0xA4, 0x42};
    // The eight bytes so far are the type, the length and the STUN magic cookie. Growing to 20
    // leaves the other twelve, the transaction id, at zero.
    out.resize(20);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Builds a plaintext record whose checked parts can be set wrong: a 4-byte tag, the version, 8
// filler bytes and a big-endian payload length, 15 bytes before the payload. `announced` is
// written as given, whatever the real payload size, so the two can disagree. The tag needs its
// explicit length of 4, because a plain C string would stop before the zero byte.
Bytes lu2(std::uint8_t version, std::uint16_t announced, std::string_view payload,
          std::string_view tag = {"LU2\0", 4}) {
    Bytes p(tag.begin(), tag.end());
    p.push_back(version);
    p.resize(p.size() + 8, 0x11);
    p.push_back(static_cast<std::uint8_t>(announced >> 8));
    p.push_back(static_cast<std::uint8_t>(announced));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The node's side of the datagram channel on loopback: opens each client datagram with the
// node's own codec and sends back whatever `answer` makes of it.
class FakeNode {
  public:
    using Answer = std::function<std::vector<Bytes>(const ovra2_node::UdpHello&, crypto::Aead&)>;

    // Port 0 lets the system pick a free port, which endpoint() then reports. The serving task
    // starts last, after the policy is filled in, because serve reads the policy for each datagram
    // it opens.
    FakeNode(asio::any_io_executor ex, Answer answer)
        : socket_(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)), answer_(std::move(answer)) {
        policy_.node_id = kNodeId;
        policy_.clients = {ovra2_node::client_id_of("pw")};
        task_ = runtime::Task<void>::spawn(ex, serve());
    }
    // Covers a test that leaves early through CO_ASSERT and never reaches stop: closing the socket
    // cancels the pending receive.
    ~FakeNode() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    const std::vector<ovra2_node::UdpHello>& hellos() const { return hellos_; }
    // Ends serve and waits until it is over. hellos_ has no lock, so it should be read only after
    // this has returned.
    asio::awaitable<void> stop() {
        task_.abort();
        co_await task_.join();
    }

  private:
    asio::awaitable<void> serve() {
        auto aead = node_aead();
        // Room for the largest possible UDP datagram, so none is cut short before it is opened.
        Bytes buf(65535);
        udp::endpoint from;
        for (;;) {
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, use_tuple);
            if (ec) co_return;
            auto hello = ovra2_node::open_client_datagram(aead, ovra2_node::ByteView(buf.data(), n), policy_);
            // A datagram the codec refuses gets no answer and no entry in hellos_, so the length
            // of hellos_ counts accepted datagrams only.
            if (!hello) continue;
            hellos_.push_back(*hello);
            // Replies go to the sender of this datagram, one after another in the order `answer_`
            // gave them. The rejection test relies on that order to have its good reply come last.
            for (const auto& d : answer_(*hello, aead))
                co_await socket_.async_send_to(asio::buffer(d), from, use_tuple);
        }
    }

    udp::socket socket_;
    Answer answer_;
    ovra2_node::AuthPolicy policy_;
    std::vector<ovra2_node::UdpHello> hellos_;
    runtime::Task<void> task_;
};

std::vector<Bytes> echo(const ovra2_node::UdpHello& h, crypto::Aead& aead) {
    return {*ovra2_node::seal_reply_datagram(aead, h.session_id, h.payload)};
}

// The key, client id and node id have to match what FakeNode accepts, or the node drops the
// datagrams and the test runs into its time limit.
UdpLane::Ovra2Native lane_to(const udp::endpoint& node) {
    UdpLane::Ovra2Native lane;
    lane.server = node;
    lane.key = kAeadKey;
    lane.client_id = ovra2_node::client_id_of("pw");
    lane.node_id = kNodeId;
    return lane;
}

// Polls the channel every 2 ms; the sleep hands the thread back so that the flow and the node can
// run. An empty result means nothing came within the limit, so a lost packet fails the test
// instead of hanging it.
asio::awaitable<std::optional<Packet>> next_packet(engine::tun::WriterReceiver& rx,
                                                   std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto p = rx.try_recv()) co_return p;
        co_await runtime::sleep_for(2ms);
    }
    co_return std::nullopt;
}

// One flow of the lane, run as a task, fed through its channel.
struct Flow {
    // Holding this end keeps the flow's input open, so a flow that ends meanwhile has ended for
    // another reason. The refusal tests depend on that.
    FlowSender input;
    runtime::Task<std::optional<IoError>> task;

    static Flow start(asio::any_io_executor ex, engine::tun::WriterSender writer, UdpLane::Ovra2Native lane,
                      NativeLaneLimits limits = {},
                      net::Target target = net::Target::named("example.com", 443)) {
        auto [tx, rx] = FlowChannel::make(kFlowChannelCapacity);
        Flow f{std::move(tx), {}};
        // The receiving end of the channel, the writer, the target and the lane all move into the
        // coroutine, so the task owns them and `input` is the only end of the channel left here.
        f.task = runtime::Task<std::optional<IoError>>::spawn(
            ex, ovra2_native_flow(std::move(rx), std::move(writer), std::move(target), std::move(lane),
                                  kKeyOfFlow, limits));
        return f;
    }
    // Closes the input and gives the flow's result.
    asio::awaitable<std::optional<IoError>> finish() {
        input.reset();
        auto r = co_await task.join();
        // An empty join result means the task returned no value. Turning it into an error gives
        // EXPECT_FALSE(finish()) its full meaning: the task completed and reported no error.
        co_return r ? *r : IoError::other("flow task failed");
    }
};

class NativeLaneTest : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::active(); }
    template <class Body>
    void run(Body body) {
        // Blocks the test thread until the coroutine is done, which is why the bodies may capture
        // the test's locals by reference.
        rt.block_on(std::move(body));
    }
    runtime::Runtime rt{1};
};

// What the node answers and what the application must get back.
TEST_F(NativeLaneTest, RepliesReachTheApplicationFromTheFlowsDestination) {
    struct Case {
        const char* name;
        FakeNode::Answer answer;
        std::string expected;
        std::uint64_t rx_bytes;  // of both replies
    } cases[] = {
        {"echo", echo, "ping", 9},
        {"another session id",
         [](const ovra2_node::UdpHello& h, crypto::Aead& aead) {
             // The reply is expected to arrive all the same: the lane must not filter replies by
             // session id.
             return std::vector<Bytes>{*ovra2_node::seal_reply_datagram(aead, h.session_id + 1, h.payload)};
         },
         "ping", 9},
        {"empty payload",
         [](const ovra2_node::UdpHello& h, crypto::Aead& aead) {
             return std::vector<Bytes>{
                 *ovra2_node::seal_reply_datagram(aead, h.session_id, ovra2_node::ByteView{})};
         },
         "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            FakeNode node(ex, c.answer);
            auto [writer, wrx] = engine::tun::make_writer_channel();
            const auto tx0 = load(proxy_counters().tx), rx0 = load(proxy_counters().rx);
            const auto out0 = load(engine::tun::tun_counters().pump_out);

            auto flow = Flow::start(ex, writer, lane_to(node.endpoint()));
            // Flow::start took its own copy of the writer, so dropping this one does not cut the
            // flow off.
            writer.reset();
            flow.input.try_send(bytes("ping"));
            auto p = co_await next_packet(wrx);
            CO_ASSERT(p);
            // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so "ping" gives 32 bytes
            // and the empty reply a bare 28. The source address sits at offset 12 and the
            // destination at 16; the ports follow at 20 and 22, high byte first.
            EXPECT_EQ(p->size(), 28 + c.expected.size());
            EXPECT_EQ(payload_of(*p), c.expected);
            EXPECT_EQ(std::memcmp(&(*p)[12], kKeyOfFlow.dst_ip.to_bytes().data(), 4), 0);
            EXPECT_EQ(std::memcmp(&(*p)[16], kKeyOfFlow.src_ip.to_bytes().data(), 4), 0);
            EXPECT_EQ(((*p)[20] << 8) | (*p)[21], 443);
            EXPECT_EQ(((*p)[22] << 8) | (*p)[23], 51000);

            // The flow goes on after an empty or foreign reply.
            flow.input.try_send(bytes("again"));
            EXPECT_TRUE(co_await next_packet(wrx));

            EXPECT_FALSE(co_await flow.finish());
            co_await node.stop();
            CO_ASSERT(node.hellos().size() == 2u);
            EXPECT_EQ(node.hellos()[0].host, "example.com");
            EXPECT_EQ(node.hellos()[0].port, 443);
            EXPECT_EQ(node.hellos()[0].session_id, node.hellos()[1].session_id);
            EXPECT_EQ(node.hellos()[1].payload, bytes("again"));
            // "ping" and "again" make 4 + 5 = 9 payload bytes; headers and sealing are not
            // counted. The echo gives 9 back, while two empty replies give 0 and still count as
            // two packets put out.
            EXPECT_EQ(load(proxy_counters().tx) - tx0, 9u);
            EXPECT_EQ(load(proxy_counters().rx) - rx0, c.rx_bytes);
            EXPECT_EQ(load(engine::tun::tun_counters().pump_out) - out0, 2u);
        });
    }
}

// Replies that fail the envelope, the open or the record checks, each with the reason it fails.
std::vector<Bytes> rejected_shapes(const ovra2_node::UdpHello& h, crypto::Aead& aead) {
    // Gives nine datagrams with one fault each. The first five are altered copies of `good` and
    // fail in the envelope or the decryption; the last four are sealed correctly around a faulty
    // record.
    std::vector<Bytes> out;
    const Bytes good = *ovra2_node::seal_reply_datagram(aead, h.session_id, bytes("x"));
    out.push_back(Bytes(good.begin(), good.begin() + 19));  // shorter than the header
    Bytes cookie = good;
    cookie[5] ^= 0xFF;
    out.push_back(cookie);
    Bytes past = good;
    past[3] = static_cast<std::uint8_t>(past[3] + 1);  // body announced past the datagram
    out.push_back(past);
    // 27 is one less than the 12-byte nonce plus the 16-byte tag. The announced length is set to
    // 27 as well, so it agrees with the datagram and only the minimum size is left to reject it.
    Bytes short_body(good.begin(), good.begin() + 20 + 27);
    short_body[2] = 0;
    short_body[3] = 27;
    out.push_back(short_body);
    Bytes tag = good;
    // One flipped bit in the last sealed byte makes authentication fail while the header and the
    // lengths stay right.
    tag.back() ^= 0x01;
    out.push_back(tag);
    // From here on the datagrams open, so the record itself has to be refused: a wrong tag, then
    // version 3 instead of 2, then a length of 2 over a single payload byte.
    out.push_back(seal_plain(aead, lu2(2, 1, "x", {"LX2\0", 4})));
    out.push_back(seal_plain(aead, lu2(3, 1, "x")));
    out.push_back(seal_plain(aead, lu2(2, 2, "x")));  // payload announced past the plaintext
    // A record without payload is 4 + 1 + 8 + 2 = 15 bytes; taking one away cuts the length field
    // in half.
    Bytes fourteen = lu2(2, 0, "");
    fourteen.pop_back();
    out.push_back(seal_plain(aead, fourteen));
    return out;
}

TEST_F(NativeLaneTest, RejectedRepliesAreCountedAndTheNextGoodOneDelivered) {
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        // Set by the answer callback and read after node.stop(), when the callback can no longer
        // run.
        std::size_t bad = 0;
        FakeNode node(ex, [&](const ovra2_node::UdpHello& h, crypto::Aead& aead) {
            auto out = rejected_shapes(h, aead);
            bad = out.size();
            out.push_back(*ovra2_node::seal_reply_datagram(aead, h.session_id, bytes("good")));
            return out;
        });
        auto [writer, wrx] = engine::tun::make_writer_channel();
        auto& stats = stats_counters();
        const auto bad0 = load(stats.ovra2_udp_bad_source), in0 = load(stats.ovra2_udp_rx_packets);

        auto flow = Flow::start(ex, writer, lane_to(node.endpoint()));
        writer.reset();
        flow.input.try_send(bytes("ping"));
        auto p = co_await next_packet(wrx);
        CO_ASSERT(p);
        EXPECT_EQ(payload_of(*p), "good");
        // The good reply was sent last. A rejected one that slipped through would have been read
        // above in its place or be waiting here.
        EXPECT_FALSE(wrx.try_recv());
        EXPECT_FALSE(co_await flow.finish());
        co_await node.stop();
        EXPECT_EQ(load(stats.ovra2_udp_bad_source) - bad0, bad);
        // A datagram counts as received whether it is rejected or not: nine bad ones and the good
        // one give 10.
        EXPECT_EQ(load(stats.ovra2_udp_rx_packets) - in0, bad + 1);
    });
}

// A node that sends only rejected datagrams, faster than the idle limit, cannot keep the
// receive loop alive.
TEST_F(NativeLaneTest, RejectedRepliesDoNotRestartTheIdleLimit) {
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        // The node is a bare socket here, because the junk has to flow without any client datagram
        // to answer.
        udp::socket node(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto client = std::make_shared<udp::socket>(std::move(*bind_direct_udp_socket(ex)));
        client->connect(node.local_endpoint());
        // Only the port comes from the client's own endpoint; the address is fixed to loopback,
        // where this node can reach it.
        const udp::endpoint client_at(asio::ip::address_v4::loopback(), client->local_endpoint().port());
        auto [writer, wrx] = engine::tun::make_writer_channel();
        const auto bad0 = load(stats_counters().ovra2_udp_bad_source);

        NativeLaneLimits limits;
        // The junk goes out about every 20 ms, some fifteen times within these 300 ms. If a
        // rejected datagram restarted the limit, the loop would never see a quiet 300 ms and would
        // run into the 20 s guard below.
        limits.recv_idle = 300ms;
        // Taken before the loop can start (it may run at once on another worker): its idle
        // limit is counted from its own start.
        const auto started = std::chrono::steady_clock::now();
        auto loop = runtime::Task<void>::spawn(
            ex, ovra2_udp_recv_loop(client, ovra2::AeadKey(kAeadKey), node.local_endpoint(), "h", writer,
                                    ReplyAddresses::of(kKeyOfFlow), limits));
        auto aead = node_aead();
        // Sealed with the right key but as version 3, so it gets through the envelope and the
        // decryption and fails at the record.
        const Bytes junk = seal_plain(aead, lu2(3, 0, ""));
        while (!loop.is_finished() && std::chrono::steady_clock::now() - started < 20s) {
            co_await node.async_send_to(asio::buffer(junk), client_at, use_tuple);
            co_await runtime::sleep_for(20ms);
        }
        EXPECT_TRUE(loop.is_finished()) << "rejected datagrams kept the loop waiting";
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        // Shows that the junk really reached the checks; without this the test would also pass if
        // nothing had arrived.
        EXPECT_GT(load(stats_counters().ovra2_udp_bad_source) - bad0, 0u);
        // Matters when the guard expired: a loop that is still running has to be stopped before it
        // can be joined.
        loop.abort();
        co_await loop.join();
        EXPECT_FALSE(wrx.try_recv());
    });
}

// Datagrams too large to frame are dropped and counted (the line thinned to the first); the
// flow sends the next one.
TEST_F(NativeLaneTest, OversizedDatagramIsDroppedAndTheFlowGoesOn) {
    struct Case {
        // 65500 by itself still fits a 16-bit length and 65536 is one past the largest, 65535. The
        // two sizes are stopped by different checks, hence the two error texts.
        std::size_t size;
        const char* error;
    } cases[] = {{65500, "stun too large"}, {65536, "udp packet too large"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        LogCapture::clear();
        run([&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            FakeNode node(ex, echo);
            auto [writer, wrx] = engine::tun::make_writer_channel();
            auto& tun = engine::tun::tun_counters();
            const auto drops0 = load(tun.pump_drop), tx0 = load(proxy_counters().tx);

            auto flow = Flow::start(ex, writer, lane_to(node.endpoint()));
            writer.reset();
            flow.input.try_send(Bytes(c.size, 0xAB));
            flow.input.try_send(Bytes(c.size, 0xCD));
            // Sent last through the same channel, so once its echo is back both large datagrams
            // have been handled and the counters can be read.
            flow.input.try_send(bytes("after"));
            auto p = co_await next_packet(wrx);
            CO_ASSERT(p);
            EXPECT_EQ(payload_of(*p), "after");
            EXPECT_FALSE(co_await flow.finish());
            co_await node.stop();

            EXPECT_EQ(node.hellos().size(), 1u);
            EXPECT_EQ(load(tun.pump_drop) - drops0, 2u);
            EXPECT_EQ(tun.last_pump_drop.get(), "udp_ovra2_payload_too_large");
            // Only the 5 bytes of "after" count as sent; the dropped datagrams add nothing.
            EXPECT_EQ(load(proxy_counters().tx) - tx0, 5u);
            if (LogCapture::active()) {
                auto lines = LogCapture::lines_with("[UDP-OvraV2] send err targetHash=");
                EXPECT_EQ(lines.size(), 1u);
                CO_ASSERT(!lines.empty());
                EXPECT_NE(lines[0].find(std::string(": ") + c.error), std::string::npos) << lines[0];
            }
        });
    }
}

// Replies that meet a full writer channel are dropped with one line for the first drop; the
// next delivered reply reports how many were lost.
TEST_F(NativeLaneTest, FullWriterChannelDropsRepliesUntilItDrains) {
    LogCapture::clear();
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        FakeNode node(ex, echo);
        auto [writer, wrx] = engine::tun::make_writer_channel(1);
        Packet filler(28, 0);
        // Takes the only slot, so replies meet a full channel until the test reads this packet.
        CO_ASSERT(writer.try_send(filler) == engine::tun::WriterSender::TrySend::Sent);
        auto& tun = engine::tun::tun_counters();
        const auto drops0 = load(tun.pump_drop);

        auto flow = Flow::start(ex, writer, lane_to(node.endpoint()));
        for (int i = 0; i < 5; ++i)
            flow.input.try_send(bytes("lost"));
        const auto started = std::chrono::steady_clock::now();
        // All five drops must be in before the slot is freed. A late "lost" reply could otherwise
        // take it and come out in place of "kept".
        while (load(tun.pump_drop) - drops0 < 5 && std::chrono::steady_clock::now() - started < 10s)
            co_await runtime::sleep_for(5ms);
        EXPECT_EQ(load(tun.pump_drop) - drops0, 5u);
        EXPECT_EQ(tun.last_pump_drop.get(), "udp_ovra2_tun_full");
        CO_ASSERT(wrx.try_recv());  // the filler: room for one again

        flow.input.try_send(bytes("kept"));
        auto p = co_await next_packet(wrx);
        CO_ASSERT(p);
        EXPECT_EQ(payload_of(*p), "kept");
        EXPECT_FALSE(co_await flow.finish());
        co_await node.stop();
        if (LogCapture::active()) {
            auto full = LogCapture::lines_with("[UDP-OvraV2] TUN write full, dropped ");
            EXPECT_EQ(full.size(), 1u);
            for (const auto& line : full)
                EXPECT_NE(line.find("dropped 1 packets"), std::string::npos) << line;
            // The first drop writes its line at once with a count of 1. The other four write none
            // and show up only in the recovery line, which gives the full 5.
            EXPECT_EQ(LogCapture::lines_with("[UDP-OvraV2] recovered after 5 dropped packets").size(), 1u);
        }
    });
}

// Once the receive side is gone, a refusal reaches the send side as a send error: the flow
// ends by itself although its input is still open.
TEST_F(NativeLaneTest, SendFailureEndsTheFlow) {
    LogCapture::clear();
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        udp::endpoint closed;
        {
            // Binding a socket and closing it again yields a port that was free a moment ago, so
            // nothing is expected to listen there and sends to it are refused.
            udp::socket s(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
            closed = s.local_endpoint();
        }
        // A limiter of its own keeps refusals in other tests from holding back a line here. The
        // flow works through a pointer to it, so it must outlive the flow.
        IcmpLogLimiter limiter;
        NativeLaneLimits limits;
        limits.icmp = &limiter;
        auto [writer, wrx] = engine::tun::make_writer_channel();
        auto flow = Flow::start(ex, writer, lane_to(closed), limits);
        const auto started = std::chrono::steady_clock::now();
        while (!flow.task.is_finished() && std::chrono::steady_clock::now() - started < 10s) {
            flow.input.try_send(bytes("x"));
            co_await runtime::sleep_for(20ms);
        }
        EXPECT_TRUE(flow.task.is_finished()) << "the flow kept going after its sends failed";
        // The flow reports no error although its sends were refused: a refusal closes the flow and
        // is not passed on as a failure.
        EXPECT_FALSE(co_await flow.finish());
        if (LogCapture::active()) {
            // The refusal reaches whichever side touches the socket next: a send, or the
            // receive side, which ends the flow as well.
            auto lines = LogCapture::lines_with("[UDP-OvraV2] send err targetHash=");
            const auto refusals = LogCapture::lines_with("[UDP-OvraV2] edge unreachable via ICMP");
            EXPECT_EQ(lines.size() + refusals.size(), 1u);
            for (const auto& line : lines)
                EXPECT_NE(line.find("refused"), std::string::npos) << line;
        }
    });
}

TEST(IcmpLogLimiter, OneLinePerTenSecondsReportingTheHeldBack) {
    IcmpLogLimiter limiter;
    struct Step {
        std::uint64_t now_ms;
        // A value means a line may be written and tells how many were held back since the last
        // one; nullopt means this one is held back.
        std::optional<std::uint64_t> line;
    } steps[] = {
        {1'000'000, 0},             // the first line ever
        {1'000'001, std::nullopt},  //
        {1'009'999, std::nullopt},  //
        {1'010'000, 2},             // 10 s later: two were held back
        {1'010'000, std::nullopt},  //
        {1'005'000, std::nullopt},  // a clock that went back writes nothing
        {1'030'000, 2},             //
        {1'040'000, 0},             //
    };
    // At 1'009'999 only 9'999 ms have passed, one short of the interval. The step at 1'005'000
    // lies before the last line, where a plain unsigned difference would wrap to a huge number and
    // let it through. It still counts as held back, which together with the repeated 1'010'000
    // makes the 2 at 1'030'000.
    for (const auto& s : steps)
        EXPECT_EQ(limiter.admit(s.now_ms), s.line) << s.now_ms;
}

// A closed port on loopback answers with ICMP port unreachable: both flows end; only the first
// writes the refusal line.
TEST_F(NativeLaneTest, RefusalByIcmpEndsTheFlowWithOneLinePerTenSeconds) {
    LogCapture::clear();
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        udp::endpoint closed;
        {
            udp::socket s(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
            closed = s.local_endpoint();
        }
        IcmpLogLimiter limiter;
        NativeLaneLimits limits;
        limits.icmp = &limiter;
        auto& stats = stats_counters();
        const auto refused0 = load(stats.ovra2_udp_edge_unreachable);
        auto [writer, wrx] = engine::tun::make_writer_channel();

        // Both flows get the same limiter through `limits`, which is what lets one line cover two
        // refusals.
        auto first = Flow::start(ex, writer, lane_to(closed), limits);
        auto second = Flow::start(ex, writer, lane_to(closed), limits);
        first.input.try_send(bytes("a"));
        second.input.try_send(bytes("b"));
        const auto started = std::chrono::steady_clock::now();
        while (load(stats.ovra2_udp_edge_unreachable) - refused0 < 2 &&
               std::chrono::steady_clock::now() - started < 10s)
            co_await runtime::sleep_for(5ms);
        EXPECT_EQ(load(stats.ovra2_udp_edge_unreachable) - refused0, 2u);
        // The whole flow ends with its receive side, so the next datagram of the key builds a new
        // one; a send side left running would send on with every reply lost.
        while (!(first.task.is_finished() && second.task.is_finished()) &&
               std::chrono::steady_clock::now() - started < 10s)
            co_await runtime::sleep_for(5ms);
        EXPECT_TRUE(first.task.is_finished() && second.task.is_finished()) << "the send side went on";
        EXPECT_FALSE(co_await first.finish());
        EXPECT_FALSE(co_await second.finish());
        if (LogCapture::active()) {
            auto lines = LogCapture::lines_with("[UDP-OvraV2] edge unreachable via ICMP, closing flow");
            EXPECT_EQ(lines.size(), 1u);
            CO_ASSERT(!lines.empty());
            EXPECT_NE(lines[0].find(fmt::format("edge=127.0.0.1:{} ", closed.port())), std::string::npos)
                << lines[0];
            EXPECT_NE(lines[0].find("suppressed_since_last=0 err="), std::string::npos) << lines[0];
        }
        // One interval from now the limiter opens again and reports 1: the second flow's refusal
        // was held back and counted, not lost.
        EXPECT_EQ(limiter.admit(unix_millis() + IcmpLogLimiter::kIntervalMs), 1u);
    });
}

}  // namespace
}  // namespace tessel::udp
