#pragma once
// The TUN adapter and its packet session. On Windows a driver library (loaded at run time from
// a short list of candidate paths, every entry point checked) creates the adapter, names it
// and gives a session of two packet rings with a read-wait event. Here the adapter is a tun
// interface of /dev/net/tun (IFF_TUN | IFF_NO_PI) and the session is its descriptor, with an
// eventfd as the shutdown event; a persistent tun interface of the same name that an earlier
// run left behind is the stale adapter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform {

// What a driver library file exposes. The Windows loader maps each entry point name to a
// function; tests drive the search with a fake.
class AdapterLibraryLoader {
  public:
    virtual ~AdapterLibraryLoader() = default;
    virtual bool file_exists(const std::string& path) = 0;
    // Loads the file (critical-error dialogs suppressed) and reports the entry points it lacks;
    // an error when it cannot be loaded at all.
    virtual tessel::Result<std::vector<std::string>> load_and_check(const std::string& path,
                                                                    std::span<const std::string_view> entry_points) = 0;
    // The system's default library search for `name`; the same entry-point check.
    virtual tessel::Result<std::vector<std::string>> load_default(std::string_view name,
                                                                  std::span<const std::string_view> entry_points) = 0;
};

// The fourteen entry points the engine uses.
std::span<const std::string_view> adapter_library_entry_points();

struct LibrarySearchStep {
    std::string path;
    bool loaded = false;
    std::string error;  // empty when loaded, or when the file did not exist (skipped silently)
    bool skipped = false;
};

struct LibrarySearch {
    std::vector<LibrarySearchStep> steps;  // the candidates tried, in order
    bool loaded = false;                   // some candidate, or the default search, loaded
    std::string path;                      // the candidate that loaded; empty for the default search
    std::string error;                     // the default search's error when nothing loaded
};

// Candidates: the library beside the executable (when its folder is known), the system folder
// copy, one further fixed path; then the default search for "wintun". Pure: all I/O goes
// through the loader.
LibrarySearch search_adapter_library(AdapterLibraryLoader& loader, std::string_view executable_dir);

// The loaded driver library, shared by every adapter and session made from it.
class AdapterLibrary {
  public:
    virtual ~AdapterLibrary() = default;
};

// Loads the driver library the platform has (here: checks that /dev/net/tun can be opened).
// Logs nothing itself; `search` receives the steps for the caller's log lines.
tessel::Result<std::shared_ptr<AdapterLibrary>> load_adapter_library(LibrarySearch* search = nullptr);

// Driver messages go to this sink: (level 0 info / 1 warn / 2 error, UTF-8 message).
using AdapterLogger = std::function<void(int level, std::string_view message)>;
void set_adapter_logger(AdapterLibrary& library, AdapterLogger logger);

class TunSession;

// One adapter. Releasing the last holder closes it; an adapter this process created is removed.
class TunAdapter {
  public:
    virtual ~TunAdapter() = default;
    virtual const std::string& name() const = 0;
    virtual std::uint64_t luid() const = 0;     // here: the interface index widened
    virtual std::uint32_t ifindex() const = 0;
    virtual std::array<std::uint8_t, 16> guid() const = 0;
};

// Creates the adapter `name` with a fresh random GUID ("Failed to create adapter"); the
// interface exists and is up when this returns.
tessel::Result<std::shared_ptr<TunAdapter>> create_tun_adapter(std::shared_ptr<AdapterLibrary> library,
                                                               std::string_view name, std::string_view tunnel_type);
// Opens an existing adapter `name` ("WintunOpenAdapter failed" when there is none). Releasing
// the opened handle removes a stale adapter.
tessel::Result<std::shared_ptr<TunAdapter>> open_tun_adapter(std::shared_ptr<AdapterLibrary> library,
                                                             std::string_view name);

// One packet session on an adapter: the pump receives on one thread, the writer sends on
// another; the shutdown event may be set from any thread.
class TunSession {
  public:
    virtual ~TunSession() = default;

    enum class Receive { Packet, Empty };
    // Non-blocking: copies one whole packet into `buffer` (resized to the packet) or reports
    // that none is waiting.
    virtual tessel::Result<Receive> try_receive(std::vector<std::uint8_t>& buffer) = 0;
    // Waits without a time limit until a packet may be waiting (success) or the shutdown event
    // is set (an error of kind Interrupted, "shutdown"); a failed wait is the system's error.
    virtual tessel::Status wait_readable() = 0;
    // Writes one whole packet; fails when the ring has no room or the session ended.
    virtual tessel::Status send(std::span<const std::uint8_t> packet) = 0;
    // Wakes one wait_readable (auto-reset); safe from any thread.
    virtual tessel::Status set_shutdown() = 0;
};

// Starts a session with `capacity` bytes of ring ("WintunStartSession failed").
tessel::Result<std::shared_ptr<TunSession>> start_tun_session(std::shared_ptr<TunAdapter> adapter,
                                                              std::uint32_t capacity);

}  // namespace platform
