#pragma once
// Undoing TUN mode's system changes: the routes the engine added, the firewall rule and the
// adapter DNS setting, exactly as the change record holds them, and the leases of the dynamic
// bypass table. The same undo serves a normal stop, a failed start and the next start after a
// run that was killed before it could clean up.

#include <cstddef>
#include <filesystem>

#include "engine/tun/bypass.hpp"
#include "engine/tun/routes.hpp"

namespace tessel::engine::tun {

// Never fails; logs "Routes cleaned up" on every call. The bypass table is emptied under its
// lock; routes are deleted after the lock is released. A deletion that fails is not retried.
// Also the undo of a failed engine start.
void cleanup_tun_routes(TunNet& net, DynamicBypassTable& table);
// The process's; without an installed system only the table is emptied and the record stays.
void cleanup_tun_routes();

// Undoes whatever the record still holds from an earlier run (a run that was killed); the
// engine start and the service start call it before they change anything. The number of
// changes undone.
std::size_t recover_tun_leftovers(TunNet& net);
std::size_t recover_tun_leftovers();

// The undo of the record at `record` by a process that did not make it: the app, once its tessel
// ended, or at its own start. Nothing is touched while a live process holds the record.
struct TunRecordUndo {
    bool held_elsewhere = false;
    std::size_t recorded = 0;
    std::size_t undone = 0;
};
Result<TunRecordUndo> undo_tun_record(TunSystem& system, const std::filesystem::path& record);
// Over the platform's system.
Result<TunRecordUndo> undo_tun_record(const std::filesystem::path& record);

}  // namespace tessel::engine::tun
