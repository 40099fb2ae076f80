#include "platform/child_lifetime.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

void end_with_parent() noexcept {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the prctl: then nobody would send it.
    if (::getppid() != parent) ::_exit(127);
}

}  // namespace platform
