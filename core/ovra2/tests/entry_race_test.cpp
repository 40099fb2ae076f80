// open_ready_stream over several scripted nodes on loopback: single mode, cold races, the cached
// winner with and without its backup race, cool-downs and the time limit.

#include "ovra2/entry_race.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "scripted_node.hpp"
#include "support.hpp"

namespace tessel::ovra2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ovra2_test::LogCapture;
using ovra2_test::node_script;
using ovra2_test::NodeScript;
using ovra2_test::ScriptedNode;

// An address where nothing listens: connects to it are refused.
std::string refusing_address() {
    // The node takes a loopback port and is destroyed on return, after its address has been copied
    // into the result. What remains is a well-formed address with no listener.
    ScriptedNode gone(node_script());
    return gone.address();
}

// Waits up to a second for something another thread does.
template <class Pred>
bool within_a_second(Pred pred) {
    for (int i = 0; i < 100 && !pred(); ++i)
        std::this_thread::sleep_for(10ms);
    // Asks once more, so a change during the last 10 ms sleep still counts.
    return pred();
}

// Whether a ready stream came; the stream itself is dropped.
asio::awaitable<Status> open_with(Ovra2ClientConfig config, Clock::duration limit, bool probe,
                                  EntryRaceState* state) {
    // The config arrives by value because the coroutine body runs after the call that created it.
    // The state is only borrowed and has to outlive the run, which holds as open() blocks until
    // the result is there.
    auto shared = std::make_shared<const Ovra2ClientConfig>(std::move(config));
    auto r = co_await open_ready_stream(shared, limit, probe, *state);
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
}

// Each test has its own race state and runtime, but captured log lines are shared by the whole
// process. They are cleared before every test, or the exact line counts would include those of
// earlier ones.
class EntryRace : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::clear(); }

    // Blocks the test thread until the open succeeds, fails or hits the limit. With the default 10
    // s, a node scripted to answer after 20 s or 30 s can never be the one that succeeds.
    Status open(const std::string& server, std::vector<std::string> entries, bool probe = false,
                Clock::duration limit = 10s, CarrierKind kind = CarrierKind::Native) {
        auto config = ovra2_test::test_config(server, kind, std::move(entries));
        return rt_.block_on(open_with(std::move(config), limit, probe, state_.get()));
    }
    // The 7 has to equal the node id in test_config, which the expected log lines show as node=7;
    // otherwise a seeded winner would sit under a key that open() never looks up.
    std::string key_of(std::vector<std::string> candidates) { return entry_cache_key(7, candidates); }
    static std::size_t lines(std::string_view needle) { return LogCapture::lines_with(needle).size(); }
    // A fresh race state with the thresholds a test's outcome rests on set wide of its delays.
    void use_times(EntryRaceTimes times) { state_ = std::make_unique<EntryRaceState>(times); }

    // Declared before rt_ and so destroyed after it, since work left on the runtime may still
    // refer to this state.
    std::unique_ptr<EntryRaceState> state_ = std::make_unique<EntryRaceState>();
    runtime::Runtime rt_{2};
};

TEST_F(EntryRace, SingleCandidateOpensDirectlyAndLeavesNoTrace) {
    ScriptedNode a(node_script());
    // Trimming and dropping repeats turn these three addresses into one, so there is nothing to
    // race.
    auto ok = open(a.address(), {" " + a.address() + " ", a.address()});
    EXPECT_TRUE(ok) << ok.error().text;

    const auto refusing = refusing_address();
    auto failed = open(refusing, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_refusal(failed.error())) << failed.error().text;  // the attempt's own error
    // Even a refusal leaves no cool-down behind in single mode: with no other candidate to prefer,
    // the next open should simply try again.
    EXPECT_EQ(state_->key_count(), 0u);
    EXPECT_EQ(state_->refusal_count(), 0u);
    EXPECT_EQ(lines("[EntryRace]"), 0u);
    EXPECT_EQ(lines("[Ovra2Pool] open_ready err node=7 phase=connect"), 1u);
}

TEST_F(EntryRace, ColdRaceTakesTheFirstReadyAndThenTheCacheHits) {
    // Must precede the first open and any seeded winner, because it replaces the whole state. A
    // backup delay of 10 s keeps a loaded machine from starting a backup race in the second open.
    use_times({.backup_race_delay = 10s});
    ScriptedNode fast(node_script());
    ScriptedNode slow(node_script(CarrierKind::Native, 5s));
    const auto key = key_of({fast.address(), slow.address()});

    auto first = open(fast.address(), {slow.address()});
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(state_->counters.cold_race.load(), 1u);
    EXPECT_EQ(state_->cached_winner(key, Clock::now()), fast.address());
    // The node counts accepted connections on its own thread, possibly after the race has ended,
    // so this has to wait rather than look once.
    EXPECT_TRUE(within_a_second([&] { return slow.accepted() == 1; }));  // every candidate raced at once
    EXPECT_EQ(lines("[EntryRace] mode=native candidates=2 winner=" + fast.address() + " readyMs="), 1u);
    // The loser was still waiting for its answer when the race ended, so it counts as aborted and
    // not as failed.
    EXPECT_EQ(lines("successes=1 failed=0 aborted=1"), 1u);

    // The winner alone next time: no backup race while it answers within the backup delay.
    auto second = open(slow.address(), {fast.address()});  // same key in another order
    ASSERT_TRUE(second);
    EXPECT_EQ(state_->counters.cache_hit.load(), 1u);
    EXPECT_EQ(state_->counters.cold_race.load(), 1u);
    // Still the one connection from the cold race: the cached winner was tried alone.
    EXPECT_EQ(slow.accepted(), 1u);
    EXPECT_EQ(lines("winner=" + fast.address() + " source=cache readyMs="), 1u);
}

TEST_F(EntryRace, SlowCachedWinnerGetsABackupRace) {
    ScriptedNode slow(node_script(CarrierKind::Native, 20s));
    ScriptedNode fast(node_script());
    const auto key = key_of({slow.address(), fast.address()});
    // Seeding the cache makes the first attempt go to the slow node alone. It answers after 20 s,
    // past the 10 s limit, so the open can succeed only through the backup race.
    state_->record_winner(key, slow.address(), Clock::now());

    auto opened = open(slow.address(), {fast.address()});
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(state_->counters.backup_won.load(), 1u);
    EXPECT_EQ(state_->counters.cache_hit.load(), 0u);
    // The backup's win replaces the seeded winner, so the next open starts with the fast node.
    EXPECT_EQ(state_->cached_winner(key, Clock::now()), fast.address());
    EXPECT_EQ(lines("winner=" + fast.address() + " source=cache_backup readyMs="), 1u);
}

TEST_F(EntryRace, CachedWinnerMayStillBeatItsBackup) {
    // The backup race starts long before the cached winner answers, which answers long before
    // the backup could.
    use_times({.backup_race_delay = 100ms});
    // The timeline is 100 ms for the backup start, 2 s for the cached winner and 30 s for the
    // backup node, so neither order depends on the machine's speed.
    ScriptedNode cached(node_script(CarrierKind::Native, 2s));
    ScriptedNode slower(node_script(CarrierKind::Native, 30s));
    const auto key = key_of({cached.address(), slower.address()});
    state_->record_winner(key, cached.address(), Clock::now());

    auto opened = open(cached.address(), {slower.address()});
    ASSERT_TRUE(opened);
    // Counts as a cache hit although a backup was running, since the stream came from the cached
    // winner.
    EXPECT_EQ(state_->counters.cache_hit.load(), 1u);
    EXPECT_TRUE(within_a_second([&] { return slower.accepted() == 1; }));  // the backup race did start
    EXPECT_EQ(
        lines("[EntryRace] cached winner won after ready backup start mode=native candidates=2 winner=" +
              cached.address()),
        1u);
    // With two candidates the backup race has one address besides the winner, and it was still
    // unanswered.
    EXPECT_EQ(lines("backupPending=1"), 1u);
}

TEST_F(EntryRace, FailedCachedWinnerFallsBackToAColdRace) {
    ScriptedNode b(node_script());
    const auto gone = refusing_address();
    const auto key = key_of({gone, b.address()});
    // A winner that refuses connections, as when a node went down after it had won.
    state_->record_winner(key, gone, Clock::now());

    auto opened = open(gone, {b.address()});
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(state_->counters.cold_race.load(), 1u);
    EXPECT_EQ(state_->cached_winner(key, Clock::now()), b.address());
    // The failure of the cached attempt is remembered by address too, so gone is avoided under
    // other keys as well.
    EXPECT_TRUE(state_->is_refusal_cooling(gone, Clock::now()));
    EXPECT_EQ(lines("[EntryRace] ready_failed mode=native winner=" + gone + " source=cache"), 1u);
}

TEST_F(EntryRace, AllFailedCoolsTheNodeDownWithItsOwnKind) {
    const auto a = refusing_address();
    const auto b = refusing_address();
    auto failed = open(a, {b});
    ASSERT_FALSE(failed);
    // Both candidates were refused, and the combined error keeps that kind instead of a general
    // one. Its text names each address with its own error.
    EXPECT_EQ(failed.error().kind, ErrorKind::ConnectionRefused);
    EXPECT_TRUE(failed.error().text.starts_with("entry ready race failed: ")) << failed.error().text;
    EXPECT_NE(failed.error().text.find(a + ": "), std::string::npos);
    EXPECT_NE(failed.error().text.find(b + ": "), std::string::npos);
    EXPECT_EQ(lines("[EntryRace] ready failed mode=native candidates=2 err=entry ready race failed: "), 1u);

    const auto start = Clock::now();
    auto cooling = open(a, {b});
    ASSERT_FALSE(cooling);
    EXPECT_LT(Clock::now() - start, 2s);
    // The kind tells the two failures apart: a second race would have ended in ConnectionRefused
    // again, so Other shows that the cool-down answered without one.
    EXPECT_EQ(cooling.error().kind, ErrorKind::Other);
    EXPECT_TRUE(cooling.error().text.starts_with("entry race cooling down for ")) << cooling.error().text;
    EXPECT_TRUE(cooling.error().text.ends_with("ms"));
}

TEST_F(EntryRace, TimeLimitDropsEverythingAndNamesThePhase) {
    // The node accepts the connection but holds back its answer for 20 s. The limit therefore
    // strikes while the response header is awaited, which is the phase the log line must name.
    ScriptedNode mute(node_script(CarrierKind::Native, 20s));
    const auto start = Clock::now();
    auto r = open(mute.address(), {}, false, 500ms);
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - start, 10s);  // well before the node would answer
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text, "ovra2 open_ready_stream timeout after 500ms");
    EXPECT_EQ(lines("[Ovra2Pool] open_ready timeout node=7 phase=read_header timeoutMs=500 elapsedMs="), 1u);
}

TEST_F(EntryRace, ProbesKeepEntriesOfTheirOwn) {
    ScriptedNode a(node_script());
    ScriptedNode b(node_script());
    const auto key = key_of({a.address(), b.address()});
    ASSERT_TRUE(open(a.address(), {b.address()}, true));
    // A probe's result is stored under a prefixed key, so it can't decide which entry ordinary
    // opens try first.
    EXPECT_FALSE(state_->entry(key));
    EXPECT_TRUE(state_->entry("probe|" + key));
}

TEST_F(EntryRace, SlowTlsCarrierWinsButIsNotRemembered) {
    // Past the ready band by the node's own delay, and short of a slow band no loaded machine
    // reaches.
    use_times({.carrier_slow_band = 60s});
    auto slow_tls = node_script(CarrierKind::CarrierTls);
    // 800 ms lies between the default ready band of 500 ms and the slow band of 60 s set above, so
    // the carrier falls in the middle one.
    slow_tls.delay_before_tls = 800ms;
    ScriptedNode a(slow_tls);
    // The other candidate refuses at once, which leaves the slow carrier as the sole possible
    // winner.
    const auto b = refusing_address();
    const auto key = key_of({a.address(), b});

    auto first = open(a.address(), {b}, false, 10s, CarrierKind::CarrierTls);
    ASSERT_TRUE(first) << first.error().text;
    // Winning the race is not enough to be cached: the set-up time was outside the ready band, so
    // the next open races again.
    EXPECT_EQ(state_->cached_winner(key, Clock::now()), std::nullopt);
    EXPECT_EQ(lines("[EntryRace] carrier_medium mode=carrier_tls winner=" + a.address() + " source=race"),
              1u);
}

}  // namespace
}  // namespace tessel::ovra2
