#pragma once

#include <cstdint>
#include <expected>

#include "platform/service_manager.hpp"

namespace platform {

// The failure of a service call, from its Windows error code.
inline std::unexpected<tessel::IoError> fail_code(std::uint32_t code) {
    return std::unexpected(service_error(code));
}

}  // namespace platform
