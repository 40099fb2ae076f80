#pragma once
// The demo on the user's display: the demo account signed in through the account service (the
// session stored as a sign-in stores it), then the real `brenlow` opened over the demo world,
// ready for the user to connect. It ends when the app quits or when `interrupted` holds (a
// signal); the app is then asked to stop (SIGTERM: it stops tessel and takes its system proxy away)
// and, should it hang, killed.
#include <filesystem>
#include <functional>
#include <string>

#include "testing/demo_world.hpp"

namespace brenlow::app {

struct DesktopOptions {
    std::filesystem::path appProgram;
    std::function<void(const std::string&)> say;
    std::function<bool()> interrupted;
};

// The app's exit code, or 1 when the sign-in failed or the app left the system proxy changed.
int runOnDesktop(testing::DemoWorld& world, const DesktopOptions& options);

}  // namespace brenlow::app
