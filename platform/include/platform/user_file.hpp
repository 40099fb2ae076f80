#pragma once
// A file of the current user only, in a folder others may write to (the temporary folder):
// created readable and writable by the user alone, never reached through a link, and refused
// when it exists but belongs to someone else or has other names. On Windows a file with an owner-
// only DACL opened without reparse points; on Linux O_NOFOLLOW and mode 0600.

#include <filesystem>

#include "runtime/io_error.hpp"

namespace platform {

enum class UserFileMode { truncate, append };

// An open descriptor for writing (the caller owns it); an existing file keeps or loses its bytes
// by `mode` and is narrowed to the user alone.
tessel::Result<int> open_user_file(const std::filesystem::path& path, UserFileMode mode);

}  // namespace platform
