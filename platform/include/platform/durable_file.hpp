#pragma once
// Replacing a file so that a crash or power loss leaves either the old or the new content whole.

#include <filesystem>
#include <string_view>

#include "runtime/io_error.hpp"

namespace platform {

// Writes `bytes` to `temp` (created or truncated; a link there is not followed and fails the
// write), flushes it to the disk, renames it over `target` and flushes the rename. On failure
// `target` is unchanged and `temp` is removed; the error text names the step that failed.
tessel::Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                                    std::string_view bytes);

// The second half of that: renames the written and flushed `temp` over `target` (a link at the
// target is replaced, never followed) and flushes the rename; `temp` is removed on failure.
tessel::Status move_into_place_durably(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace platform
