// The writer channel and the thread that writes its packets into the session.
#include <gtest/gtest.h>

#include <thread>

#include "engine/tun/tun_writer.hpp"
#include "tun_test_support.hpp"

namespace tessel::engine::tun {
namespace {

using namespace tun_test;

// The member initializers have built session, running and counters before the constructor body
// starts the thread, so the writer never sees an unset one. The thread holds a reference to
// counters, so it must be joined before the rig's members go.
struct WriterRig {
    WriterRig() {
        auto [s, r] = make_writer_channel(8);
        sender = std::move(s);
        thread = std::thread(tun_writer_loop, std::move(r), running, session, std::ref(counters));
    }
    ~WriterRig() {
        // The rig's sender is still alive here, so only the cleared flag ends a waiting writer;
        // without it the join would hang. A test that joined the thread itself leaves it not
        // joinable.
        running->clear();
        if (thread.joinable()) thread.join();
    }
    std::shared_ptr<FakeTunSession> session = std::make_shared<FakeTunSession>();
    std::shared_ptr<RunFlag> running = std::make_shared<RunFlag>();
    TunCounters counters;
    WriterSender sender;
    std::thread thread;
};

TEST(TunWriter, WritesWholePacketsUpTo65535BytesAndCountsWhatItDiscards) {
    WriterRig rig;
    // One byte over kMaxTunPacket: the channel accepts it, and the writer is what discards it.
    ASSERT_TRUE(rig.sender.send(Packet(65536, 1)).accepted);
    ASSERT_TRUE(rig.sender.send(Packet(65535, 2)).accepted);
    // Packets are handled in order, so once the second is written the drop of the first is already
    // counted.
    ASSERT_TRUE(rig.session->wait_sent(1));
    EXPECT_EQ(rig.session->sent()[0].size(), 65535u);
    EXPECT_EQ(rig.counters.pump_drop.load(), 1u);
    EXPECT_EQ(rig.counters.last_pump_drop.get(), "tun_write_oversized");

    rig.session->refuse_sends(1);
    // The refused 100-byte packet raises the drop count from 1 to 2, and the 40-byte one becomes
    // sent()[1].
    ASSERT_TRUE(rig.sender.send(Packet(100, 3)).accepted);
    ASSERT_TRUE(rig.sender.send(Packet(40, 4)).accepted);
    ASSERT_TRUE(rig.session->wait_sent(2)) << "a refused packet does not stop the writer";
    EXPECT_EQ(rig.session->sent()[1], Packet(40, 4));
    EXPECT_EQ(rig.counters.pump_drop.load(), 2u);
    EXPECT_EQ(rig.counters.last_pump_drop.get(), "tun_write_refused");

    // The running flag is still set, so the writer can leave its loop only through an empty
    // recv().
    rig.sender.reset();
    rig.thread.join();  // the last sender gone: the writer ends by itself
}

TEST(TunWriter, AStopWakesAWaitingWriterAndItLetsGoOfTheSession) {
    WriterRig rig;
    std::weak_ptr<FakeTunSession> watched = rig.session;
    // Leaves the writer with the reference that keeps the session alive, so expiry after the join
    // shows that it let go.
    rig.session.reset();
    std::this_thread::sleep_for(20ms);  // let it block in its wait for a packet
    rig.running->clear();
    rig.thread.join();
    EXPECT_TRUE(watched.expired()) << "the session is released";
    EXPECT_EQ(rig.sender.send(Packet(40, 1)).accepted, false) << "nobody receives any more";
}

TEST(TunWriter, PacketsQueuedAtTheStopAreCounted) {
    auto [sender, receiver] = make_writer_channel(8);
    auto running = std::make_shared<RunFlag>();
    auto session = std::make_shared<FakeTunSession>();
    TunCounters counters;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender.send(Packet(40, 1)).accepted);
    running->clear();  // stopped before the writer started
    // Runs on the test's own thread: with the flag already clear the loop body is skipped, and
    // close() hands back the 3 queued packets to count.
    tun_writer_loop(std::move(receiver), running, session, counters);
    EXPECT_TRUE(session->sent().empty());
    EXPECT_EQ(counters.pump_drop.load(), 3u);
    EXPECT_EQ(counters.last_pump_drop.get(), "tun_write_stopped");
}

TEST(WriterChannel, ABlockingSendReportsItsWaitAndATrySendNeverWaits) {
    auto [sender, receiver] = make_writer_channel(2);
    // Capacity is 2, so packets 1 and 2 go in without waiting and packet 3 finds the channel full.
    EXPECT_FALSE(sender.send(Packet{1}).waited);
    Packet p{2};
    EXPECT_EQ(sender.try_send(p), WriterSender::TrySend::Sent);
    Packet q{3};
    EXPECT_EQ(sender.try_send(q), WriterSender::TrySend::Full);
    EXPECT_EQ(q, Packet{3}) << "not taken";

    std::thread taker([&] {
        std::this_thread::sleep_for(20ms);
        (void)receiver.recv();
    });
    // Blocks until the taker removes packet 1 after about 20 ms, which frees the slot for packet
    // 4.
    const auto sent = sender.send(Packet{4});
    taker.join();
    EXPECT_TRUE(sent.accepted);
    ASSERT_TRUE(sent.waited);
    EXPECT_GT(*sent.waited, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(*receiver.recv(), Packet{2});
    EXPECT_EQ(*receiver.recv(), Packet{4}) << "order kept";

    // Buffers come back for the next packet.
    Packet used(1500, 9);
    // Comparing the storage address shows that the recycled buffer itself returns, emptied, and
    // not a fresh allocation.
    const auto* data = used.data();
    receiver.recycle(std::move(used));
    const Packet again = sender.take_buffer();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), data);

    // Packets 1, 2 and 4 have all been received, so nothing is left to report.
    EXPECT_EQ(receiver.close(), 0u);
    EXPECT_EQ(sender.try_send(q), WriterSender::TrySend::Closed);
    EXPECT_FALSE(sender.send(Packet{5}).accepted);
}

TEST(WriterChannel, ASenderBlockedOnAFullChannelIsReleasedWhenTheReceiverCloses) {
    auto [sender, receiver] = make_writer_channel(1);
    ASSERT_TRUE(sender.send(Packet{1}).accepted);
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        // Only packet 1 counts as queued; packet 2 never got in, and its sender learns that from
        // accepted being false.
        EXPECT_EQ(receiver.close(), 1u);
    });
    EXPECT_FALSE(sender.send(Packet{2}).accepted);
    closer.join();
}

}  // namespace
}  // namespace tessel::engine::tun
