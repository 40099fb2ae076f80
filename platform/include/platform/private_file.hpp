#pragma once
// A file only the service's account, the administrators and one given user can read: how the
// service hands a secret to the user who installed it. On Windows a protected DACL with those
// three; on Linux owned by that user with mode 0600 (root, the service's account, reads anyway).

#include <filesystem>
#include <string_view>

#include "platform/installing_user.hpp"
#include "runtime/io_error.hpp"

namespace platform {

// Replaces `target` atomically (a new file renamed over it); never writes through a link. On
// failure `target` is unchanged; the error text names the step that failed.
tessel::Status write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                  const InstallingUser& reader);

}  // namespace platform
