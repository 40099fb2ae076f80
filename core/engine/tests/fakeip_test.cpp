#include "engine/fakeip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// A missing file reads as an empty text, so the polling tests may call this before the first
// write.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(p, std::ios::binary) << text;
}

// Waits for a condition that another thread makes true.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the limit, so that a condition which came true during the final sleep
    // still counts.
    return f();
}

// A refused state file stays in the directory under a name containing ".corrupt-"; this collects
// such files.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
    return out;
}

class FakeIpFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process ID and test name keep parallel runs apart. A directory left by an earlier
        // process with the same ID is removed before use.
        dir = fs::temp_directory_path() / ("fakeip-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        state = dir / "fakeip-state.json";
    }
    // The pools are locals of the test bodies and are gone by now, so none of them still writes
    // into the directory.
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    fs::path state;
};

TEST(FakeIpPool, AllocatesFromSlotTwoAndLooksUpOnlyItsOwnAddresses) {
    FakeIpPool pool;
    EXPECT_EQ(fakeip_allocate(pool, "One.Test"), ip("198.18.0.2"));
    EXPECT_EQ(fakeip_allocate(pool, "two.test"), ip("198.18.0.3"));
    const auto gen = pool.generation();
    // Asking again for a known name, in whatever letter case, returns its address and leaves the
    // generation alone: it is no change to the pool.
    EXPECT_EQ(fakeip_allocate(pool, "ONE.test"), ip("198.18.0.2"));
    EXPECT_EQ(pool.generation(), gen);
    EXPECT_EQ(pool.entry_count(), 2u);

    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.2")), "one.test");
    // Slots 0 and 1 are not handed out and slot 4 is still free. The last three addresses share
    // their low 16 bits with slot 2, so a lookup that checked nothing but the slot would find
    // one.test for them.
    for (const char* a : {"198.18.0.0", "198.18.0.1", "198.18.0.4", "198.19.0.2", "10.0.0.2", "199.18.0.2"})
        EXPECT_FALSE(fakeip_lookup(pool, ip(a))) << a;

    // Only ASCII letters are folded on allocation; a trailing dot makes another name.
    EXPECT_EQ(fakeip_allocate(pool, "one.test."), ip("198.18.0.4"));
}

TEST(FakeIpPool, ReleaseNormalisesTheNameAndFreesTheSlotOnce) {
    FakeIpPool pool;
    fakeip_allocate(pool, "gone.test");
    // Release goes further than allocation: it trims blanks and drops final dots, so this text
    // becomes gone.test.
    fakeip_release(pool, "  Gone.Test.. ");
    EXPECT_FALSE(fakeip_lookup(pool, ip("198.18.0.2")));
    EXPECT_EQ(pool.entry_count(), 0u);
    const auto gen = pool.generation();
    fakeip_release(pool, "gone.test");
    // The name is already gone, so a second release changes nothing and the generation stays.
    EXPECT_EQ(pool.generation(), gen);
    // The freed slot is taken again by the sweep.
    fakeip_allocate(pool, "x.test");
    // The cursor had moved past slot 2 before the release: x.test takes slot 3 and y.test slot 4.
    // A freed slot waits until the sweep comes round to it again.
    EXPECT_EQ(fakeip_allocate(pool, "y.test"), ip("198.18.0.4"));
}

TEST(FakeIpPool, FullPoolGivesEverySlotASecondChance) {
    FakeIpPool pool;
    // Two slots are held back, which leaves 65536 - 2 = 65534 names. Name n{i} lands in slot i +
    // 2, so n65533 ends up in slot 65535, address 198.18.255.255.
    for (std::uint32_t i = 0; i < FakeIpPool::kSlots - 2; ++i)
        fakeip_allocate(pool, fmt::format("n{}.test", i));
    ASSERT_EQ(pool.entry_count(), 65534u);
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.255.255")), "n65533.test");

    // Every slot is referenced: one pass clears them all and the slot where it began goes.
    EXPECT_EQ(fakeip_allocate(pool, "new1.test"), ip("198.18.0.2"));
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.2")), "new1.test");
    EXPECT_EQ(fakeip_allocate(pool, "n0.test"), ip("198.18.0.3"));  // its old slot was replaced
    // A full pool replaces one entry for each new name, so the count does not move.
    EXPECT_EQ(pool.entry_count(), 65534u);

    // A lookup renews a slot's chance: slot 4 survives, slot 5 goes.
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.4")), "n2.test");
    // The first pass left slots 4 and 5 unmarked, and the lookup marked slot 4 again. The sweep
    // clears that mark, passes on and takes slot 5.
    EXPECT_EQ(fakeip_allocate(pool, "new2.test"), ip("198.18.0.5"));
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.4")), "n2.test");
    // n3.test sat in slot 5 (3 + 2) and has just lost it. It counts as a new name and takes slot
    // 6, unmarked since the first pass.
    EXPECT_EQ(fakeip_allocate(pool, "n3.test"), ip("198.18.0.6"));
}

TEST_F(FakeIpFileTest, ForcedPersistWritesTheStateAndANewPoolRestoresIt) {
    {
        FakeIpPool pool;
        load_fakeip_state(pool, state);
        fakeip_allocate(pool, "a.test");
        fakeip_allocate(pool, "b.test");
        fakeip_allocate(pool, "c.test");
        // Leaves a gap at slot 3. The file below lists slots 2 and 4 and keeps cursor 5, so the
        // gap is not filled first after a restart.
        fakeip_release(pool, "b.test");
        fakeip_persist(pool, true);
    }
    EXPECT_EQ(
        read_file(state),
        R"({"version":1,"slots":65536,"cursor":5,"entries":[{"slot":2,"domain":"a.test","referenced":true},)"
        R"({"slot":4,"domain":"c.test","referenced":true}]})");
    // The state goes through this temporary file, which must not be left behind after a successful
    // write.
    EXPECT_FALSE(fs::exists(dir / ".fakeip-state.json.tmp"));

    FakeIpPool again;
    load_fakeip_state(again, state);
    EXPECT_EQ(again.entry_count(), 2u);
    EXPECT_EQ(fakeip_lookup(again, ip("198.18.0.4")), "c.test");
    // A restored name keeps its address, so an address given out before the restart still leads to
    // the same name.
    EXPECT_EQ(fakeip_allocate(again, "a.test"), ip("198.18.0.2"));
    EXPECT_EQ(fakeip_allocate(again, "d.test"), ip("198.18.0.5"));  // the cursor came back too
}

TEST_F(FakeIpFileTest, ChangesReachTheFileWithoutAForcedPersist) {
    // The writer is never stopped in order: the second pool reads what the flush thread wrote.
    FakeIpPool writer(FakeIpOptions{.persist_interval = 150ms});
    load_fakeip_state(writer, state);
    fakeip_allocate(writer, "first.test");
    ASSERT_TRUE(eventually([&] { return fs::exists(state); }));

    // A change right after a write waits for the interval, then goes out with no later change.
    fakeip_allocate(writer, "second.test");
    ASSERT_TRUE(eventually([&] { return read_file(state).find("second.test") != std::string::npos; }));

    FakeIpPool reader;
    load_fakeip_state(reader, state);
    EXPECT_EQ(fakeip_lookup(reader, ip("198.18.0.2")), "first.test");
    EXPECT_EQ(fakeip_lookup(reader, ip("198.18.0.3")), "second.test");
}

// With a 400 ms interval, a.test is due about 400 ms after the load, but the forced write pushes
// the next allowed write to 400 ms after itself. The flush thread thus wakes slightly early for
// b.test. If it dropped the request there, b.test would stay unwritten until some later change.
TEST_F(FakeIpFileTest, ChangeAfterAForcedPersistIsNotLost) {
    FakeIpPool pool(FakeIpOptions{.persist_interval = 400ms});
    load_fakeip_state(pool, state);
    fakeip_allocate(pool, "a.test");  // asks for a write one interval after the load
    fakeip_persist(pool, true);       // moves the next allowed write further out
    fakeip_allocate(pool, "b.test");
    // The flush thread wakes for a.test too early for b.test and must come back for it.
    EXPECT_TRUE(eventually([&] { return read_file(state).find("b.test") != std::string::npos; }));
}

TEST_F(FakeIpFileTest, UnforcedWritesWaitForTheInterval) {
    FakeIpPool pool;  // 60 s
    load_fakeip_state(pool, state);
    fakeip_allocate(pool, "a.test");
    fakeip_allocate(pool, "b.test");
    std::this_thread::sleep_for(300ms);
    // 300 ms is far inside the 60 s interval, so no file may exist yet. The forced persist below
    // does not wait for the interval.
    EXPECT_FALSE(fs::exists(state));
    fakeip_persist(pool, true);
    EXPECT_TRUE(fs::exists(state));
}

TEST_F(FakeIpFileTest, UnusableFileIsSetAsideAndThePoolStartsEmpty) {
    // The first and last texts already fail to decode. The middle two decode, but their version or
    // slot count does not fit the pool, and that refuses the whole file.
    const char* cases[] = {
        R"({"version":1,"slots":65536,"cursor":2,"entries":[{"slot":2,"domain":"a.test"})",  // cut short
        R"({"version":2,"slots":65536,"cursor":2,"entries":[{"slot":2,"domain":"a.test"}]})",
        R"({"version":1,"slots":1024,"cursor":2,"entries":[{"slot":2,"domain":"a.test"}]})",
        R"({"version":1,"slots":65536,"cursor":2,"entries":[{"slot":70000,"domain":"a.test"}]})",
    };
    for (const char* text : cases) {
        // A fresh directory for each text keeps the count of set-aside files at one.
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(state, text);
        LogCapture::clear();
        FakeIpPool pool;
        load_fakeip_state(pool, state);
        EXPECT_EQ(pool.entry_count(), 0u) << text;
        // The pool stays tied to the path although its file was refused, so the persist further
        // down writes a new file there.
        EXPECT_EQ(pool.state_path(), state);
        EXPECT_FALSE(fs::exists(state)) << text;
        const auto aside = set_aside_files(dir);
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(read_file(aside[0]), text);
        // Log lines are checked only while capture is active; the other checks hold without it.
        if (LogCapture::active()) {
            EXPECT_EQ(LogCapture::lines_with("[FakeIP] state file").size(), 1u);
        }

        fakeip_allocate(pool, "fresh.test");
        fakeip_persist(pool, true);
        EXPECT_NE(read_file(state).find("fresh.test"), std::string::npos);
    }
}

TEST_F(FakeIpFileTest, RestoreSkipsEntriesThatBreakThePoolRules) {
    // Slots 0 and 1 are held back, " . " is empty once trimmed, and the cursor lies past the last
    // slot, so it becomes 2. For a repeated slot or name the first entry wins: slot 3 keeps
    // keep.test, and the same name in slot 4 is skipped. With slot 9 that leaves two entries.
    write_file(state, R"({"version":1,"slots":65536,"cursor":65536,"entries":[)"
                      R"({"slot":0,"domain":"zero.test"},{"slot":1,"domain":"one.test"},)"
                      R"({"slot":2,"domain":" . "},{"slot":3,"domain":" Keep.Test. ","referenced":true},)"
                      R"({"slot":3,"domain":"same-slot.test"},{"slot":4,"domain":"keep.test"},)"
                      R"([9,"array.test"]]})");
    LogCapture::clear();
    FakeIpPool pool;
    load_fakeip_state(pool, state);
    EXPECT_EQ(pool.entry_count(), 2u);
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.3")), "keep.test");
    EXPECT_FALSE(fakeip_lookup(pool, ip("198.18.0.4")));
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.9")), "array.test");
    EXPECT_EQ(fakeip_snapshot(pool).cursor, 2u);
    // Bad entries are dropped one by one; they do not make the file unusable.
    EXPECT_TRUE(set_aside_files(dir).empty());
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("[FakeIP] loaded persisted state entries=2 slots=65536").size(), 1u);
    }
}

TEST_F(FakeIpFileTest, StateSwitchesOnlyWhenInstalled) {
    FakeIpPool pool;
    load_fakeip_state(pool, state);
    fakeip_allocate(pool, "kept.test");  // not yet written: the interval is 60 s

    // The test does not create "sub", so the pool has to make missing parent directories for its
    // state file.
    const fs::path other = dir / "sub" / "other.json";
    {
        FakeIpPool seed;
        load_fakeip_state(seed, other);
        fakeip_allocate(seed, "other.test");
        fakeip_persist(seed, true);
    }
    // Preparing reads the new file into a separate value. A caller can look at the result, or drop
    // it, before anything changes in the running pool.
    auto prepared = prepare_fakeip_state(pool, other);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->restored());
    EXPECT_EQ(prepared->entry_count(), 1u);
    // Built, not installed: the pool in force is untouched.
    EXPECT_EQ(pool.state_path(), state);
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.2")), "kept.test");

    // Installing first writes the outgoing state to its own file, then switches path and entries
    // together. Without that write kept.test would be lost, as its 60 s interval has not passed.
    ASSERT_TRUE(install_fakeip_state(pool, std::move(*prepared)));
    EXPECT_EQ(pool.state_path(), other);
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.2")), "other.test");
    // The outgoing file got what was handed out under it.
    EXPECT_NE(read_file(state).find("kept.test"), std::string::npos);

    // The same path, spelled differently, is no change at all.
    EXPECT_FALSE(prepare_fakeip_state(pool, dir / "sub//other.json"));
    // Prepared while other.json is in force. The load that follows switches the pool, so this
    // value belongs to an earlier state and install has to refuse it.
    auto stale = prepare_fakeip_state(pool, state);
    ASSERT_TRUE(stale);
    load_fakeip_state(pool, state);
    EXPECT_FALSE(install_fakeip_state(pool, std::move(*stale)));

    // No path: empty, and nothing is written any more.
    load_fakeip_state(pool, fakeip_state_path_of("  \t "));
    EXPECT_EQ(pool.state_path(), std::nullopt);
    EXPECT_EQ(pool.entry_count(), 0u);
    // Blanks around a path are trimmed; a text of nothing but blanks means no state file at all.
    EXPECT_EQ(fakeip_state_path_of(" a/b.json \n"), fs::path("a/b.json"));
}

TEST_F(FakeIpFileTest, FailedWriteKeepsThePreviousFile) {
    FakeIpPool pool;
    load_fakeip_state(pool, state);
    fakeip_allocate(pool, "old.test");
    fakeip_persist(pool, true);
    const std::string before = read_file(state);

    // A directory where the temporary file goes makes the write fail.
    fs::create_directories(dir / ".fakeip-state.json.tmp");
    LogCapture::clear();
    fakeip_allocate(pool, "new.test");
    fakeip_persist(pool, true);
    // The failure hits the temporary file, so the real one keeps its last complete content.
    EXPECT_EQ(read_file(state), before);
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with(fmt::format("[FakeIP] persist {} failed: ", state.string())).size(),
                  1u);
    }

    fs::remove_all(dir / ".fakeip-state.json.tmp");
    // No name was added since the failure, so this works only if the failed write left the change
    // marked as unwritten.
    fakeip_persist(pool, true);
    EXPECT_NE(read_file(state).find("new.test"), std::string::npos);
}

TEST_F(FakeIpFileTest, ForcedPersistGivesUpOnAStuckWrite) {
    // With no interval the flush thread starts writing as soon as a name is allocated.
    FakeIpPool pool(FakeIpOptions{.persist_interval = 0ms});
    load_fakeip_state(pool, state);
    // A FIFO in place of the temporary file holds the flush thread in its open().
    const fs::path temp = dir / ".fakeip-state.json.tmp";
    // Opening a FIFO for writing blocks until some reader opens it, which holds the write for as
    // long as the test needs.
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    fakeip_allocate(pool, "stuck.test");
    // Gives the flush thread time to reach that open() before the forced persist starts.
    std::this_thread::sleep_for(100ms);

    LogCapture::clear();
    const auto start = std::chrono::steady_clock::now();
    fakeip_persist(pool, true);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the forced persist waited for the write in flight, the upper one
    // that it gave up and did not hang with it.
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 4s);
    EXPECT_FALSE(fs::exists(state));
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with(
                      "[FakeIP] force persist skipped: previous persist still in flight after 2s")
                      .size(),
                  1u);
    }

    // Let the stuck write through; it fails on the FIFO, and the retry writes the real file.
    const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets this open return without waiting for a writer; having a reader is what
    // releases the blocked flush thread.
    ASSERT_GE(reader, 0);
    // Nothing asks for another persist here, so the flush thread has to retry on its own.
    EXPECT_TRUE(eventually([&] { return read_file(state).find("stuck.test") != std::string::npos; }));
    ::close(reader);
}

}  // namespace
}  // namespace tessel::engine
