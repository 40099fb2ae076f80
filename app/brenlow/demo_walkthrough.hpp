#pragma once
// The demo without a display of the user's: the app composed as main composes it, against the demo
// world, driven through its window as a user would: sign in on the login page, connect with the
// VPN switch, fetch a page through the app's proxy port while it says Connected (the backend must
// answer it with a 2xx status), tap another node, disconnect, quit from the tray's Quit. A
// screenshot of each step goes to the folder given; the system proxy must be as before once
// disconnected and once quit.
#include <filesystem>
#include <functional>
#include <string>

#include "testing/demo_world.hpp"

namespace brenlow::app {

struct WalkthroughOptions {
    std::filesystem::path screenshots;
    // Says what each step did (one line each).
    std::function<void(const std::string&)> say;
    // True once the walkthrough should stop early (a signal).
    std::function<bool()> interrupted;
};

// 0 when every step passed, else 1 (the failure and the app's recent log said).
int runWalkthrough(testing::DemoWorld& world, const WalkthroughOptions& options);

}  // namespace brenlow::app
