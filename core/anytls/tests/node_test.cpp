// The client against the test node inside a namespace: streams multiplexed on one session with
// their bytes checked both ways, the ends of streams and sessions, warm slots, the idle
// watchdog, silent sessions, reconnects, and TLS verification.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "anytls/gauges.hpp"
#include "anytls/uot.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "runtime/race.hpp"
#include "world.hpp"

namespace tessel::anytls::testing {
namespace {

// Base of the tests that need the test world: each builds its own Node and pool and runs
// coroutines to their end through world_->run.
class NodeTest : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, so the bodies use world_ without a null check.
    // Clearing the captured log lets a test look for its own lines and count them.
    void SetUp() override {
        world_ = World::get();
        if (!world_) GTEST_SKIP() << "network namespaces are not available";
        LogCapture::clear();
    }
    // Borrowed from World::get() and not deleted here; null when the test was skipped.
    World* world_ = nullptr;
};

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    crypto::random_fill(b);
    return b;
}

// Takes the data by value because write_all gets just a view: the bytes must live in this
// coroutine's frame until the write ends. The stream is a reference, so the caller keeps it alive
// that long. A failed write is returned as it is and no half-close is tried.
asio::awaitable<Status> send_and_shutdown(AnyTLSStream& s, Bytes data) {
    auto w = s.write_all(data);
    auto written = co_await std::move(w);
    if (!written) co_return written;
    co_return co_await s.shutdown();
}

// Sends `data` through the echo service on the stream, half-closes, reads the echo to its end.
asio::awaitable<Bytes> echo_through(AnyTLSStream& s, Bytes data) {
    // Neither awaitable starts before it is awaited, so both sides run together under all().
    // Sending everything first would leave the echo unread, and a stream that is not read is
    // closed after the delivery limit.
    auto sending = send_and_shutdown(s, std::move(data));
    auto reading = read_to_end(s);
    auto both = co_await tessel::runtime::all(std::move(sending), std::move(reading));
    // A failed send marks the test as failed, yet the bytes read so far are still returned so that
    // the caller can report how many came back.
    EXPECT_TRUE(std::get<0>(both)) << std::get<0>(both).error().text;
    co_return std::move(std::get<1>(both));
}

// Outcome of one echo run. Holding the session keeps it alive, so a later session cannot take over
// its address and comparing the pointers stays meaningful.
struct StreamRun {
    std::shared_ptr<AnyTLSSession> session;
    std::uint32_t id = 0;
    bool ok = false;
};

// Opens a stream through the pool, echoes random bytes over it and releases it on return; the
// session pointer and the id are what outlive the stream. A failed dial is reported here and
// leaves ok false.
asio::awaitable<StreamRun> one_stream(std::shared_ptr<AnyTLSPool> pool, std::string target,
                                      std::size_t bytes) {
    StreamRun run;
    auto dial = dial_conn(pool, target_of(target));
    auto s = co_await std::move(dial);
    if (!s) {
        ADD_FAILURE() << s.error().text;
        co_return run;
    }
    run.session = s->session();
    run.id = s->id();
    Bytes data = random_bytes(bytes);
    // The digest has to be taken before the data is moved into echo_through; afterwards the length
    // and this digest are what the echo is checked against.
    const auto sent = crypto::sha256(data);
    auto echo = echo_through(*s, std::move(data));
    Bytes back = co_await std::move(echo);
    run.ok = back.size() == bytes && crypto::sha256(back) == sent;
    EXPECT_TRUE(run.ok) << "stream " << run.id << " echoed " << back.size() << " of " << bytes;
    co_return run;
}

// Takes one stream to its end first so that the pool holds a live session, then starts 24 more at
// the same time and checks that they land on that session.
asio::awaitable<void> many_streams(std::shared_ptr<AnyTLSPool> pool, std::string target) {
    // The first dial opens the session; the rest reuse it at the same time.
    auto first = one_stream(pool, target, 100'000);
    StreamRun opener = co_await std::move(first);
    CO_ASSERT(opener.ok);
    EXPECT_EQ(opener.id, 1u);

    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::Task<StreamRun>> tasks;
    // Lengths run from 50,000 to 50,000 + 37,000 * 23 = 901,000 bytes, so the streams differ in
    // size and bytes crossing from one to another would show in the length or the digest.
    for (int i = 0; i < 24; ++i)
        tasks.push_back(
            runtime::spawn_task(ex, one_stream(pool, target, 50'000 + 37'000 * static_cast<std::size_t>(i))));
    std::set<std::uint32_t> ids = {opener.id};
    // The tasks already run side by side; joining them in order just collects the results. The
    // join result is checked before the run inside it is read.
    for (auto& t : tasks) {
        auto joined = t.join();
        auto r = co_await std::move(joined);
        CO_ASSERT(r && r->ok);
        EXPECT_EQ(r->session, opener.session) << "a stream went to another session";
        ids.insert(r->id);
    }
    // The opener and 24 more give 25 distinct ids with 25 as the largest: the ids count up from 1
    // with no repeat.
    EXPECT_EQ(ids.size(), 25u);
    EXPECT_EQ(*ids.rbegin(), 25u);
}

TEST_F(NodeTest, ManyStreamsOnOneSessionCarryEveryByteBothWays) {
    Node node(*world_, {});
    auto pool = make_pool(node.config());
    world_->run(many_streams(pool, world_->echo_target));
    // One login for 25 streams shows that no second session was opened, not even one that was
    // dropped again.
    EXPECT_EQ(node.lines("AUTH ok").size(), 1u);
    // Finished streams leave the session's map whether or not the node answers their FIN.
    ASSERT_TRUE(pool->slot(0));
    EXPECT_EQ(pool->slot(0)->state()->streams.size(), 0u);
    // The gauges are globals shared by the tests of this process, so these exact values also need
    // earlier tests to have left nothing open.
    EXPECT_EQ(ANYTLS_STREAMS.load(), 0);
    EXPECT_EQ(ANYTLS_SESSIONS.load(), 1);
    anytls_cancel(*pool);
    // Cancelling does not wait for the session to wind down, so the gauges are polled until they
    // reach zero.
    EXPECT_TRUE(eventually([] { return ANYTLS_SESSIONS.load() == 0 && ANYTLS_STREAMS.load() == 0; }))
        << "sessions=" << ANYTLS_SESSIONS.load() << " streams=" << ANYTLS_STREAMS.load();
}

// Follows one stream through half-close, refused write and end of echo, then releases a second one
// early while the session stays open.
asio::awaitable<void> stream_ends(std::shared_ptr<AnyTLSPool> pool, std::string echo_target,
                                  std::string sink_target) {
    auto dial = dial_conn(pool, target_of(echo_target));
    auto s = co_await std::move(dial);
    CO_ASSERT(s);
    const Bytes hello = {'h', 'i'};
    auto w = s->write_all(hello);
    CO_ASSERT(co_await std::move(w));
    auto first = s->shutdown();
    CO_ASSERT(co_await std::move(first));
    // A second shutdown sends nothing and succeeds.
    auto again = s->shutdown();
    CO_ASSERT(co_await std::move(again));
    // The refusal comes from the stream's own closed write side; the session is still up, which
    // the echo read next and the second dial confirm.
    auto after_shutdown = s->write_some(hello);
    auto refused = co_await std::move(after_shutdown);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().text, "stream closed");
    auto echo = read_to_end(*s);
    EXPECT_EQ(co_await std::move(echo), hello);

    // A stream released before the node ended it leaves the session's map at once.
    auto dial_sink = dial_conn(pool, target_of(sink_target));
    auto t = co_await std::move(dial_sink);
    CO_ASSERT(t);
    const auto session = t->session();
    // The first stream is still in scope here, yet the map holds just the new one: a stream that
    // has ended both ways is gone from it before its object is destroyed.
    EXPECT_EQ(session->state()->streams.size(), 1u);
    { AnyTLSStream released = std::move(*t); }
    // The stream was moved into an object that died with its block, which is what released it; t
    // keeps a moved-from shell. The separate session pointer keeps the state readable.
    EXPECT_EQ(session->state()->streams.size(), 0u);
}

TEST_F(NodeTest, StreamShutdownAndEnd) {
    Node node(*world_, {});
    auto pool = make_pool(node.config());
    world_->run(stream_ends(pool, world_->echo_target, world_->sink_target));
}

// Puts two streams on one session, lets the node cut it, and checks what each side of a stream
// reports before dialling again.
asio::awaitable<void> session_cut(std::shared_ptr<AnyTLSPool> pool, std::string sink_target,
                                  std::string echo_target) {
    auto dial_a = dial_conn(pool, target_of(sink_target));
    auto a = co_await std::move(dial_a);
    CO_ASSERT(a);
    auto dial_b = dial_conn(pool, target_of(sink_target));
    auto b = co_await std::move(dial_b);
    CO_ASSERT(b);
    // Both streams must share the session, or the cut seen through the first would say nothing
    // about the second.
    EXPECT_EQ(a->session(), b->session());
    // The node cuts the session: a read ends, and later writes learn why.
    auto ended = read_to_end(*a);
    auto rest = co_await std::move(ended);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(a->session()->is_closed());
    const Bytes data = {1, 2, 3};
    // This stream has read its end, so its own closed write side answers before the session is
    // looked at.
    auto wa = a->write_some(data);
    auto ra = co_await std::move(wa);
    CO_ASSERT(!ra);
    EXPECT_EQ(ra.error().text, "stream closed");
    EXPECT_EQ(ra.error().kind, ErrorKind::BrokenPipe);
    // The second stream never read its end; its write and its shutdown therefore report the closed
    // session instead.
    auto wb = b->write_some(data);
    auto rb = co_await std::move(wb);
    CO_ASSERT(!rb);
    EXPECT_EQ(rb.error().text, "session closed");
    auto sb = b->shutdown();
    auto shut = co_await std::move(sb);
    CO_ASSERT(!shut);
    EXPECT_EQ(shut.error().text, "session closed");

    // The next dial finds the slot's session closed and opens a new one.
    auto again = one_stream(pool, echo_target, 20'000);
    StreamRun fresh = co_await std::move(again);
    EXPECT_TRUE(fresh.ok);
    // The old stream still holds its session, so the two pointers cannot be equal by reuse of
    // memory. Stream ids start again at 1 on the new session.
    EXPECT_NE(fresh.session, a->session());
    EXPECT_EQ(fresh.id, 1u);
}

TEST_F(NodeTest, SessionCutByTheNodeEndsItsStreamsAndTheNextDialReconnects) {
    Node node(*world_, {"--close-session-after-ms", "400"});
    auto pool = make_pool(node.config());
    world_->run(session_cut(pool, world_->sink_target, world_->echo_target));
    // One login belongs to the session that was cut and one to the reconnect.
    EXPECT_EQ(node.lines("AUTH ok").size(), 2u);
    EXPECT_FALSE(LogCapture::lines_with("dial_conn new session stored slot=0").empty());
}

asio::awaitable<void> warm_reuse(std::shared_ptr<AnyTLSPool> pool, std::string echo_target) {
    auto run = one_stream(pool, echo_target, 64'000);
    StreamRun r = co_await std::move(run);
    EXPECT_TRUE(r.ok);
    // Id 1 shows that filling the slot had opened no stream on the session, and the next check
    // that the dial took the one in slot 0.
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.session, pool->slot(0));
}

TEST_F(NodeTest, WarmSlotsAreFilledAndReused) {
    Node node(*world_, {});
    auto c = node.config();
    // Two slots, numbered 0 and 1, are to be filled in the background without a dial asking for
    // them.
    c.pool_size = 2;
    auto pool = make_pool(c);
    start_warm_slots(pool, world_->rt->executor());
    ASSERT_TRUE(eventually([&] { return pool->slot(0) && pool->slot(1); }));
    // Waited for separately, as the log line need not be there at the moment the slots are seen
    // filled.
    EXPECT_TRUE(eventually([] { return !LogCapture::lines_with("warm_slot stored").empty(); }));
    const auto warm = pool->slot(0);
    // The keeper counts both slots live: no third session appears.
    std::this_thread::sleep_for(3500ms);
    // The same pointer means the warm session was neither replaced nor closed and reopened during
    // the wait.
    EXPECT_EQ(pool->slot(0), warm);
    EXPECT_EQ(node.lines("AUTH ok").size(), 2u);
    world_->run(warm_reuse(pool, world_->echo_target));
    EXPECT_FALSE(LogCapture::lines_with("AnyTLSPool reuse begin event=reuse_begin slot=0").empty());
    anytls_cancel(*pool);
    // Cancelling empties the slot before it returns, so this needs no polling; a dial made
    // afterwards is refused rather than opening a session.
    EXPECT_EQ(pool->slot(0), nullptr);
    auto after = world_->run(try_dial(pool, world_->echo_target, false));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "dialer cancelled");
}

// Writes 4096 bytes about every 50 ms, far more often than the 500 ms idle limit its caller sets,
// until the given time has passed.
asio::awaitable<void> keep_uploading(AnyTLSStream& s, std::chrono::milliseconds how_long) {
    const Bytes chunk(4096, 7);
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
        auto w = s.write_all(chunk);
        CO_ASSERT(co_await std::move(w));
        co_await runtime::sleep_for(50ms);
    }
}

asio::awaitable<void> upload_keeps_session(std::shared_ptr<AnyTLSPool> pool, std::string sink_target) {
    auto dial = dial_conn(pool, target_of(sink_target));
    auto s = co_await std::move(dial);
    CO_ASSERT(s);
    // The sink never answers: only the client's own writes show that the session works.
    auto upload = keep_uploading(*s, 1500ms);
    co_await std::move(upload);
    // The upload lasted 1500 ms, three idle limits, so a watchdog that counted received data alone
    // would have closed the session by now.
    EXPECT_FALSE(s->session()->is_closed());
    // Closing may take the 500 ms limit plus a 100 ms check period; 1000 ms leaves room above
    // that.
    co_await runtime::sleep_for(1000ms);
    EXPECT_TRUE(s->session()->is_closed());
}

TEST_F(NodeTest, IdleWatchdogCountsUploadsAndClosesSilentSessions) {
    Node node(*world_, {});
    auto pool = make_pool(node.config());
    pool->timings.idle_check_period = 100ms;
    pool->timings.idle_limit = 500ms;
    // The sink never answers, so the limit for silent sessions is set far beyond the test's
    // length; otherwise it could act before the idle watchdog does.
    pool->timings.silent_open_limit = 60s;
    world_->run(upload_keeps_session(pool, world_->sink_target));
    // The idle time is logged in whole seconds, so a limit of 500 ms shows as 0.
    EXPECT_FALSE(LogCapture::lines_with("session idle timeout; closing idle_secs=0").empty());
}

// No stream is opened, which leaves the node's heart requests as the traffic after the login. They
// come every 100 ms, well inside the 500 ms idle limit.
TEST_F(NodeTest, HeartRequestsKeepAnIdleSessionOpen) {
    Node node(*world_, {"--heartbeat-ms", "100"});
    auto pool = make_pool(node.config());
    pool->timings.idle_check_period = 100ms;
    pool->timings.idle_limit = 500ms;
    ASSERT_TRUE(world_->run(anytls_dial_warm(pool, 0)));
    auto session = pool->slot(0);
    ASSERT_TRUE(session);
    // Three idle limits long: without the heart requests counting as activity the session would be
    // closed by the end.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(session->is_closed());
}

// Carries one good stream, opens a second that gets no answer, and checks that the pool then dials
// a new session instead of using the silent one.
asio::awaitable<void> silent_session(std::shared_ptr<AnyTLSPool> pool, std::string echo_target) {
    auto first = one_stream(pool, echo_target, 10'000);
    StreamRun a = co_await std::move(first);
    CO_ASSERT(a.ok);
    co_await runtime::sleep_for(100ms);
    // The node stops answering once the session carried one stream.
    auto dial = dial_conn(pool, target_of(echo_target));
    // This dial succeeds although the node is silent, because opening a stream queues its SYN and
    // does not wait for the node.
    auto stuck = co_await std::move(dial);
    CO_ASSERT(stuck);
    EXPECT_EQ(stuck->session(), a.session);
    // Longer than the 300 ms limit the test sets, so the silence has been noticed before the next
    // dial picks a session.
    co_await runtime::sleep_for(500ms);
    auto next = one_stream(pool, echo_target, 10'000);
    StreamRun b = co_await std::move(next);
    EXPECT_TRUE(b.ok);
    EXPECT_NE(b.session, a.session);
    // The new session has taken over the slot, although the unanswered stream still holds the old
    // one.
    EXPECT_EQ(pool->slot(0), b.session);
}

TEST_F(NodeTest, SilentSessionIsRetiredFromReuse) {
    Node node(*world_, {"--stall-after-streams", "1"});
    auto pool = make_pool(node.config());
    pool->timings.silent_open_limit = 300ms;
    world_->run(silent_session(pool, world_->echo_target));
    EXPECT_FALSE(LogCapture::lines_with("session silent after stream open; retiring").empty());
}

// The dial itself succeeds with a refused password, since the stream is opened without waiting for
// the node; the refusal shows as an end of stream with no data.
asio::awaitable<void> rejected(std::shared_ptr<AnyTLSPool> pool, std::string echo_target) {
    auto dial = anytls_fresh_session(pool, target_of(echo_target));
    auto s = co_await std::move(dial);
    CO_ASSERT(s);
    auto ended = read_to_end(*s);
    EXPECT_TRUE((co_await std::move(ended)).empty());
}

TEST_F(NodeTest, RejectedPasswordEndsTheSession) {
    Node node(*world_, {"--bad-password-mode"});
    auto pool = make_pool(node.config());
    world_->run(rejected(pool, world_->echo_target));
    EXPECT_TRUE(eventually([&] { return node.lines("AUTH rejected").size() == 1; }));
    // Pins down that the client logs success for this session even though the node turns it away.
    EXPECT_FALSE(LogCapture::lines_with("AnyTLSPool fresh session ok event=fresh_ok stream_id=1").empty());
}

asio::awaitable<void> empty_frames_and_heart(std::shared_ptr<AnyTLSPool> pool, std::string echo_target) {
    // A data frame holds at most 65,535 bytes, so 300,000 bytes need at least five of them, while
    // the two small sizes fit in one.
    for (std::size_t size : {1u, 1000u, 300'000u}) {
        auto run = one_stream(pool, echo_target, size);
        StreamRun r = co_await std::move(run);
        EXPECT_TRUE(r.ok) << size;
    }
}

// A read of 0 bytes means the end of the stream, so an empty frame handed to the reader would cut
// the echo short. Frequent heart requests are mixed in to show that answering them does not
// disturb the data.
TEST_F(NodeTest, EmptyDataFramesAreSkippedAndHeartRequestsAnswered) {
    Node node(*world_, {"--empty-data-frames", "--heartbeat-ms", "50"});
    auto pool = make_pool(node.config());
    world_->run(empty_frames_and_heart(pool, world_->echo_target));
    EXPECT_TRUE(eventually([&] { return !node.lines("HEART reply id=0").empty(); }));
}

// Lets echoes pile up unread until the stream is closed for it, then reads what had been delivered
// and uses the session once more.
asio::awaitable<void> slow_reader(std::shared_ptr<AnyTLSPool> pool, std::string echo_target) {
    auto dial = dial_conn(pool, target_of(echo_target));
    auto s = co_await std::move(dial);
    CO_ASSERT(s);
    // Many small echoes, each its own data frame, while nobody reads the stream.
    const Bytes piece(100, 'x');
    for (int i = 0; i < 120; ++i) {
        auto w = s->write_all(piece);
        CO_ASSERT(co_await std::move(w));
        co_await runtime::sleep_for(5ms);
    }
    // Gives the 200 ms delivery limit time to run out after the last piece, before any reading
    // starts and frees room.
    co_await runtime::sleep_for(500ms);
    auto got = read_to_end(*s);
    const Bytes back = co_await std::move(got);
    // Between 64 * 100 / 2 = 3200 and 12,000 bytes: what was queued before the close is still
    // readable, but the later echoes are lost.
    EXPECT_LT(back.size(), 120 * piece.size());
    EXPECT_GE(back.size(), 64 * piece.size() / 2);
    // The session itself goes on.
    auto again = one_stream(pool, echo_target, 5000);
    StreamRun r = co_await std::move(again);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.session, s->session());
}

TEST_F(NodeTest, StreamThatIsNotReadIsClosedAloneAfterTheDeliveryLimit) {
    Node node(*world_, {});
    auto pool = make_pool(node.config());
    pool->timings.delivery_limit = 200ms;
    world_->run(slow_reader(pool, world_->echo_target));
    // Exactly one such line: the limit fired once, for stream 1, and not for the stream that was
    // read normally afterwards.
    EXPECT_EQ(
        LogCapture::lines_with("stream delivery timed out; closing slow stream stream_id=1 timeout_ms=200")
            .size(),
        1u);
}

// Sends two datagrams over one stream and takes the replies apart by hand, checking sender
// address, length and content.
asio::awaitable<void> datagrams(std::shared_ptr<AnyTLSPool> pool, std::string udp_target) {
    auto dial = anytls_fresh_session(pool, uot_stream_target());
    auto s = co_await std::move(dial);
    CO_ASSERT(s);
    auto target = uot_target_from(target_of(udp_target));
    CO_ASSERT(target);
    // The request goes first and once; encode_uot_packet then appends each datagram behind it, so
    // a single write carries the lot.
    Bytes out = target->request;
    const Bytes one = {'p', 'i', 'n', 'g'};
    const Bytes two(3000, 0x5A);
    CO_ASSERT(encode_uot_packet(target->packet_addr, one, out));
    CO_ASSERT(encode_uot_packet(target->packet_addr, two, out));
    auto w = s->write_all(out);
    CO_ASSERT(co_await std::move(w));
    // Each reply: the sender's address in packet form, the length, the datagram.
    const std::size_t want = 2 * target->packet_addr.size() + 4 + one.size() + two.size();
    Bytes in;
    std::vector<std::uint8_t> buf(4096);
    // Reads by count because no half-close was sent and the stream need not end. One read may hold
    // part of a packet or more than one, so the parsing waits until everything is in.
    while (in.size() < want) {
        const std::size_t n = co_await s->read_some(buf);
        CO_ASSERT(n > 0);
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<Bytes> payloads;
    std::size_t at = 0;
    while (at < in.size()) {
        CO_ASSERT(std::equal(target->packet_addr.begin(), target->packet_addr.end(),
                             in.begin() + static_cast<std::ptrdiff_t>(at)));
        at += target->packet_addr.size();
        // The length is two bytes, high byte first: 0x0B 0xB8 gives 3000.
        const std::size_t len = (std::size_t{in[at]} << 8) | in[at + 1];
        at += 2;
        payloads.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at),
                              in.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    CO_ASSERT(payloads.size() == 2);
    EXPECT_EQ(payloads[0], one);
    EXPECT_EQ(payloads[1], two);
}

TEST_F(NodeTest, DatagramsOverAStream) {
    Node node(*world_, {});
    auto pool = make_pool(node.config());
    world_->run(datagrams(pool, world_->udp_target));
}

// The node's UDP switches: echo in place of the target, every second packet lost, the stream
// ended after the third; the node's line counts what it saw.
asio::awaitable<void> echo_with_faults(std::shared_ptr<AnyTLSPool> pool) {
    auto dial = anytls_fresh_session(pool, uot_stream_target());
    auto s = co_await std::move(dial);
    CO_ASSERT(s);
    // The address lies in a range reserved for documentation, so the replies must come from the
    // node's own echo and not from a real target.
    auto target = uot_target_from(target_of("192.0.2.9:5353"));
    CO_ASSERT(target);
    Bytes out = target->request;
    for (std::string_view p : {"a", "bb", "ccc", "dddd"})
        CO_ASSERT(encode_uot_packet(target->packet_addr, Bytes(p.begin(), p.end()), out));
    auto w = s->write_all(out);
    CO_ASSERT(co_await std::move(w));
    // No half-close is sent; this read ends because the node ends the stream after the third
    // packet.
    auto read = read_to_end(*s);
    const Bytes in = co_await std::move(read);
    std::vector<std::string> payloads;
    std::size_t at = 0;
    // Goes on while a whole address and length are left; the check after the loop then shows that
    // no cut packet remained at the end.
    while (at + target->packet_addr.size() + 2 <= in.size()) {
        CO_ASSERT(std::equal(target->packet_addr.begin(), target->packet_addr.end(),
                             in.begin() + static_cast<std::ptrdiff_t>(at)));
        at += target->packet_addr.size();
        const std::size_t len = (std::size_t{in[at]} << 8) | in[at + 1];
        at += 2;
        CO_ASSERT(at + len <= in.size());
        payloads.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at),
                              in.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    EXPECT_EQ(at, in.size());
    // The second packet, "bb", is dropped, and the stream ends after the third, so "dddd" gets no
    // reply.
    EXPECT_EQ(payloads, (std::vector<std::string>{"a", "ccc"}));
}

TEST_F(NodeTest, NodeUdpEchoDropsAndEndsTheStreamAfterN) {
    Node node(*world_, {"--udp-echo", "--udp-drop-every", "2", "--uot-close-after", "3"});
    auto pool = make_pool(node.config());
    world_->run(echo_with_faults(pool));
    std::vector<std::string> lines;
    // Polls for up to 500 * 10 ms = 5 s and keeps the lines it found, as the checks below need
    // their text.
    for (int i = 0; i < 500 && lines.empty(); ++i) {
        lines = node.lines("UDP id=");
        if (lines.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(lines.size(), 1u);
    // Up: 1 + 2 + 3 = 6 bytes in three packets. Down: 1 + 3 = 4 bytes in two, with one dropped.
    EXPECT_NE(lines[0].find(" up_packets=3 up_bytes=6 down_packets=2 down_bytes=4 dropped=1"), std::string::npos)
        << lines[0];
}

TEST_F(NodeTest, BadTargetIsRefusedBeforeConnecting) {
    // Nothing listens on port 1: a connect attempt would fail differently.
    AnyTLSConfig c;
    c.server = "127.0.0.1";
    c.server_port = 1;
    auto pool = make_pool(c);
    // The length of a name is sent as one byte, so 0 and 256 lie just outside the usable 1 to 255.
    // named() is used to hand over the names directly, without parsing a text.
    for (const net::Target& target : {net::Target::named("", 443), net::Target::named(std::string(256, 'a'), 443)}) {
        auto pooled = world_->run(try_dial(pool, target, false));
        ASSERT_FALSE(pooled);
        auto fresh = world_->run(try_dial(pool, target, true));
        ASSERT_FALSE(fresh);
        // The pooled and the fresh dial must refuse a bad target with the same text.
        EXPECT_EQ(pooled.error().text, fresh.error().text);
        EXPECT_EQ(pooled.error().kind, ErrorKind::InvalidInput);
    }
    EXPECT_TRUE(LogCapture::lines_with("anytls_landing_connect_failed").empty());
    // A valid target on the same pool does reach the connect and fails there, which shows that the
    // refusals above came earlier.
    auto refused = world_->run(try_dial(pool, "127.0.0.1:80", false));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("anytls_landing_connect_failed addr=127.0.0.1:1: "))
        << refused.error().text;
}

TEST_F(NodeTest, ServerNameAndCertificateChecks) {
    Node node(*world_, {});
    // An IPv4 literal without sni: no server name is sent, the certificate's address is checked.
    auto by_ip = make_pool(node.config());
    ASSERT_TRUE(world_->run(try_dial(by_ip, world_->echo_target, true)));
    // A name with an address to connect to: the name is sent and checked.
    auto c = node.config("node.test");
    c.server_ip = "127.0.0.1";
    auto by_name = make_pool(c);
    ASSERT_TRUE(world_->run(try_dial(by_name, world_->echo_target, true)));
    // The node's lines are polled for, since a finished dial does not mean they can be read yet.
    EXPECT_TRUE(eventually([&] { return node.lines("SESSION ").size() == 2; }));
    const auto sessions = node.lines("SESSION ");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0], "SESSION sni=- alpn=h2,http/1.1 resumed=no");
    EXPECT_EQ(sessions[1], "SESSION sni=node.test alpn=h2,http/1.1 resumed=no");

    // The certificate names neither this address nor this name.
    auto wrong_ip = node.config("127.0.0.2");
    wrong_ip.server_ip = "127.0.0.1";
    auto wrong_name = node.config("other.test");
    wrong_name.server_ip = "127.0.0.1";
    // Both configs connect to the right address, so the connection comes up and it is the
    // certificate check that has to fail.
    for (auto& cfg : {wrong_ip, wrong_name}) {
        auto pool = make_pool(cfg);
        auto r = world_->run(try_dial(pool, world_->echo_target, true));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with("anytls_landing_tls_failed addr=")) << r.error().text;
    }
    // Without the test CA among the anchors the chain does not verify; skipping verification works.
    const std::string extra = ::getenv(kExtraCaVariable);
    ::unsetenv(kExtraCaVariable);
    // Both pools are made while the variable is unset and dialled after it is back, so this relies
    // on the anchors being read when a pool is made. Creating them after the restore would give
    // them the test CA.
    auto untrusted = make_pool(node.config());
    auto cfg = node.config();
    cfg.insecure = true;
    auto insecure = make_pool(cfg);
    ::setenv(kExtraCaVariable, extra.c_str(), 1);
    auto r = world_->run(try_dial(untrusted, world_->echo_target, true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("anytls_landing_tls_failed addr=127.0.0.1:")) << r.error().text;
    EXPECT_TRUE(world_->run(try_dial(insecure, world_->echo_target, true)));

    // A server name that cannot be sent is reported as invalid input, not as a failed handshake.
    auto bad_sni = node.config("bad name!");
    bad_sni.server_ip = "127.0.0.1";
    auto bad = world_->run(try_dial(make_pool(bad_sni), world_->echo_target, true));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text.starts_with("bad sni: ")) << bad.error().text;
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
}

// Runs a short echo on a session of its own and tells whether the full length came back; the
// content is not compared here.
asio::awaitable<bool> fresh_echo(std::shared_ptr<AnyTLSPool> pool, std::string target) {
    auto dial = anytls_fresh_session(pool, target_of(target));
    auto s = co_await std::move(dial);
    if (!s) {
        ADD_FAILURE() << s.error().text;
        co_return false;
    }
    // The node's tickets come before its first data, so an echo read means they were taken.
    auto echo = echo_through(*s, random_bytes(1000));
    co_return (co_await std::move(echo)).size() == 1000;
}

TEST_F(NodeTest, FreshSessionsResumeTheTlsSessionOfAnEarlierOne) {
    Node node(*world_, {});
    auto c = node.config("node.test");
    c.server_ip = "127.0.0.1";
    auto pool = make_pool(c);
    // One after the other on purpose: each run has to finish, tickets included, before the next
    // handshake can resume from it.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(world_->run(fresh_echo(pool, world_->echo_target)));
    // Another pool has sessions of its own: its first handshake is a full one.
    ASSERT_TRUE(world_->run(fresh_echo(make_pool(c), world_->echo_target)));
    EXPECT_TRUE(eventually([&] { return node.lines("SESSION ").size() == 4; }));
    const std::vector<std::string> want = {"SESSION sni=node.test alpn=h2,http/1.1 resumed=no",
                                           "SESSION sni=node.test alpn=h2,http/1.1 resumed=yes",
                                           "SESSION sni=node.test alpn=h2,http/1.1 resumed=yes",
                                           "SESSION sni=node.test alpn=h2,http/1.1 resumed=no"};
    // The full list is compared, so order counts: the first handshake is full, two resume, and the
    // other pool's is full again.
    EXPECT_EQ(node.lines("SESSION "), want);
}

TEST_F(NodeTest, HandshakeThatNeverCompletesTimesOut) {
    Node node(*world_, {"--stall"});
    auto pool = make_pool(node.config());
    const auto start = std::chrono::steady_clock::now();
    auto r = world_->run(try_dial(pool, world_->echo_target, true));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, fmt::format("anytls_landing_tls_timeout addr=127.0.0.1:{}", node.port));
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    // The lower bound leaves 100 ms of slack under the 8 s limit; the upper one lies between a
    // single limit and two in a row, 16 s.
    EXPECT_GE(took, 7900ms);
    EXPECT_LT(took, 12s);  // the 8 s limit, not a second one after it
    EXPECT_FALSE(LogCapture::lines_with("AnyTLSPool fresh session failed event=fresh_err").empty());
}

}  // namespace
}  // namespace tessel::anytls::testing
