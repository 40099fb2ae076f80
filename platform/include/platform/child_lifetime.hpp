#pragma once
// A child that must not outlive the program that started it (tessel started by the app): on
// Windows the child goes into a job object that kills it when the parent's handle closes; here
// the kernel sends it SIGKILL when its parent dies.

namespace platform {

// Called in the freshly forked child before it executes the program. Async-signal-safe.
void end_with_parent() noexcept;

}  // namespace platform
