#pragma once
// The process-wide handles through which the rest of the program stops the TUN data path: the
// running flag of the current engine (TUN_RUN_FLAG) and its packet session (TUN_SESSION). The
// engine start stores both; signal_tun_stop clears the flag and then wakes the pump through the
// session's shutdown event, so the pump ends without taking the wake-up for a read error.

#include <memory>
#include <mutex>
#include <utility>

#include "engine/tun/run_flag.hpp"
#include "platform/tun_device.hpp"

namespace tessel::engine::tun {

// An optional shared value behind its own lock, held only for a store, a swap or a copy.
template <class T>
class SharedSlot {
  public:
    constexpr SharedSlot() = default;
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    // Replaces the held value; the previous one is released outside the lock.
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard lock(mu_);
            value_.swap(value);
        }
    }
    std::shared_ptr<T> load() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void clear() { store(nullptr); }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

extern SharedSlot<RunFlag> TUN_RUN_FLAG;
extern SharedSlot<platform::TunSession> TUN_SESSION;

// Clears the stored flag, then sets the stored session's shutdown event (its failure ignored).
// Does nothing for an empty slot, so it is harmless when no engine runs.
void signal_tun_stop();
// Empties both slots; the threads keep their own references until they end.
void clear_tun_globals();

}  // namespace tessel::engine::tun
