#pragma once
// The rights the running process holds.

namespace platform {

// True when the process runs with administrator rights (elevated on Windows, root on Linux).
bool running_as_administrator();

}  // namespace platform
