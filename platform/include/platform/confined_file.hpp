#pragma once
// Reading a file that someone else may control on behalf of a more privileged process. Each step
// of the path is opened relative to the folder before it and refuses a link, so no link, and no
// swap of a folder for a link between a check and the use, can lead the read elsewhere; only a
// regular file with a single name is read (no FIFO, device or hard link to another file), within
// a size and a time bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform {

struct ConfinedReadLimits {
    std::size_t max_bytes = 64 * 1024 * 1024;
    std::chrono::steady_clock::duration max_time = std::chrono::seconds(10);
};

// Reads `path`, which must be absolute, without "." or ".." steps. No step from the file
// system's root down to the file may be a link.
tessel::Result<std::vector<std::uint8_t>> read_confined_file(const std::filesystem::path& path,
                                                             const ConfinedReadLimits& limits = {});

// Makes sure `path` (absolute, no "." or ".." steps) is a folder of the user `owner_id` (as
// InstallingUser gives it) that is reached from the root without any link: each step is opened
// without following a link, and missing steps are created for that user, for them only. Refused,
// naming the step: a step that is a link or not a folder, and a folder at `path` that belongs to
// someone else.
tessel::Status ensure_users_folder(const std::filesystem::path& path, const std::string& owner_id);

// Whether `path` lies strictly below `root`, step by step and without resolving anything; false
// for a path with "." or ".." steps.
bool lexically_below(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace platform
