#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace platform {

// The folder an environment variable names; nothing when it is unset or empty.
inline std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace platform
