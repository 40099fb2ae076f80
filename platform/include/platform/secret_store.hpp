#pragma once
// Values only the current user may read (session token, authorisation data, the subscription
// cache). On Windows the user's credential protection; on Linux one file per name, mode 0600, in
// a folder of mode 0700 that belongs to the user.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/io_error.hpp"

namespace platform {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // Nothing when no value is stored under `name`.
    virtual tessel::Result<std::optional<std::string>> read(std::string_view name) = 0;
    // Replaces the value whole: a crash leaves the old or the new one.
    virtual tessel::Status write(std::string_view name, std::string_view value) = 0;
    // Removing a missing value succeeds.
    virtual tessel::Status remove(std::string_view name) = 0;
};

// Names are limited to letters, digits, '_', '-' and '.', not starting with '.', so a name can
// never reach outside the store.
bool is_valid_secret_name(std::string_view name);

// The user's store in `folder` (created when missing; its mode is set to 0700).
std::unique_ptr<SecretStore> open_secret_store(const std::filesystem::path& folder);

}  // namespace platform
