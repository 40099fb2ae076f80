#pragma once
// The error of one step of a file operation: "<step> <path>: <system text>".

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "runtime/io_error.hpp"

namespace platform {

inline tessel::IoError file_step_error(std::string_view step, const std::filesystem::path& path, int err) {
    tessel::IoError e = tessel::IoError::from_errno(err);
    e.text = fmt::format("{} {}: {}", step, path.string(), e.text);
    return e;
}

}  // namespace platform
