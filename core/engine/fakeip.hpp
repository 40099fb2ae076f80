#pragma once
// Fake IPv4 addresses for names sent through the tunnel: 198.18.0.0/16, one slot per address,
// second-chance replacement when every slot is taken, kept across restarts in a state file.
//
// Slot s is 198.18.(s / 256).(s % 256); slots 0 and 1 are never used. Changes reach the state
// file from the "fakeip-flush" thread at most once per persist interval and at the latest one
// interval after the change; a forced persist writes at once on the calling thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/fakeip_snapshot.hpp"
#include "engine/ipv4.hpp"

namespace tessel::engine {

class FakeIpTable;
class PreparedFakeIpState;

struct FakeIpOptions {
    // Least time between two unforced writes, and most time a change waits for one.
    std::chrono::milliseconds persist_interval{std::chrono::seconds(60)};
};

class FakeIpPool {
  public:
    static constexpr std::uint32_t kSlots = 65536;
    static constexpr std::uint32_t kFirstSlot = 2;
    // How long a forced persist waits for a write already under way.
    static constexpr std::chrono::seconds kForceWait{2};

    explicit FakeIpPool(FakeIpOptions options = {});
    // Stops the flush thread; changes not yet written stay unwritten (the owner forces a
    // persist when it shuts down in order).
    ~FakeIpPool();
    FakeIpPool(const FakeIpPool&) = delete;
    FakeIpPool& operator=(const FakeIpPool&) = delete;

    // Names that hold a slot (the statistics' fakeIpEntries).
    std::size_t entry_count() const;
    std::optional<std::filesystem::path> state_path() const;
    // Counts changes of the slot contents since creation or the last state switch; it wraps
    // past 0 to 1, so 0 always means "nothing changed".
    std::uint64_t generation() const;

    struct State;

  private:
    std::unique_ptr<State> state_;

    friend Ipv4 fakeip_allocate(FakeIpPool&, std::string_view);
    friend std::optional<std::string> fakeip_lookup(FakeIpPool&, Ipv4);
    friend void fakeip_release(FakeIpPool&, std::string_view);
    friend void fakeip_persist(FakeIpPool&, bool);
    friend std::optional<PreparedFakeIpState> prepare_fakeip_state(const FakeIpPool&,
                                                                   std::optional<std::filesystem::path>);
    friend bool install_fakeip_state(FakeIpPool&, PreparedFakeIpState);
    friend FakeIpSnapshot fakeip_snapshot(const FakeIpPool&);
};

// The process's pool, created empty and without a state file on first use; never destroyed.
FakeIpPool& fakeip_pool();

// The name's fake address, placing the name (ASCII-lower-cased) in a slot when it has none.
Ipv4 fakeip_allocate(FakeIpPool& pool, std::string_view name);
// The name behind a fake address; none outside 198.18.0.0/16, for slots 0 and 1 and empty slots.
std::optional<std::string> fakeip_lookup(FakeIpPool& pool, Ipv4 address);
// Frees the slot of the name (trimmed, trailing dots removed, lower-cased), when it has one.
void fakeip_release(FakeIpPool& pool, std::string_view name);
// Forced: writes the state file now on this thread, waiting up to kForceWait for a write under
// way. Not forced: asks the flush thread for a write when something changed.
void fakeip_persist(FakeIpPool& pool, bool force);

// A pool state read from a state file (or empty), built without touching the pool in force.
class PreparedFakeIpState {
  public:
    PreparedFakeIpState(PreparedFakeIpState&&) noexcept;
    PreparedFakeIpState& operator=(PreparedFakeIpState&&) noexcept;
    ~PreparedFakeIpState();

    const std::optional<std::filesystem::path>& path() const { return path_; }
    // Whether a state file was restored; names restored from it.
    bool restored() const { return restored_; }
    std::size_t entry_count() const;

  private:
    PreparedFakeIpState(std::optional<std::filesystem::path> path, std::unique_ptr<FakeIpTable> table,
                        bool restored);
    std::optional<std::filesystem::path> path_;
    std::unique_ptr<FakeIpTable> table_;
    bool restored_ = false;

    friend std::optional<PreparedFakeIpState> prepare_fakeip_state(const FakeIpPool&,
                                                                   std::optional<std::filesystem::path>);
    friend bool install_fakeip_state(FakeIpPool&, PreparedFakeIpState);
};

// None when `path` is the path in force (compared component by component). Otherwise reads the
// file: a missing file gives an empty state; a file that cannot be used is renamed aside (the
// name with ".corrupt-<unix ms>" appended) with a warning, and also gives an empty state.
std::optional<PreparedFakeIpState> prepare_fakeip_state(const FakeIpPool& pool,
                                                        std::optional<std::filesystem::path> path);
// Makes the prepared state the pool's, after writing any unsaved change of the outgoing state
// file. False, and nothing changed, when the pool already uses the prepared path.
bool install_fakeip_state(FakeIpPool& pool, PreparedFakeIpState state);
// Both steps at once.
void load_fakeip_state(FakeIpPool& pool, std::optional<std::filesystem::path> path);

// The configured `fakeip_state_path` as a path: white space trimmed, empty meaning none.
std::optional<std::filesystem::path> fakeip_state_path_of(std::string_view configured);

// The snapshot that a forced persist would write now (tests and diagnostics).
FakeIpSnapshot fakeip_snapshot(const FakeIpPool& pool);

}  // namespace tessel::engine
