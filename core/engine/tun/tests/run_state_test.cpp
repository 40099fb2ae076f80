// The stop of the data path: the process-wide flag and session, and the pump loop around them.
#include <gtest/gtest.h>

#include <thread>

#include "engine/tun/pump.hpp"
#include "engine/tun/run_state.hpp"
#include "support/log_capture.hpp"
#include "tun_test_support.hpp"

namespace tessel::engine::tun {
namespace {

using namespace tun_test;
using testing_support::LogCapture;

// Runs the real pump loop on its own thread against a fake session. The senders are moved into the
// thread, so the channels close when the loop ends, and the receivers stay here for the test.
struct LoopRig {
    LoopRig() {
        auto [w, wr] = make_writer_channel(16);
        auto [u, ur] = make_udp_channel(16);
        writer_rx = std::move(wr);
        udp_rx = std::move(ur);
        context->nat = std::make_shared<NatTable>();
        context->port = 40000;
        // Started last, once the context is filled in, because the loop may read it at once. The
        // counters go by reference and have to outlive the thread, which the join in the
        // destructor ensures.
        thread = std::thread(tun_pump_loop, session, context, running, std::move(w), std::move(u),
                             std::ref(counters), nullptr);
    }
    ~LoopRig() {
        // The flag is cleared before the wake-up, so the loop finds it down when its wait is
        // interrupted and can treat that as a stop.
        running->clear();
        (void)session->set_shutdown();
        // A test may already have joined the thread itself.
        if (thread.joinable()) thread.join();
    }
    std::shared_ptr<FakeTunSession> session = std::make_shared<FakeTunSession>();
    std::shared_ptr<PumpContext> context = std::make_shared<PumpContext>();
    std::shared_ptr<RunFlag> running = std::make_shared<RunFlag>();
    TunCounters counters;
    WriterReceiver writer_rx;
    UdpReceiver udp_rx;
    std::thread thread;
};

TEST(TunRunState, StopWithNoEngineDoesNothing) {
    // The globals belong to the whole process, so leftovers of another test are removed first.
    clear_tun_globals();
    signal_tun_stop();
    EXPECT_FALSE(TUN_RUN_FLAG.load());
    EXPECT_FALSE(TUN_SESSION.load());
}

TEST(TunRunState, StopClearsTheFlagWakesThePumpAndItEndsQuietly) {
    LogCapture::clear();
    LoopRig rig;
    // signal_tun_stop() takes no arguments and reaches the loop through these two globals.
    TUN_RUN_FLAG.store(rig.running);
    TUN_SESSION.store(rig.session);

    // Getting this datagram back proves that the loop is running before the stop is signalled.
    rig.session->push(build(PacketSpec{.protocol = 17, .payload = {1}}));
    std::optional<Packet> forwarded;
    // The pump forwards the datagram, then waits on the session.
    while (!(forwarded = rig.udp_rx.try_recv()))
        std::this_thread::yield();

    signal_tun_stop();
    rig.thread.join();
    EXPECT_FALSE(rig.running->is_set());
    // Checked before the rig's destructor calls set_shutdown() again.
    EXPECT_EQ(rig.session->shutdowns(), 1);
    EXPECT_FALSE(rig.udp_rx.try_recv()) << "the UDP channel closed with the pump's sender";
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("Pump thread started (SystemTCP + UDP fwd)").size(), 1u);
        EXPECT_EQ(LogCapture::lines_with("Pump thread exiting").size(), 1u);
        EXPECT_TRUE(LogCapture::lines_with("TUN read:").empty()) << "an ordinary stop is no read error";
    }

    clear_tun_globals();
    EXPECT_FALSE(TUN_RUN_FLAG.load());
    EXPECT_FALSE(TUN_SESSION.load());
    // The thread has been joined and the globals are cleared, so the rig's own reference is the
    // last one.
    EXPECT_EQ(rig.running.use_count(), 1) << "the pump let go of its references";
}

TEST(TunRunState, AFailedReadWhileRunningIsLoggedAndEndsThePump) {
    LogCapture::clear();
    LoopRig rig;
    // The queue is empty, so the wait reports the error. The flag is still set, which is what
    // separates this from an ordinary stop.
    rig.session->fail_waits_with(IoError::other("ring broken"));
    rig.thread.join();
    EXPECT_TRUE(rig.running->is_set());
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("TUN read: ring broken").size(), 1u);
    }
}

TEST(RunFlag, WakeUpsRunOnClearAndNotAfterRemoval) {
    RunFlag flag;
    int woken = 0, removed = 0;
    flag.on_clear([&] { ++woken; });
    // The returned id is the handle for removal; a callback that was removed must not run.
    const auto id = flag.on_clear([&] { ++removed; });
    flag.remove(id);
    flag.clear();
    EXPECT_FALSE(flag.is_set());
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(removed, 0);
    flag.on_clear([&] { ++woken; });
    EXPECT_EQ(woken, 2) << "registered after the clear: called at once";
}

}  // namespace
}  // namespace tessel::engine::tun
