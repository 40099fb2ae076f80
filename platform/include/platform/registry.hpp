#pragma once
// Registry values of the current user (HKEY_CURRENT_USER), addressed by key path and value name
// as on Windows ("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
// "ProxyEnable"). On Linux a file-backed store: one JSON file that maps key paths (compared
// without regard to case, as Windows does) to their values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/io_error.hpp"

namespace platform {

// REG_DWORD or REG_SZ, the two kinds the app reads and writes.
using RegistryValue = std::variant<std::uint32_t, std::string>;

class Registry {
  public:
    virtual ~Registry() = default;
    virtual tessel::Result<std::optional<RegistryValue>> read(const std::string& key,
                                                              const std::string& name) = 0;
    virtual tessel::Status write(const std::string& key, const std::string& name,
                                 const RegistryValue& value) = 0;
    // Deleting a missing value succeeds.
    virtual tessel::Status remove(const std::string& key, const std::string& name) = 0;
};

// The store kept in `file` (BRENLOW_REGISTRY_FILE, else registry.json in the state folder).
std::unique_ptr<Registry> open_registry(const std::filesystem::path& file);
std::filesystem::path default_registry_file();

}  // namespace platform
