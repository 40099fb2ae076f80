/*
 * Exercises the memory behind entry racing without any network: candidate lists and keys,
 * remembered winners, cool-downs and reports of single attempts. The winner and refusal tests pass
 * their own instants, counted from one base, so expiry is checked by arithmetic instead of
 * sleeping. The attempt reports take no instant, so those tests compare with the real clock and
 * leave a margin. Steps within a test share one EntryRaceState, so an expectation rests on the
 * calls before it and their order matters.
 */
#include "ovra2/entry_cache.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessel::ovra2 {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Only distances from this instant matter to the tests, so its actual value is irrelevant.
const Instant t0 = Clock::now();

TEST(EntryCandidates, TrimsDropsRepeatsAndCaps) {
    // The server comes first and its repeats vanish, even when they differ by outer blanks. The
    // entry of non-ASCII bytes is dropped like the empty one, so trimming has to cover more than
    // ASCII blanks.
    EXPECT_EQ(entry_candidate_list("a:1", {"a:1", "  a:1\t", "", "\xe3\x80\x80 ", "b:2"}),
              (Strings{"a:1", "b:2"}));
    // An empty server adds no blank candidate; the extra entries then keep their given order.
    EXPECT_EQ(entry_candidate_list("", {"x:1", "y:2"}), (Strings{"x:1", "y:2"}));

    Strings twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back("10.0.0." + std::to_string(i) + ":443");
    // The server counts towards the cap: of 1 + 12 = 13 addresses ten stay, s:1 and the entries
    // numbered 0 to 8.
    const auto capped = entry_candidate_list("s:1", twelve);
    ASSERT_EQ(capped.size(), 10u);
    EXPECT_EQ(capped.front(), "s:1");
    EXPECT_EQ(capped.back(), "10.0.0.8:443");
}

TEST(EntryCandidates, KeyIgnoresOrderAndNamesTheNode) {
    // Sorting the addresses before joining them is what lets two configurations with the same set
    // share one entry.
    EXPECT_EQ(entry_cache_key(7, {"10.0.0.2:443", "10.0.0.1:443"}), "node:7|10.0.0.1:443|10.0.0.2:443");
    EXPECT_EQ(entry_cache_key(3, {"b:1", "a:1"}), entry_cache_key(3, {"a:1", "b:1"}));
    EXPECT_NE(entry_cache_key(3, {"a:1", "b:1"}), entry_cache_key(4, {"a:1", "b:1"}));
}

TEST(EntryCandidates, RefusalIsTheKindOrTheText) {
    struct Case {
        IoError error;
        bool refusal;
    };
    // Either sign is enough. The first row has the kind but a meaningless text, the fourth a
    // different kind but a matching text in capitals, so case must not matter. Codes 10061 and 61
    // have to match without the word "refused", while 10054 must not match at all.
    const Case cases[] = {
        {{ErrorKind::ConnectionRefused, "whatever"}, true},
        {{ErrorKind::Other, "No connection could be made (os error 10061)"}, true},
        {{ErrorKind::Other, "protected connect a failed: primary=Connection Refused (os error 111)"}, true},
        {{ErrorKind::TimedOut, "target machine ACTIVELY REFUSED it"}, true},
        {{ErrorKind::Other, "os error 61"}, true},
        {{ErrorKind::ConnectionReset, "connection reset (os error 10054)"}, false},
        {{ErrorKind::TimedOut, "timed out"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_refusal(c.error), c.refusal) << c.error.text;
}

TEST(WinnerCache, WinnerLivesSixHundredSeconds) {
    EntryRaceState s;
    s.record_winner("k", "a:1", t0);
    // The lifetime includes its last second: 600 s still answers, 601 s does not.
    EXPECT_EQ(s.cached_winner("k", t0 + 600s), "a:1");
    EXPECT_EQ(s.cached_winner("k", t0 + 601s), std::nullopt);
    EXPECT_EQ(s.cached_winner("k", t0 - 5s), "a:1");  // recorded "in the future" counts as fresh
    // The next prune drops it for good.
    s.mark_candidate_bad("k", "b:1", t0 + 601s);
    // The mark went to b:1, not to the winner, so a:1 vanished through its age and not because
    // marking a winner bad clears it.
    EXPECT_FALSE(s.entry("k")->winner);
    EXPECT_EQ(s.cached_winner("nothing", t0), std::nullopt);
}

TEST(WinnerCache, CoolingCandidatesAreSkippedUnlessAllAre) {
    EntryRaceState s;
    const Strings all{"a:1", "b:1", "c:1"};
    s.record_winner("k", "a:1", t0);
    s.mark_candidate_bad("k", "a:1", t0);
    EXPECT_EQ(s.cached_winner("k", t0), std::nullopt);  // marking the winner bad clears it
    EXPECT_EQ(s.available_candidates("k", all, t0 + 1s), (Strings{"b:1", "c:1"}));
    // Unlike the winner's lifetime, a cool-down excludes its end: at exactly 60 s the candidate is
    // back.
    EXPECT_EQ(s.available_candidates("k", all, t0 + 60s), all);  // the 60 s are over

    s.record_refusal("b:1", t0);
    // Two sources add up here: a:1 is still marked under this key, and b:1 is within the 5 s of
    // its first refusal.
    EXPECT_EQ(s.available_candidates("k", all, t0 + 1s), (Strings{"c:1"}));
    s.mark_candidate_bad("k", "c:1", t0);
    EXPECT_EQ(s.available_candidates("k", all, t0 + 1s), all);  // never nothing to try
    // Marks made with mark_candidate_bad belong to "k" alone, so under another key only the
    // refused b:1 is left out.
    EXPECT_EQ(s.available_candidates("other", all, t0 + 1s),
              (Strings{"a:1", "c:1"}));  // refusals are per address
}

TEST(WinnerCache, RefusalCoolingHidesTheWinnerButKeepsIt) {
    EntryRaceState s;
    s.record_winner("k", "a:1", t0);
    s.record_refusal("a:1", t0);
    // The refusal is kept by address, apart from the key's entry, so the lookup merely filters the
    // winner. A first strike lasts 5 s, which is why the same winner shows again at 6 s.
    EXPECT_EQ(s.cached_winner("k", t0 + 1s), std::nullopt);
    EXPECT_EQ(s.entry("k")->winner, "a:1");
    EXPECT_EQ(s.cached_winner("k", t0 + 6s), "a:1");
}

TEST(WinnerCache, FailedRaceCoolsTheKeyUntilAWinner) {
    EntryRaceState s;
    s.record_winner("k", "a:1", t0);
    s.record_race_failure("k", {"a:1", "b:1"}, t0);
    auto cooling = s.race_cooldown_error("k", t0 + 1ms);
    ASSERT_TRUE(cooling);
    // The text gives the time left, not the full span: 30 s less the 1 ms already gone.
    EXPECT_EQ(cooling->text, "entry race cooling down for 29999ms");
    EXPECT_NE(cooling->kind, ErrorKind::TimedOut);  // the pool counts time-outs apart
    EXPECT_EQ(s.cached_winner("k", t0), std::nullopt);
    EXPECT_FALSE(s.race_cooldown_error("k", t0 + 30s));
    EXPECT_FALSE(s.race_cooldown_error("unknown", t0));
    EXPECT_EQ(s.key_count(), 1u);  // a lookup never creates an entry

    // This win comes inside the key's 30 s cool-down, which would still run at t0 + 3s, so the
    // missing error below is due to the win and not to expiry.
    s.record_winner("k", "b:1", t0 + 2s);
    EXPECT_FALSE(s.race_cooldown_error("k", t0 + 3s));
    EXPECT_EQ(s.cached_winner("k", t0 + 3s), "b:1");  // its own cool-down is lifted by the win
}

TEST(WinnerCache, EvictsTheOldestTouchedKeyButNeverTheOneWritten) {
    EntryRaceState s;
    // Fills the state to its limit of 32 keys, touched at t0 + 1s to t0 + 32s, all far from
    // expiring.
    for (int i = 0; i < 32; ++i)
        s.record_winner("k" + std::to_string(i), "a:1", t0 + std::chrono::seconds(i + 1));
    s.record_winner("k5", "a:1", t0 + 100s);  // k0 is now the oldest
    // The thirty-third key forces one eviction. Choosing purely by age would remove k32 itself, as
    // t0 lies before k0's t0 + 1s, and the new winner would be lost at once. k0 goes instead, and
    // k1 shows that nothing more did.
    s.record_winner("k32", "a:1", t0);        // touched earliest of all, but being written
    EXPECT_EQ(s.key_count(), 32u);
    EXPECT_FALSE(s.entry("k0"));
    EXPECT_TRUE(s.entry("k32"));
    EXPECT_TRUE(s.entry("k1"));
}

TEST(RefusalCooldowns, EscalatesAndStartsOverAfterAQuietGap) {
    EntryRaceState s;
    // Each strike doubles the wait, 5 s at first; the fifth would give 80 s and is held at 60 s.
    const std::chrono::seconds expected[] = {5s, 10s, 20s, 40s, 60s, 60s};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.record_refusal("a:1", t0 + std::chrono::seconds(10 * i)), expected[i]) << i;
    EXPECT_TRUE(s.is_refusal_cooling("a:1", t0 + 50s + 59s));
    EXPECT_FALSE(s.is_refusal_cooling("a:1", t0 + 50s + 60s));
    // The last refusal was at t0 + 50s. After 121 s of silence the strikes are forgotten, so the
    // wait is 5 s again and not 60 s.
    EXPECT_EQ(s.record_refusal("a:1", t0 + 50s + 121s), 5s);
    for (int i = 0; i < 20; ++i)
        s.record_refusal("a:1", t0 + 200s + std::chrono::seconds(i));
    // The strike count stops at 8 however many refusals follow, so the doubling has a bounded
    // exponent.
    EXPECT_EQ(s.refusal("a:1")->strikes, 8);
}

TEST(RefusalCooldowns, OtherAddressesDoNotResetStrikes) {
    // a:1 refuses every 10 s, b:1 in between; a:1's cool-down has ended before b:1's refusal,
    // but its strikes are recent and must survive the sweep that b:1's refusal makes.
    EntryRaceState s;
    EXPECT_EQ(s.record_refusal("a:1", t0), 5s);
    EXPECT_EQ(s.record_refusal("b:1", t0 + 6s), 5s);
    EXPECT_EQ(s.record_refusal("a:1", t0 + 10s), 10s);
    // b:1 climbs by its own count: this is its second strike, though the third call before it was
    // for another address.
    EXPECT_EQ(s.record_refusal("b:1", t0 + 30s), 10s);
    EXPECT_EQ(s.record_refusal("a:1", t0 + 31s), 20s);
    // Entries with nothing left to remember do go.
    s.record_refusal("c:1", t0 + 400s);
    // By t0 + 400s the last refusals of a:1 and b:1 are about 370 s old, so the sweep leaves just
    // c:1.
    EXPECT_EQ(s.refusal_count(), 1u);
}

TEST(RefusalCooldowns, KeepsAtMostSixtyFourAddresses) {
    EntryRaceState s;
    // All 70 refusals fall within 70 ms and are still cooling, so expiry frees nothing and the cap
    // alone has to remove six. The earliest address goes, the latest stays.
    for (int i = 0; i < 70; ++i)
        s.record_refusal("10.0.0." + std::to_string(i) + ":1", t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(s.refusal_count(), 64u);
    EXPECT_FALSE(s.refusal("10.0.0.0:1"));
    EXPECT_TRUE(s.refusal("10.0.0.69:1"));
}

TEST(AttemptReports, CarrierSetUpTimeDecidesTheWinner) {
    EntryRaceState s;
    const EntryAttempt a{"a:1", "k", "race"};
    EXPECT_TRUE(s.note_carrier_ready(a, "carrier_tls", 499ms));
    EXPECT_EQ(s.entry("k")->winner, "a:1");

    // Exactly 500 ms is already outside the ready band. The attempt then withdraws its own earlier
    // win but gets no cool-down; that starts at 1500 ms.
    EXPECT_FALSE(s.note_carrier_ready(a, "carrier_tls", 500ms));
    EXPECT_FALSE(s.entry("k")->winner);
    s.record_winner("k", "b:1", Clock::now());
    EXPECT_FALSE(s.note_carrier_ready(a, "carrier_tls", 1499ms));
    EXPECT_EQ(s.entry("k")->winner, "b:1");  // only clears its own candidate
    EXPECT_FALSE(s.entry("k")->candidate_cooldowns.contains("a:1"));

    const auto slow_before = s.counters.carrier_slow.load();
    EXPECT_FALSE(s.note_carrier_ready(a, "carrier_tls", 1500ms));
    EXPECT_EQ(s.counters.carrier_slow.load(), slow_before + 1);
    const auto until = s.entry("k")->candidate_cooldowns.at("a:1");
    // The cool-down is 60 s from a clock reading inside the call; asking for 59 s leaves a second
    // for the test itself.
    EXPECT_GT(until, Clock::now() + 59s);

    // Without a cache key nothing is recorded and the carrier is kept.
    const EntryAttempt single{"z:1", std::nullopt, "single"};
    // Five seconds would count as slow for an attempt with a key, yet here the result is true.
    EXPECT_TRUE(s.note_carrier_ready(single, "carrier_tls", 5s));
    s.note_ready_failed(single, "native", {ErrorKind::ConnectionRefused, "refused"});
    EXPECT_FALSE(s.refusal("z:1"));
    EXPECT_EQ(s.key_count(), 1u);
}

// A loser whose carrier comes up after its race was decided, before its abort lands, leaves the
// winner the race recorded (and cools nothing down).
TEST(AttemptReports, AnAttemptOfADecidedRaceRecordsNothing) {
    EntryRaceState s;
    auto decided = std::make_shared<std::atomic<bool>>(false);
    s.record_winner("k", "won:1", Clock::now());
    // The flag is set only after the attempt is built, so the report has to read the shared flag
    // when it is made.
    const EntryAttempt late{"lost:1", "k", "race", decided};
    decided->store(true);
    // Without the flag, 1 ms would make lost:1 the winner and 1500 ms would cool it down; both
    // bands are tried because each writes something different.
    EXPECT_FALSE(s.note_carrier_ready(late, "carrier_tls", 1ms));
    EXPECT_EQ(s.entry("k")->winner, "won:1");
    EXPECT_FALSE(s.note_carrier_ready(late, "carrier_tls", 1500ms));
    EXPECT_FALSE(s.entry("k")->candidate_cooldowns.contains("lost:1"));
}

TEST(AttemptReports, WidenedBandsMoveTheBoundaries) {
    EntryRaceState s(EntryRaceTimes{.carrier_ready_band = 3s, .carrier_slow_band = 9s});
    const EntryAttempt a{"a:1", "k", "race"};
    // With the default bands 2999 ms would be slow and 8999 ms too, so these results show that
    // both limits come from the given times.
    EXPECT_TRUE(s.note_carrier_ready(a, "carrier_tls", 2999ms));
    EXPECT_EQ(s.entry("k")->winner, "a:1");
    EXPECT_FALSE(s.note_carrier_ready(a, "carrier_tls", 8999ms));
    EXPECT_FALSE(s.entry("k")->winner);
    EXPECT_FALSE(s.entry("k")->candidate_cooldowns.contains("a:1"));
    EXPECT_FALSE(s.note_carrier_ready(a, "carrier_tls", 9s));
    EXPECT_TRUE(s.entry("k")->candidate_cooldowns.contains("a:1"));
}

TEST(AttemptReports, FailuresMarkBadAndRefusalsCool) {
    // The log is checked only while capture is active; the checks on the state run either way.
    if (ovra2_test::LogCapture::active()) ovra2_test::LogCapture::clear();
    EntryRaceState s;
    const EntryAttempt a{"a:1", "k", "cache"};
    s.note_carrier_failed(a, "honey_pot_wss", {ErrorKind::Other, "carrier_tls: handshake failure"});
    EXPECT_TRUE(s.entry("k")->candidate_cooldowns.contains("a:1"));
    // A handshake failure says nothing about the address under other keys, so it marks the
    // candidate for "k" alone.
    EXPECT_FALSE(s.refusal("a:1"));

    s.note_ready_failed(a, "native", {ErrorKind::Other, "Connection refused (os error 111)"});
    // The error's kind is Other; the text alone made it a refusal, as is_refusal allows.
    EXPECT_TRUE(s.is_refusal_cooling("a:1", Clock::now()));
    if (ovra2_test::LogCapture::active()) {
        EXPECT_EQ(ovra2_test::LogCapture::lines_with("[EntryRace] ready_failed mode=native winner=a:1 "
                                                     "source=cache err=Connection refused (os error 111)")
                      .size(),
                  1u);
        EXPECT_EQ(
            ovra2_test::LogCapture::lines_with("[EntryRace] carrier_failed mode=honey_pot_wss winner=a:1")
                .size(),
            1u);
    }
}

}  // namespace
}  // namespace tessel::ovra2
