#pragma once
// A file of the current user only, in a folder others may write to (the temporary folder):
// created readable and writable by the user alone, never reached through a link, and refused
// when it exists but belongs to someone else or has other names. On Windows a file with an owner-
// only DACL opened without reparse points; on Linux O_NOFOLLOW and mode 0600.

#include <filesystem>
#include <string_view>

#include "runtime/io_error.hpp"

namespace platform {

enum class UserFileMode { truncate, append };

// An open descriptor for writing (the caller owns it); an existing file keeps or loses its bytes
// by `mode` and is narrowed to the user alone.
tessel::Result<int> open_user_file(const std::filesystem::path& path, UserFileMode mode);

// A folder of the current user alone inside `base` (created when missing; a folder others may
// write to): `name` followed by the user's id, made 0700 (an owner-only DACL on Windows) and kept
// from run to run. When another user holds that name first, or it is a link or open to others'
// writes, a fresh folder of its own (mkdtemp) is made instead, so nobody can block the user.
tessel::Result<std::filesystem::path> user_folder(const std::filesystem::path& base, std::string_view name);

}  // namespace platform
