/*
 * Tests UDP carried over a byte stream on both lanes, from the packet reader up to whole flows,
 * against a scripted stream instead of a network. A test queues datagrams and starts a flow; the
 * flow dials, writes a request and then the datagrams in batches, while packets fed into the
 * stream come back through the reader to the writer channel. The stream records each write, so
 * batching is checked from the write boundaries. Closing the feed ends the stream, and dropping
 * the flow's sender ends its input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/tun/tun_counters.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/byte_stream.hpp"
#include "support/log_capture.hpp"
#include "tessel/dial/udp_lane_slot.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/speed_observation.hpp"
#include "tessel/udp/uot_lanes.hpp"
#include "tessel/udp/uot_recv.hpp"
#include "tessel/udp/uot_send_loop.hpp"
#include "uot_test_stream.hpp"

namespace tessel::udp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::ScriptedStream;
using testing_support::eventually;
using testing_support::LogCapture;

// A UoT packet from the node: address in packet form, length, payload.
Bytes uot_packet(const Bytes& addr, const Bytes& payload) {
    // The length is two bytes, high byte first, and covers the payload alone: 300 bytes give 0x01
    // 0x2C.
    Bytes p = addr;
    p.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    p.push_back(static_cast<std::uint8_t>(payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Type 0, four address bytes and port 0x0035, which is 53. This is the packet form of kTarget, so
// packets_per_write can compare these 7 bytes with the start of each packet sent.
const Bytes kAddrV4{0x00, 192, 0, 2, 8, 0x00, 0x35};
const Bytes kAddrV6{0x01, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0xbb};
// Type 2 carries a length byte of its own, 3 for "a.b", before the name and port 80. It is the one
// form here whose size does not follow from the type.
const Bytes kAddrName{0x02, 3, 'a', '.', 'b', 0x00, 0x50};

class UotTest : public ::testing::Test {
  protected:
    runtime::Runtime rt{2};
};

// Every packet of the input, read back through the reader.
std::vector<Result<Bytes>> read_all(runtime::Runtime& rt, const Bytes& input, bool dribble,
                                    std::size_t count) {
    // All input is queued and the feed closed before reading starts, so the reader meets the end
    // of the stream right after the last byte. With `dribble` the same bytes arrive one at a time.
    auto [stream, feed] = ScriptedStream::make(dribble);
    feed.try_send(input);
    feed.reset();
    return rt.block_on([stream = stream, count]() -> asio::awaitable<std::vector<Result<Bytes>>> {
        UotPacketReader reader(UotReadHalf{stream});
        std::vector<Result<Bytes>> out;
        // Reading stops at the first error, which becomes the last element. Asking for one packet
        // more than the input holds therefore brings the end-of-stream error into the result.
        for (std::size_t i = 0; i < count; ++i) {
            auto p = co_await reader.next();
            if (!p) {
                out.push_back(fail(std::move(p.error())));
                break;
            }
            out.push_back(Bytes(p->begin(), p->end()));
        }
        co_return out;
    });
}

TEST_F(UotTest, ReaderTakesEveryAddressTypeWholeOrByteByByte) {
    const Bytes big(65535, 0x5a);
    Bytes input;
    // The empty payload must come back as an empty packet and not as the end, and 65535 bytes is
    // the most a two-byte length can state. A small packet follows each of them, to show that the
    // reader still finds the next boundary.
    const std::vector<Bytes> payloads{{1, 2, 3}, {}, {9}, big, {7, 7}};
    const Bytes* addrs[] = {&kAddrV4, &kAddrV6, &kAddrName, &kAddrV4, &kAddrName};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const Bytes p = uot_packet(*addrs[i], payloads[i]);
        input.insert(input.end(), p.begin(), p.end());
    }
    for (bool dribble : {false, true}) {
        auto got = read_all(rt, input, dribble, payloads.size() + 1);
        ASSERT_EQ(got.size(), payloads.size() + 1) << dribble;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            ASSERT_TRUE(got[i]) << i << ": " << got[i].error().text;
            EXPECT_EQ(*got[i], payloads[i]) << i << " dribble=" << dribble;
        }
        // Between two packets the end of the stream is still an error.
        ASSERT_FALSE(got.back());
        EXPECT_EQ(got.back().error().kind, ErrorKind::UnexpectedEof);
        EXPECT_EQ(got.back().error().text, "unexpected end of file");
    }
}

TEST_F(UotTest, ReaderNamesWhereTheStreamEnded) {
    constexpr const char* kEof = "unexpected end of file";
    constexpr const char* kEarly = "early eof";
    struct Case {
        Bytes packet;
        std::vector<const char*> by_cut;  // the error for the stream cut after i bytes
    };
    // The text depends on the field being read, not on whether some of it had arrived. The type,
    // the name length and the packet length give "unexpected end of file"; the address and the
    // payload give "early eof". In the IPv4 packet a cut after 1 byte is "early eof" although no
    // address byte came, while a cut after 8, in the middle of the length, is not.
    const Case cases[] = {
        // type | 4 address, 2 port | 2 length | 2 payload
        {uot_packet(kAddrV4, {1, 2}),
         {kEof, kEarly, kEarly, kEarly, kEarly, kEarly, kEarly, kEof, kEof, kEarly, kEarly}},
        // type | name length | 3 name, 2 port | 2 length | 1 payload
        {uot_packet(kAddrName, {1}),
         {kEof, kEof, kEarly, kEarly, kEarly, kEarly, kEarly, kEof, kEof, kEarly}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.by_cut.size(), c.packet.size());
        for (std::size_t cut = 0; cut < c.packet.size(); ++cut) {
            for (bool dribble : {false, true}) {
                // `cut` runs from 0 to one less than the packet size, so the reader never gets a
                // complete packet here.
                auto got = read_all(rt, Bytes(c.packet.begin(), c.packet.begin() + cut), dribble, 1);
                ASSERT_EQ(got.size(), 1u);
                ASSERT_FALSE(got[0]) << cut;
                EXPECT_EQ(got[0].error().kind, ErrorKind::UnexpectedEof) << cut;
                EXPECT_EQ(got[0].error().text, c.by_cut[cut])
                    << "cut after " << cut << " dribble=" << dribble;
            }
        }
    }
    // An unknown type leaves the size of the address unknown, so the reader cannot skip ahead to
    // the next packet. It reports InvalidData, which keeps this apart from a stream that ended.
    auto bad = read_all(rt, Bytes{0x03, 1, 2, 3, 4}, false, 1);
    ASSERT_FALSE(bad[0]);
    EXPECT_EQ(bad[0].error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(bad[0].error().text, "unsupported UoT addr type: 3");
}

// The destination half agrees with kTarget and kAddrV4. Requests, packets and replies are checked
// against these, so the three have to be changed together.
const FlowKey kKey{boost::asio::ip::make_address_v4("10.0.0.2"), 51000,
                   boost::asio::ip::make_address_v4("192.0.2.8"), 53};
constexpr const char* kTarget = "192.0.2.8:53";

// A text that does not parse is a mistake in the test itself, so it throws instead of going on
// without a target.
net::Target target_of(std::string_view text) {
    auto target = net::Target::parse(text);
    if (!target) throw std::invalid_argument("not a target: " + std::string(text));
    return *target;
}

enum class Lane { AnyTls, Ovra2 };

// The test's ends of a running flow. The input stays open while `flow` is held, so a test that
// joins `task` directly checks that the flow ends by itself, while finish closes the input first.
struct Running {
    FlowSender flow;
    engine::tun::WriterReceiver writer;
    runtime::Task<std::optional<UotError>> task;
};

// The dial hands out the very stream the test holds, so the test can look at the writes during and
// after the flow.
UotDial dial_to(std::shared_ptr<UotStream> stream) {
    return [stream]() -> asio::awaitable<Result<SharedUotStream>> { co_return stream; };
}

// Starts a flow whose channel already holds `queued`.
Running start(runtime::Runtime& rt, Lane lane, UotDial dial, UotTimings timings,
              std::vector<Bytes> queued = {}, net::Target target = target_of(kTarget)) {
    auto [flow_tx, flow_rx] = FlowChannel::make(kFlowChannelCapacity);
    // Queued before the task is spawned, so the flow finds all of them waiting and the batch sizes
    // do not depend on timing. The channel must have room for them; the largest case queues 34.
    for (auto& p : queued)
        flow_tx.try_send(std::move(p));
    auto [writer_tx, writer_rx] = engine::tun::make_writer_channel();
    UotFlowInputs in{std::move(flow_rx), std::move(writer_tx), std::move(target), kKey, timings};
    // The runtime has two workers; the strand keeps handlers of one flow from running at the same
    // time.
    auto ex = asio::make_strand(rt.io());
    auto task = lane == Lane::AnyTls
                    ? runtime::spawn_task(ex, anytls_uot_flow(std::move(dial), std::move(in)))
                    : runtime::spawn_task(ex, ovra2_uot_flow(std::move(dial), std::move(in)));
    return Running{std::move(flow_tx), std::move(writer_rx), std::move(task)};
}

// Closes the input and waits for the end. A task lost without a result is recorded as a failure
// here, because the empty value returned for it looks just like a flow that ended without error.
std::optional<UotError> finish(runtime::Runtime& rt, Running& run) {
    run.flow.reset();
    auto result = rt.block_on(run.task.join());
    EXPECT_TRUE(result.has_value()) << "the flow task did not end by itself";
    return result ? std::move(*result) : std::nullopt;
}

// The payload count of each write after the request (all packets to kTarget).
std::vector<std::size_t> packets_per_write(const std::vector<Bytes>& writes) {
    std::vector<std::size_t> counts;
    // Starts at 1 to skip the request. Each packet has 7 address and 2 length bytes before its
    // payload, so one with 10 bytes takes 19 and a write of 38 bytes counts as 2. If the last
    // packet is cut, `at` does not land on the size of the write and the check after the loop
    // fails.
    for (std::size_t w = 1; w < writes.size(); ++w) {
        const Bytes& b = writes[w];
        std::size_t at = 0, n = 0;
        while (at + 9 <= b.size()) {
            EXPECT_TRUE(
                std::equal(kAddrV4.begin(), kAddrV4.end(), b.begin() + static_cast<std::ptrdiff_t>(at)));
            at += 9 + ((std::size_t{b[at + 7]} << 8) | b[at + 8]);
            ++n;
        }
        EXPECT_EQ(at, b.size()) << "write " << w << " holds a cut packet";
        counts.push_back(n);
    }
    return counts;
}

TEST_F(UotTest, BatchesAfterTheFirstTwoDatagrams) {
    struct Case {
        const char* name;
        std::vector<std::size_t> queued;  // payload sizes queued before the flow starts
        std::chrono::milliseconds tick;
        bool close_flow;  // wait for the final flush, else for the batch to go out by itself
        std::vector<std::size_t> writes;
    };
    // A batch goes out at once when it holds 32 packets or passes 32767 bytes, where each packet
    // adds 9 to its payload. 20000 + 12750 + 18 = 32768 is over the limit; one byte less makes
    // 32767, which waits. A tick of 1h rules out the timer as the cause of a write.
    const Case cases[] = {
        {"34 queued: 1, 1, then 32 at once", std::vector<std::size_t>(34, 10), 1h, false, {1, 1, 32}},
        {"the third waits for the tick", {10, 10, 10}, 20ms, false, {1, 1, 1}},
        {"without a tick the third waits for the end", {10, 10, 10}, 1h, true, {1, 1, 1}},
        {"past 32767 bytes goes at once", {10, 10, 20000, 12750}, 1h, false, {1, 1, 2}},
        {"32767 bytes wait", {10, 10, 20000, 12749}, 1h, true, {1, 1, 2}},
    };
    for (const Case& c : cases) {
        for (Lane lane : {Lane::AnyTls, Lane::Ovra2}) {
            auto [stream, feed] = ScriptedStream::make();
            std::vector<Bytes> queued;
            for (std::size_t n : c.queued)
                queued.push_back(Bytes(n, 0x42));
            Running run = start(rt, lane, dial_to(stream), {.tick = c.tick}, std::move(queued));
            const std::size_t want = c.writes.size() + 1;
            // These cases must see the batch before the input is closed. The final flush would
            // write it anyway and hide a trigger that did not work.
            if (!c.close_flow) {
                EXPECT_TRUE(eventually([&] { return stream->writes().size() >= want; }, 10s)) << c.name;
            } else {
                // Nothing goes out by itself once the first two are written.
                EXPECT_TRUE(eventually([&] { return stream->writes().size() >= 3; }, 10s)) << c.name;
                // Gives a batch that goes out too early 50 ms to show itself. The 3 writes are the
                // request and the first two datagrams; the rest follows when finish closes the
                // input.
                std::this_thread::sleep_for(50ms);
                EXPECT_EQ(stream->writes().size(), 3u) << c.name;
            }
            EXPECT_FALSE(finish(rt, run)) << c.name;
            const auto writes = stream->writes();
            ASSERT_FALSE(writes.empty());
            // The request puts 0x00 0x01 before the IPv4 address where a packet has a single 0x00,
            // so kAddrV4 cannot serve as the expected value.
            EXPECT_EQ(writes[0], (Bytes{0x00, 0x01, 192, 0, 2, 8, 0x00, 0x35})) << "the request";
            EXPECT_EQ(packets_per_write(writes), c.writes) << c.name << " lane " << int(lane);
            // The request is flushed on this lane as well, so the two counts agree without leaving
            // a write out.
            if (lane == Lane::Ovra2) {
                EXPECT_EQ(stream->flushes(), writes.size()) << "one flush per write";
            }
        }
    }
}

// Waits until the test ends; an abandoned wait is cancelled.
asio::awaitable<Result<SharedUotStream>> never_answers() {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return fail(ErrorKind::Other, "unreachable");
}

TEST_F(UotTest, EstablishmentHasItsOwnTimeLimit) {
    // The display text ends with the traffic counters. They stay at zero although a datagram is
    // queued, because the flow does not get past its set-up.
    const std::string zeros = " (uot inbound_packets=0 outbound_packets=0 inbound_bytes=0 outbound_bytes=0)";
    struct Case {
        Lane lane;
        bool dial_hangs;  // else the request write hangs
        std::string text;
    };
    const Case cases[] = {
        {Lane::AnyTls, true,
         "anytls_landing_connect_failed: UoT establishment timed out after 200 ms" + zeros},
        {Lane::AnyTls, false,
         "anytls_landing_connect_failed: UoT establishment timed out after 200 ms" + zeros},
        {Lane::Ovra2, true, "ovra2_uot_stream_open_failed: UoT establishment timed out after 200 ms" + zeros},
        {Lane::Ovra2, false,
         "ovra2_uot_stream_open_failed: UoT establishment timed out after 200 ms" + zeros},
    };
    for (const Case& c : cases) {
        auto [stream, feed] = ScriptedStream::make();
        stream->hang_writes = true;
        UotDial dial = c.dial_hangs ? UotDial(never_answers) : dial_to(stream);
        // A dial that hangs and a request write that hangs must give the same text on a lane, so
        // the text alone does not tell which of them was slow.
        Running run = start(rt, c.lane, std::move(dial), {.establish = 200ms}, {Bytes{1}});
        // The flow ends on its own while its channel is still open.
        auto result = rt.block_on(run.task.join());
        ASSERT_TRUE(result && *result) << c.text;
        UotError& error = **result;
        EXPECT_EQ(error.kind(), ErrorKind::TimedOut);
        EXPECT_EQ(error.display(), c.text);
        // The error is moved into classify_uot_failure, so its kind and text are checked before
        // this.
        ProxyFlowOutcome outcome = classify_uot_failure(std::move(error));
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.failure, c.text);
        if (c.lane == Lane::Ovra2) {
            // This holds for the hanging request too: a time-out is put down to "stream_open" and
            // not to "request".
            EXPECT_EQ(stats_counters().uot_last_error_stage.get(), "stream_open");
        }
    }
}

TEST_F(UotTest, SetUpErrorsCarryZeroCounters) {
    const std::string zeros = " (uot inbound_packets=0 outbound_packets=0 inbound_bytes=0 outbound_bytes=0)";
    // Fails at once with a text of its own, which shows how the lanes differ: anytls passes it on
    // unchanged, while ovra2 puts its own prefix in front.
    UotDial refused = []() -> asio::awaitable<Result<SharedUotStream>> {
        co_return fail(ErrorKind::ConnectionRefused,
                       "anytls_landing_connect_failed addr=192.0.2.1:443: refused");
    };
    struct Case {
        Lane lane;
        net::Target target;
        bool dial_fails;
        std::string text;
        const char* stage;  // ovra2 only
    };
    // A name's length has to fit one byte, so 255 is the most and 256 the first that is too long.
    // The empty name is refused with the same text.
    const net::Target too_long = net::Target::named(std::string(256, 'a'), 53);
    const Case cases[] = {
        {Lane::AnyTls, too_long, false, "invalid domain length" + zeros, nullptr},
        {Lane::AnyTls, net::Target::named("", 53), false, "invalid domain length" + zeros, nullptr},
        {Lane::AnyTls, target_of(kTarget), true,
         "anytls_landing_connect_failed addr=192.0.2.1:443: refused" + zeros, nullptr},
        {Lane::Ovra2, too_long, false, "ovra2_uot_request_failed: invalid domain length" + zeros, "request"},
        {Lane::Ovra2, target_of(kTarget), true,
         "ovra2_uot_stream_open_failed: anytls_landing_connect_failed addr=192.0.2.1:443: refused" + zeros,
         "stream_open"},
    };
    for (const Case& c : cases) {
        auto [stream, feed] = ScriptedStream::make();
        // Read before the flow starts, since the flow may fail on another thread before the next
        // line here runs.
        const auto errors_before = stats_counters().uot_establish_errors.load();
        Running run = start(rt, c.lane, c.dial_fails ? refused : dial_to(stream), {}, {Bytes{1}}, c.target);
        auto error = finish(rt, run);
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(error->display(), c.text);
        // In the bad-name cases the dial would succeed, so an empty list also shows that the name
        // is refused before any part of the request goes out.
        EXPECT_TRUE(stream->writes().empty()) << "nothing is written after a failed set-up";
        if (c.stage) {
            EXPECT_EQ(stats_counters().uot_establish_errors.load(), errors_before + 1);
            EXPECT_EQ(stats_counters().uot_last_error_stage.get(), c.stage);
        }
        EXPECT_TRUE(classify_uot_failure(std::move(error)).failed);
    }
}

TEST_F(UotTest, FlowsEndForEachReason) {
    enum class How { Close, SendIdle, NodeEnds, WriteFails, RecvIdle };
    struct Case {
        How how;
        Lane lane;
        std::optional<std::string> error;  // the display text before the counters
        bool failed;
        std::string line;  // after "targetHash=<hash>"
    };
    const std::string ovra2_closed = "[UDP-Ovra2-UoT] closed @ reason=";
    const Case cases[] = {
        // The channel closes with a packet pending: it is written first.
        {How::Close, Lane::Ovra2, std::nullopt, false, ovra2_closed + "send_idle_or_closed"},
        {How::SendIdle, Lane::Ovra2, std::nullopt, false, ovra2_closed + "send_idle_or_closed"},
        {How::SendIdle, Lane::AnyTls, std::nullopt, false, "[UDP-UoT] send idle timeout @"},
        // The node ends the stream after one reply.
        {How::NodeEnds, Lane::Ovra2, "unexpected end of file", false, ovra2_closed + "recv_err"},
        {How::NodeEnds, Lane::AnyTls, "unexpected end of file", false,
         "[UDP-UoT] recv err @: unexpected end of file"},
        // The first datagram's write fails.
        {How::WriteFails, Lane::Ovra2, "stream closed", true, ovra2_closed + "send_err"},
        {How::WriteFails, Lane::AnyTls, "stream closed", true, "[UDP-UoT] send err @: stream closed"},
        // No reply within the receive idle limit.
        {How::RecvIdle, Lane::Ovra2, std::nullopt, false, ovra2_closed + "recv_done"},
        {How::RecvIdle, Lane::AnyTls, std::nullopt, false, "[UDP-UoT] recv idle timeout @"},
    };
    ASSERT_TRUE(LogCapture::active());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture::clear();
        auto [stream, feed] = ScriptedStream::make();
        // With a tick of 1h the third datagram stays pending after the first two went out singly,
        // so only the end of the flow can write it.
        UotTimings timings{.tick = 1h};
        // The request still goes through; the write after it, the first datagram, is the one that
        // fails.
        if (c.how == How::WriteFails) stream->fail_after = 1;
        if (c.how == How::RecvIdle) timings.recv_idle = 100ms;
        if (c.how == How::SendIdle) timings.idle = 100ms;
        Running run = start(rt, c.lane, dial_to(stream), timings, {Bytes{1}, Bytes{2}, Bytes{3}});
        // In the other cases the feed stays open until the case is over, so the receive side meets
        // silence and not the end of the stream.
        if (c.how == How::NodeEnds) {
            feed.try_send(uot_packet(kAddrV4, {5, 6}));
            feed.reset();
        }
        std::optional<UotError> error;
        if (c.how == How::Close) {
            // The three writes are the request and two single datagrams. Waiting for them makes
            // sure that the close finds just the third one pending.
            ASSERT_TRUE(eventually([&] { return stream->writes().size() >= 3; }, 10s));
            error = finish(rt, run);
        } else {
            // The input is still open, so the flow has to end by itself. Calling finish here would
            // close it and blur the reason.
            auto result = rt.block_on(run.task.join());
            ASSERT_TRUE(result);
            error = std::move(*result);
        }
        if (c.how == How::Close || c.how == How::SendIdle) {
            // The last 1 is the pending datagram: it is written out on the close or the idle
            // limit, not dropped.
            EXPECT_EQ(packets_per_write(stream->writes()), (std::vector<std::size_t>{1, 1, 1}));
        }
        ASSERT_EQ(error.has_value(), c.error.has_value()) << (error ? error->display() : "");
        if (error) {
            ASSERT_TRUE(error->payload);
            EXPECT_EQ(error->payload->message, *c.error);
            // NodeEnds had a reply before the end, so it is not a failed start. WriteFails had
            // none and counts as failed.
            EXPECT_EQ(classify_uot_failure(std::move(error)).failed, c.failed);
        }
        // The '@' marks where the hash goes: "recv err @: x" becomes "recv err targetHash=<hash>:
        // x".
        const auto at = c.line.find('@');
        const std::string line =
            c.line.substr(0, at) + "targetHash=" + target_hash(kTarget) + c.line.substr(at + 1);
        EXPECT_EQ(LogCapture::lines_with(line).size(), 1u) << line;
    }
}

TEST_F(UotTest, Ovra2FlowsAreObservedBySpeedTestTargetAndSize) {
    ASSERT_TRUE(LogCapture::active());
    struct Case {
        const char* name;
        bool env, on_switch;
        std::string target;
        std::size_t reply_packets;                 // of 60000 bytes each
        std::vector<std::string> present, absent;  // after "<tag> targetHash=<hash> "
    };
    const std::string obs = "[SpeedObsUoT]", big = "[UotFlowObs]";
    const Case cases[] = {
        {"variable, speed-test port",
         true,
         false,
         "192.0.2.8:8080",
         1,
         {obs + " @ established open_ms=", obs + " @ dir=out first_payload len=1",
          obs + " @ dir=out progress outbound_packets=1 outbound_bytes=1 inbound_packets=0 inbound_bytes=0",
          obs + " @ dir=in progress inbound_packets=1 inbound_bytes=60000", obs + " @ reason=recv_err"},
         {}},
        {"switch, speed-test port", false, true, "192.0.2.8:8080", 1, {obs + " @ established open_ms="}, {}},
        {"neither: only the end line names the speed test",
         false,
         false,
         "192.0.2.8:8080",
         1,
         {obs + " @ reason=recv_err"},
         {"established", "first_payload", "progress"}},
        {"variable, ordinary target",
         true,
         false,
         kTarget,
         1,
         {"[UDP-Ovra2-UoT] closed @ reason=recv_err"},
         {obs, big}},
        {"a large unobserved flow",
         false,
         false,
         kTarget,
         5,
         {big + " @ dir=in progress inbound_packets=5 inbound_bytes=300000",
          big + " @ reason=recv_err dur_ms="},
         {obs, "[UDP-Ovra2-UoT] closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable and the switch outlive a case, so each case sets both before its flow
        // starts, and the test resets both at the end.
        if (c.env)
            ::setenv("OVRA_SPEED_OBS", "", 1);
        else
            ::unsetenv("OVRA_SPEED_OBS");
        set_speed_observation_switch(c.on_switch);
        LogCapture::clear();
        auto [stream, feed] = ScriptedStream::make();
        Running run = start(rt, Lane::Ovra2, dial_to(stream), {}, {Bytes{1}}, target_of(c.target));
        // The request and the datagram must be written before any reply is fed, because the
        // outbound progress line is expected to show inbound_packets=0.
        ASSERT_TRUE(eventually([&] { return stream->writes().size() >= 2; }, 10s));
        // One reply brings 60000 inbound bytes. Five bring 300000, enough for a flow that is not
        // observed to be reported as a large one.
        for (std::size_t i = 0; i < c.reply_packets; ++i)
            feed.try_send(uot_packet(kAddrV4, Bytes(60000, 3)));
        feed.reset();
        auto result = rt.block_on(run.task.join());
        ASSERT_TRUE(result && *result);
        const std::string hash = target_hash(c.target);
        const auto expand = [&](const std::string& line) {
            const auto at = line.find('@');
            return at == std::string::npos ? line
                                           : line.substr(0, at) + "targetHash=" + hash + line.substr(at + 1);
        };
        for (const auto& line : c.present)
            EXPECT_EQ(LogCapture::lines_with(expand(line)).size(), 1u) << expand(line);
        for (const auto& part : c.absent) {
            // Goes through all captured lines of this target, so an unwanted part is found
            // wherever it stands. A line in `present` has to occur exactly once.
            for (const auto& line : LogCapture::lines_with("targetHash=" + hash))
                EXPECT_EQ(line.find(part), std::string::npos) << line;
        }
    }
    ::unsetenv("OVRA_SPEED_OBS");
    set_speed_observation_switch(false);
}

TEST_F(UotTest, RepliesReachTheWriterFromTheDestination) {
    for (Lane lane : {Lane::AnyTls, Lane::Ovra2}) {
        auto [stream, feed] = ScriptedStream::make(true);
        Running run = start(rt, lane, dial_to(stream), {}, {Bytes{1}});
        const auto drops_before = engine::tun::tun_counters().pump_drop.load();
        feed.try_send(uot_packet(kAddrName, {0xaa, 0xbb}));
        // With 28 header bytes this makes 65536, one more than the 16-bit total length of IPv4 can
        // state.
        feed.try_send(uot_packet(kAddrV4, Bytes(65508, 1)));  // too large for one IPv4 packet
        feed.try_send(uot_packet(kAddrV6, {}));
        std::vector<engine::tun::Packet> got;
        ASSERT_TRUE(eventually(
            [&] {
                // Runs again on each poll and adds to `got` until two packets are in. The
                // oversized reply lies between them in the stream, so by then its drop has been
                // counted.
                while (auto p = run.writer.try_recv())
                    got.push_back(std::move(*p));
                return got.size() >= 2;
            },
            10s));
        EXPECT_EQ(engine::tun::tun_counters().pump_drop.load(), drops_before + 1);
        EXPECT_EQ(engine::tun::tun_counters().last_pump_drop.get(),
                  lane == Lane::AnyTls ? "uot_payload_too_large" : "ovra2_uot_payload_too_large");
        // 192.0.2.8:53 -> 10.0.0.2:51000, whatever address the node's packet named.
        const Bytes head{192, 0, 2, 8, 10, 0, 0, 2, 0x00, 0x35, 0xc7, 0x38};
        // Offset 12 is where the IPv4 source address starts. The twelve bytes from there take in
        // both addresses and both ports, the last one 0xC738, which is 51000.
        for (const auto& p : got)
            EXPECT_TRUE(std::equal(head.begin(), head.end(), p.begin() + 12));
        // 20 + 8 header bytes and 2 of payload make 30. The empty reply is delivered too, as a
        // bare 28 bytes.
        EXPECT_EQ(got[0].size(), 30u);
        EXPECT_EQ(got[0][28], 0xaa);
        EXPECT_EQ(got[1].size(), 28u);
        feed.reset();
        auto error = rt.block_on(run.task.join());
        ASSERT_TRUE(error && *error);
        // Three packets arrived, one was dropped; bytes are counted on the ovra2 lane only.
        ASSERT_TRUE((*error)->payload);
        EXPECT_EQ((*error)->payload->stats.inbound_packets, 3u);
        // 2 + 65508 + 0 = 65510: the dropped payload is part of the count, as it is in the 3
        // packets.
        EXPECT_EQ((*error)->payload->stats.inbound_bytes, lane == Lane::Ovra2 ? 65510u : 0u);
        EXPECT_EQ((*error)->payload->stats.outbound_packets, 1u);
        EXPECT_FALSE(classify_uot_failure(std::move(*error)).failed)
            << "a flow with replies did not fail to start";
    }
}

}  // namespace
}  // namespace tessel::udp

namespace tessel::udp {
namespace {

// A receive task that ended without saying how (it was lost) ends the send side too.
TEST_F(UotTest, SendSideEndsWhenTheReceiveTaskIsLost) {
    const UotSendLane lanes[] = {{"[UDP-UoT]", "UoT recv task ended without result", false, false},
                                 {"[UDP-Ovra2-UoT]", "Ovra2 UoT recv task ended without result", true, true}};
    for (const UotSendLane& lane : lanes) {
        auto [stream, feed] = ScriptedStream::make();
        auto result = rt.block_on([lane, stream = stream]() -> asio::awaitable<UotSendEnd> {
            // `flow_tx` lives until the coroutine ends, so the input stays open and cannot be what
            // stops the loop.
            auto [flow_tx, flow_rx] = FlowChannel::make(kFlowChannelCapacity);
            auto completion = UotCompletion::make();
            // Assigning an empty sender destroys the real one. The receiving half then learns that
            // no value will come, which is how the loop notices the loss.
            completion.first = UotCompletion::Sender();  // dropped without a value
            UotWriteHalf write{stream};
            const Bytes addr = kAddrV4;
            UotFlowStats stats;
            UotRecvShared shared;
            // The loop gets pointers to these locals, so they have to outlive the run. All of them
            // sit in this coroutine's frame, which lasts until the result is returned.
            UotSendLoop loop({.lane = lane,
                              .flow = &flow_rx,
                              .write = &write,
                              .done = &completion.second,
                              .packet_addr = &addr,
                              .hash = "h",
                              .stats = &stats,
                              .shared = &shared,
                              .timings = {}});
            auto run = loop.run();
            co_return co_await std::move(run);
        });
        EXPECT_EQ(result.reason, UotEndReason::RecvTaskLost);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind(), ErrorKind::Other);
        // The text stands alone here, without the traffic counters that follow the set-up errors
        // of a whole flow.
        EXPECT_EQ(result.error->display(), lane.lost_text);
    }
}

}  // namespace
}  // namespace tessel::udp
