/*
 * Hands out fake IPv4 addresses by placing names in numbered slots, and keeps the slots in a state
 * file. Allocation, lookup and release work on one FakeIpTable under State::mu; changes to the
 * names held raise a generation, and a difference from persisted_generation means a write is owed.
 * Unforced persists only give the flush thread a due time, while forced ones write on the calling
 * thread; both must claim persist_in_flight first. To change files, prepare_fakeip_state builds a
 * table apart from the pool, and install_fakeip_state saves the old one and swaps the new one in.
 */
#include "engine/fakeip.hpp"

#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/keyed_hash.hpp"
#include "engine/route_query.hpp"
#include "engine/unicode_text.hpp"
#include "engine/unix_time.hpp"
#include "platform/durable_file.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {

namespace {

constexpr std::string_view kFakeIpLog = "tessel::fakeip";
constexpr std::uint32_t kPoolBase = (198u << 24) | (18u << 16);
constexpr std::string_view kDefaultFileName = "fakeip-state.json";
// A full pool of maximal names, escaped, stays far below this; anything larger is not ours.
constexpr std::uintmax_t kMaxStateFileBytes = 64u << 20;

using Clock = std::chrono::steady_clock;

// The low 16 bits of kPoolBase are zero, so the slot number fills them: slot 300 is 256 + 44 and
// gives 198.18.1.44.
Ipv4 slot_address(std::uint32_t slot) {
    return Ipv4(kPoolBase | slot);
}

// Two absent paths count as the same, an absent and a present one do not. The comparison is
// lexical, so "a/b" and "a/./b" differ.
bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// The temporary file lies in the target's own directory: "/d/state.json" gives
// "/d/.state.json.tmp". A path that ends in a slash has no file name, so "/d/" gives
// "/d/.fakeip-state.json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    const std::string text = name.string();
    const std::string component =
        (text.empty() || !is_valid_utf8(text)) ? std::string(kDefaultFileName) : text;
    const std::string temp = "." + component + ".tmp";
    if (text.empty()) return path / temp;
    return path.parent_path() / temp;
}

}  // namespace

// One complete set of slot contents; the pool swaps whole tables when its state file changes.
class FakeIpTable {
  public:
    // The empty braces value-initialize the array, so every flag starts false.
    FakeIpTable() : slots(FakeIpPool::kSlots), referenced(new std::atomic<bool>[FakeIpPool::kSlots] {}) {}

    // The slot of a name that is present: mapped, and its slot holds exactly that name.
    std::optional<std::uint32_t> find(std::string_view name) const {
        auto it = index.find(name);
        if (it == index.end()) return std::nullopt;
        const auto& held = slots[it->second];
        if (!held || *held != name) return std::nullopt;
        return it->second;
    }

    // Callers may hold just the shared lock: the flag is atomic, and relaxed order is enough
    // because it guards no other data.
    void mark(std::uint32_t slot) { referenced[slot].store(true, std::memory_order_relaxed); }
    bool is_referenced(std::uint32_t slot) const { return referenced[slot].load(std::memory_order_relaxed); }

    // Second chance from the cursor: the first slot that is empty or not referenced, clearing
    // the flags it passes. Under the write lock no flag is set meanwhile, so one pass suffices;
    // the budget only bounds the loop.
    std::uint32_t sweep() {
        std::uint64_t budget = 2ull * FakeIpPool::kSlots;
        for (;;) {
            // The cursor may stand at kSlots after the last slot was visited; that wraps to
            // kFirstSlot here. With the cursor at 5, slots 5 and 6 referenced and 7 not, the flags
            // of 5 and 6 are cleared, 7 is returned and the cursor is left at 8.
            const std::uint64_t p = (cursor >= FakeIpPool::kFirstSlot && cursor < FakeIpPool::kSlots)
                                        ? cursor
                                        : FakeIpPool::kFirstSlot;
            cursor = p + 1;
            const auto slot = static_cast<std::uint32_t>(p);
            if (!slots[slot] || !is_referenced(slot)) return slot;
            referenced[slot].store(false, std::memory_order_relaxed);
            if (--budget == 0) return FakeIpPool::kFirstSlot;
        }
    }

    // Meant for a fresh table, as it clears nothing first. The earliest entry wins a conflict: (5,
    // "a.com"), (5, "b.com"), (9, "a.com") leaves only a.com in slot 5.
    void restore(const FakeIpSnapshot& snapshot) {
        for (const auto& e : snapshot.entries) {
            if (e.slot < FakeIpPool::kFirstSlot) continue;
            std::string name = normalize_domain(e.domain);
            if (name.empty() || slots[e.slot] || index.contains(name)) continue;
            // The index takes its copy before the name is moved into the slot; the other order
            // would index an empty or unspecified text.
            index.emplace(name, e.slot);
            slots[e.slot] = std::move(name);
            referenced[e.slot].store(e.referenced, std::memory_order_relaxed);
        }
        cursor = (snapshot.cursor >= FakeIpPool::kFirstSlot && snapshot.cursor < FakeIpPool::kSlots)
                     ? snapshot.cursor
                     : FakeIpPool::kFirstSlot;
    }

    // Names that are not valid UTF-8 cannot be written as JSON text; they are left out rather
    // than making the whole file unreadable.
    FakeIpSnapshot snapshot() const {
        // The caller must hold State::mu, at least shared, unless no other thread can reach the
        // table.
        FakeIpSnapshot s;
        s.cursor = cursor;
        s.entries.reserve(index.size());
        for (std::uint32_t slot = FakeIpPool::kFirstSlot; slot < FakeIpPool::kSlots; ++slot) {
            const auto& name = slots[slot];
            if (!name || !is_valid_utf8(*name)) continue;
            s.entries.push_back({static_cast<std::uint16_t>(slot), *name, is_referenced(slot)});
        }
        return s;
    }

    // Slot to name, with nullopt for a free slot. The index below is the reverse map, and both
    // must change together under the exclusive lock.
    std::vector<std::optional<std::string>> slots;
    std::unique_ptr<std::atomic<bool>[]> referenced;
    std::unordered_map<std::string, std::uint32_t, KeyedTextHash, std::equal_to<>> index;
    // Where the next sweep starts. It is saved with the names, so replacement goes on from the
    // same place after a restart.
    std::uint64_t cursor = FakeIpPool::kFirstSlot;
};

// mu guards the table, the path, the counters and last_persist; flush_mu guards the flush request
// and the stop flag. The code takes them one after the other and never nested, which rules out a
// lock-order deadlock.
struct FakeIpPool::State {
    explicit State(FakeIpOptions o) : options(o), table(std::make_unique<FakeIpTable>()) {}

    FakeIpOptions options;

    mutable std::shared_mutex mu;
    std::unique_ptr<FakeIpTable> table;
    std::uint64_t generation = 0;
    std::uint64_t persisted_generation = 0;
    // Time of the last recorded write, or of creation or the last state switch. A failed write
    // leaves it alone.
    Clock::time_point last_persist = Clock::now();
    std::optional<std::filesystem::path> state_path;
    // Raised by every state switch, so that a write of the previous state records nothing.
    std::uint64_t epoch = 0;

    // At most one snapshot is being written at any time.
    std::atomic<bool> persist_in_flight{false};

    std::mutex flush_mu;
    std::condition_variable flush_cv;
    std::optional<Clock::time_point> flush_due;
    bool stopping = false;
    std::thread flusher;

    void bump_generation() {
        generation = generation == std::numeric_limits<std::uint64_t>::max() ? 1 : generation + 1;
    }
};

namespace {

using State = FakeIpPool::State;

// What take_snapshot found. Nothing means no path or no change, NotYet fills only due, and Ready
// fills everything but due.
struct Taken {
    enum class Kind { Nothing, NotYet, Ready } kind = Kind::Nothing;
    Clock::time_point due{};
    std::filesystem::path path;
    FakeIpSnapshot snapshot;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
};

// Copies all it needs under one shared lock, so that contents, generation and epoch belong
// together, and the slow disk write can follow without the lock. With a 60 s interval and the last
// write at second 100, an unforced call at second 130 gives NotYet with due at 160. A forced call
// skips both checks and needs only a path.
Taken take_snapshot(const State& st, bool force) {
    std::shared_lock lock(st.mu);
    Taken t;
    if (!st.state_path) return t;
    if (!force) {
        if (st.generation == st.persisted_generation) return t;
        const auto due = st.last_persist + st.options.persist_interval;
        if (Clock::now() < due) {
            t.kind = Taken::Kind::NotYet;
            t.due = due;
            return t;
        }
    }
    t.kind = Taken::Kind::Ready;
    t.path = *st.state_path;
    t.snapshot = st.table->snapshot();
    t.generation = st.generation;
    t.epoch = st.epoch;
    return t;
}

// The caller must have claimed persist_in_flight, because every write of a path uses the same
// temporary file. On failure nothing is recorded, so the change still counts as unsaved.
bool write_state(State& st, const Taken& t) {
    const std::filesystem::path& path = t.path;
    Status written;
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) written = fail(IoError::from_error_code(ec));
    }
    if (written)
        written =
            platform::replace_file_durably(path, temp_path_for(path), encode_fakeip_snapshot(t.snapshot));
    if (!written) {
        TLOG_WARN(kFakeIpLog, "[FakeIP] persist {} failed: {}", path.string(), written.error().text);
        return false;
    }
    std::unique_lock lock(st.mu);
    // The pool was unlocked during the write and may have switched state. The path alone would not
    // show a switch away and back, after which generations count from 0 again; the epoch does.
    if (st.epoch == t.epoch && st.state_path && *st.state_path == path) {
        // Records the generation of the snapshot, not the current one. If 7 was written while the
        // pool moved on to 9, the two still differ and another write stays owed.
        st.persisted_generation = std::max(st.persisted_generation, t.generation);
        st.last_persist = Clock::now();
    }
    return true;
}

// Gives back a claim on every way out of the scope. It does not make the claim, so create it only
// after claim() returned true.
class InFlight {
  public:
    explicit InFlight(std::atomic<bool>& flag) : flag_(flag) {}
    ~InFlight() { flag_.store(false, std::memory_order_release); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    std::atomic<bool>& flag_;
};

// Of several callers exactly one turns the flag from false to true. Acquire order pairs with the
// release in InFlight, so the new owner sees what the previous one did.
bool claim(std::atomic<bool>& flag) {
    bool expected = false;
    return flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void flush_loop(State& st);

// Asks the flush thread for a write at `due` (or earlier, when one is already asked for).
void schedule_flush(State& st, Clock::time_point due) {
    std::lock_guard lock(st.flush_mu);
    // Once the destructor has set stopping, no new thread may start, or it would outlive the State
    // it refers to.
    if (st.stopping) return;
    if (!st.flusher.joinable()) {
        try {
            // The thread starts with the first request. It holds a plain reference to the State,
            // which the pool's destructor keeps valid by joining before members go. If the start
            // fails, no request is recorded and the next call tries again.
            st.flusher = std::thread([&st] { flush_loop(st); });
        } catch (const std::system_error& e) {
            TLOG_WARN(kFakeIpLog, "[FakeIP] failed to spawn persist worker: {}", e.what());
            return;
        }
    }
    // The earliest request wins: with one pending for second 160, a request for 170 changes
    // nothing, while one for 150 replaces it and wakes the thread, which may be sleeping until
    // 160.
    if (!st.flush_due || due < *st.flush_due) {
        st.flush_due = due;
        st.flush_cv.notify_one();
    }
}

// Runs without flush_mu held, since schedule_flush takes it.
void flush_once(State& st) {
    if (!claim(st.persist_in_flight)) {
        // A forced persist is writing; look again once it is done.
        schedule_flush(st, Clock::now() + std::chrono::milliseconds(5));
        return;
    }
    std::optional<Clock::time_point> again;
    {
        InFlight guard(st.persist_in_flight);
        Taken t = take_snapshot(st, false);
        // Happens when last_persist moved after the request was made, for instance through a
        // forced write or a state switch. The request is then put off to the new due time.
        if (t.kind == Taken::Kind::NotYet) {
            again = t.due;
        } else if (t.kind == Taken::Kind::Ready && !write_state(st, t)) {
            // Nothing else would retry a change that is never followed by another.
            again = Clock::now() + st.options.persist_interval;
        }
    }
    if (again) schedule_flush(st, *again);
}

void flush_loop(State& st) {
    // Linux allows 15 characters in a thread name; this one has 12.
    pthread_setname_np(pthread_self(), "fakeip-flush");
    std::unique_lock lock(st.flush_mu);
    // Each wake-up goes back to the top and checks everything anew, which covers spurious
    // wake-ups, an earlier due time and the stop flag alike.
    while (!st.stopping) {
        if (!st.flush_due) {
            st.flush_cv.wait(lock);
            continue;
        }
        if (Clock::now() < *st.flush_due) {
            st.flush_cv.wait_until(lock, *st.flush_due);
            continue;
        }
        // Cleared before unlocking, so that a request made during the write sets a new due time
        // instead of being wiped afterwards.
        st.flush_due.reset();
        lock.unlock();
        flush_once(st);
        lock.lock();
    }
}

// The outcome of reading a state file: a usable snapshot, or nothing (and why, when the file
// exists but cannot be used).
struct ReadOutcome {
    std::optional<FakeIpSnapshot> snapshot;
    std::string unusable;  // set when the file should be set aside
};

// Only contents that were judged bad fill unusable. A file that is missing, not regular or cannot
// be opened leaves both fields empty and stays where it is.
ReadOutcome read_state_file(const std::filesystem::path& path) {
    ReadOutcome out;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        // A missing file is normal on a first start and gets no warning.
        if (ec && ec != std::errc::no_such_file_or_directory)
            TLOG_WARN(kFakeIpLog, "[FakeIP] cannot read state file {}: {}", path.string(), ec.message());
        return out;
    }
    if (!std::filesystem::is_regular_file(status)) {
        TLOG_WARN(kFakeIpLog, "[FakeIP] cannot read state file {}: not a regular file", path.string());
        return out;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxStateFileBytes) {
        out.unusable = fmt::format("{} bytes is too large", size);
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        TLOG_WARN(kFakeIpLog, "[FakeIP] cannot read state file {}", path.string());
        return out;
    }
    auto decoded = decode_fakeip_snapshot(text);
    if (!decoded) {
        out.unusable = std::move(decoded.error());
    } else if (decoded->version != 1 || decoded->slots != FakeIpPool::kSlots) {
        out.unusable = fmt::format("version {} with {} slots", decoded->version, decoded->slots);
    } else {
        out.snapshot = std::move(*decoded);
    }
    return out;
}

// Keeps an unusable state file for inspection instead of letting the next write replace it.
void set_aside(const std::filesystem::path& path, std::string_view why) {
    std::filesystem::path aside = path;
    aside += fmt::format(".corrupt-{}", unix_millis());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    // The rename may fail, for example in a read-only directory. Then the file keeps its name and
    // only the warning records the problem.
    if (ec) {
        TLOG_WARN(kFakeIpLog, "[FakeIP] state file {} unusable ({}); could not set it aside: {}",
                  path.string(), why, ec.message());
    } else {
        TLOG_WARN(kFakeIpLog, "[FakeIP] state file {} unusable ({}); set aside as {}", path.string(), why,
                  aside.string());
    }
}

}  // namespace

FakeIpPool::FakeIpPool(FakeIpOptions options) : state_(std::make_unique<State>(options)) {}

// stopping is set under flush_mu, so the flush thread cannot miss it between its check and its
// wait. The join comes after the unlock, because the thread needs that lock to leave its loop.
FakeIpPool::~FakeIpPool() {
    {
        std::lock_guard lock(state_->flush_mu);
        state_->stopping = true;
        state_->flush_cv.notify_one();
    }
    if (state_->flusher.joinable()) state_->flusher.join();
}

std::size_t FakeIpPool::entry_count() const {
    std::shared_lock lock(state_->mu);
    return state_->table->index.size();
}

std::optional<std::filesystem::path> FakeIpPool::state_path() const {
    std::shared_lock lock(state_->mu);
    return state_->state_path;
}

std::uint64_t FakeIpPool::generation() const {
    std::shared_lock lock(state_->mu);
    return state_->generation;
}

FakeIpPool& fakeip_pool() {
    // Never destroyed: threads may still allocate and look up while the process exits.
    static FakeIpPool* pool = new FakeIpPool();
    return *pool;
}

// Known names take the first block, where the shared lock lets many threads through at once. Only
// a name without a slot needs the exclusive lock.
Ipv4 fakeip_allocate(FakeIpPool& pool, std::string_view name) {
    State& st = *pool.state_;
    std::string key = ascii_lower(name);
    {
        std::shared_lock lock(st.mu);
        if (auto slot = st.table->find(key)) {
            st.table->mark(*slot);
            return slot_address(*slot);
        }
    }
    std::optional<std::string> evicted;  // freed after the lock is released
    std::uint32_t victim = 0;
    {
        std::unique_lock lock(st.mu);
        FakeIpTable& t = *st.table;
        // Another thread may have placed the same name between the two locks; without this second
        // look the name could end up in two slots.
        if (auto slot = t.find(key)) {
            t.mark(*slot);
            return slot_address(*slot);
        }
        victim = t.sweep();
        if (auto& old = t.slots[victim]) {
            t.index.erase(*old);
            evicted = std::move(old);
        }
        // The index copies the key before the next line moves it away.
        t.index.insert_or_assign(key, victim);
        t.slots[victim] = std::move(key);
        t.mark(victim);
        st.bump_generation();
    }
    // Must stay outside the locked block: fakeip_persist locks st.mu itself, and a shared_mutex
    // locked twice by one thread can deadlock.
    fakeip_persist(pool, false);
    return slot_address(victim);
}

std::optional<std::string> fakeip_lookup(FakeIpPool& pool, Ipv4 address) {
    const std::uint32_t a = address.to_uint();
    if ((a & 0xFFFF0000u) != kPoolBase) return std::nullopt;
    const std::uint32_t slot = a & 0xFFFFu;
    if (slot < FakeIpPool::kFirstSlot) return std::nullopt;
    State& st = *pool.state_;
    std::shared_lock lock(st.mu);
    const auto& name = st.table->slots[slot];
    if (!name) return std::nullopt;
    // A lookup protects the name from the next sweep. It does not raise the generation, so lookups
    // alone cause no write.
    st.table->mark(slot);
    // Returns a copy, since the slot may go to another name as soon as the lock is released.
    return *name;
}

void fakeip_release(FakeIpPool& pool, std::string_view name) {
    State& st = *pool.state_;
    const std::string key = normalize_domain(name);
    std::optional<std::string> freed;
    {
        std::unique_lock lock(st.mu);
        FakeIpTable& t = *st.table;
        auto it = t.index.find(key);
        if (it == t.index.end()) return;
        const std::uint32_t slot = it->second;
        t.index.erase(it);
        // The slot is freed only if it still holds this very name, so another name's slot is never
        // emptied.
        if (t.slots[slot] && *t.slots[slot] == key) {
            freed = std::move(t.slots[slot]);
            // Needed because an optional that was moved from still counts as holding a value; the
            // slot would look taken by an unspecified name.
            t.slots[slot].reset();
            t.referenced[slot].store(false, std::memory_order_relaxed);
        }
        st.bump_generation();
    }
    fakeip_persist(pool, false);
}

// The unforced way returns quickly and leaves the write to the flush thread; a due time already
// past makes that thread write at once. The forced way blocks for the disk and must be called
// without st.mu held.
void fakeip_persist(FakeIpPool& pool, bool force) {
    State& st = *pool.state_;
    if (!force) {
        Clock::time_point due;
        {
            std::shared_lock lock(st.mu);
            if (!st.state_path || st.generation == st.persisted_generation) return;
            due = st.last_persist + st.options.persist_interval;
        }
        schedule_flush(st, due);
        return;
    }
    const auto start = Clock::now();
    while (!claim(st.persist_in_flight)) {
        // Giving up leaves the generations different, so the change is still known to be unsaved.
        if (Clock::now() - start >= FakeIpPool::kForceWait) {
            TLOG_WARN(kFakeIpLog,
                      "[FakeIP] force persist skipped: previous persist still in flight after {}s",
                      FakeIpPool::kForceWait.count());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    InFlight guard(st.persist_in_flight);
    // Taken only after the claim, so no older snapshot can replace this one on disk later.
    Taken t = take_snapshot(st, true);
    if (t.kind == Taken::Kind::Ready) write_state(st, t);
}

PreparedFakeIpState::PreparedFakeIpState(std::optional<std::filesystem::path> path,
                                         std::unique_ptr<FakeIpTable> table, bool restored)
    : path_(std::move(path)), table_(std::move(table)), restored_(restored) {}
// Defaulted here and not in the header, because unique_ptr needs the complete FakeIpTable to
// destroy it.
PreparedFakeIpState::PreparedFakeIpState(PreparedFakeIpState&&) noexcept = default;
PreparedFakeIpState& PreparedFakeIpState::operator=(PreparedFakeIpState&&) noexcept = default;
PreparedFakeIpState::~PreparedFakeIpState() = default;

std::size_t PreparedFakeIpState::entry_count() const {
    // A moved-from object has no table and reports 0.
    return table_ ? table_->index.size() : 0;
}

std::optional<PreparedFakeIpState> prepare_fakeip_state(const FakeIpPool& pool,
                                                        std::optional<std::filesystem::path> path) {
    {
        // The lock covers only the comparison. Reading and decoding the file happen without it, so
        // allocation and lookup go on meanwhile.
        std::shared_lock lock(pool.state_->mu);
        if (same_path(path, pool.state_->state_path)) return std::nullopt;
    }
    auto table = std::make_unique<FakeIpTable>();
    bool restored = false;
    if (path) {
        ReadOutcome read = read_state_file(*path);
        if (read.snapshot) {
            table->restore(*read.snapshot);
            restored = true;
        } else if (!read.unusable.empty()) {
            set_aside(*path, read.unusable);
        }
    }
    return PreparedFakeIpState(std::move(path), std::move(table), restored);
}

bool install_fakeip_state(FakeIpPool& pool, PreparedFakeIpState prepared) {
    State& st = *pool.state_;
    bool unsaved = false;
    {
        std::shared_lock lock(st.mu);
        if (same_path(prepared.path_, st.state_path)) return false;
        // The generation of a pool without a state file can also differ, but then there is nowhere
        // to save it.
        unsaved = st.state_path && st.generation != st.persisted_generation;
    }
    // The outgoing file keeps what was handed out under it.
    if (unsaved) fakeip_persist(pool, true);

    // Declared outside the locked block so that the old table, with up to 65534 names, is
    // destroyed after the lock is released.
    std::unique_ptr<FakeIpTable> outgoing;
    std::size_t entries = 0;
    {
        std::unique_lock lock(st.mu);
        // Checked again because the lock was open during the save, and another thread may have
        // installed the same path.
        if (same_path(prepared.path_, st.state_path)) return false;
        st.state_path = std::move(prepared.path_);
        // Restarts the interval, so the first unforced write to the new file comes one full
        // interval after the switch at the earliest.
        st.last_persist = Clock::now();
        outgoing = std::exchange(st.table, std::move(prepared.table_));
        // Equal counters mark the new table as saved. Raising the epoch in the same locked block
        // keeps a write that is still under way from setting them for the old table.
        st.generation = 0;
        st.persisted_generation = 0;
        ++st.epoch;
        entries = st.table->index.size();
    }
    // Moving path_ and table_ out of prepared leaves the plain bool restored_ intact.
    if (prepared.restored_)
        TLOG_INFO(kFakeIpLog, "[FakeIP] loaded persisted state entries={} slots={}", entries,
                  FakeIpPool::kSlots);
    return true;
}

void load_fakeip_state(FakeIpPool& pool, std::optional<std::filesystem::path> path) {
    if (auto prepared = prepare_fakeip_state(pool, std::move(path)))
        install_fakeip_state(pool, std::move(*prepared));
}

std::optional<std::filesystem::path> fakeip_state_path_of(std::string_view configured) {
    const std::string_view trimmed = trim_unicode_space(configured);
    if (trimmed.empty()) return std::nullopt;
    return std::filesystem::path(std::string(trimmed));
}

FakeIpSnapshot fakeip_snapshot(const FakeIpPool& pool) {
    std::shared_lock lock(pool.state_->mu);
    return pool.state_->table->snapshot();
}

}  // namespace tessel::engine
