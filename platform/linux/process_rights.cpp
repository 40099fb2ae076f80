/*
 * Tests the effective user id, not the real one, for root.
 */
#include "platform/process_rights.hpp"

#include <unistd.h>

namespace platform {

bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace platform
