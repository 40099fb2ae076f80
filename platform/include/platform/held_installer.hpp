#pragma once
// A downloaded program held open from its check to its start, so that what was checked is what
// runs: its name can be replaced in between, its held content cannot. On Windows the file is
// opened without write or delete sharing and started while the handle is held; on Linux the
// descriptor is read for the check and executed itself (fexecve), so a rename over the path or a
// link planted in its place changes nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "runtime/io_error.hpp"

namespace platform {

class HeldInstaller {
  public:
    virtual ~HeldInstaller() = default;
    // The held content from its first byte, in pieces.
    virtual tessel::Status read_content(const std::function<void(std::span<const std::uint8_t>)>& sink) = 0;
    // Starts the held content detached, with no arguments, in its own session; it outlives the app.
    virtual tessel::Status launch_detached() = 0;
};

// Opens `path` (not through a link) when it is a regular file of the current user with one name
// that nobody else may write.
tessel::Result<std::unique_ptr<HeldInstaller>> hold_installer(const std::filesystem::path& path);

}  // namespace platform
