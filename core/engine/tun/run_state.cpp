#include "engine/tun/run_state.hpp"

namespace tessel::engine::tun {

constinit SharedSlot<RunFlag> TUN_RUN_FLAG;
constinit SharedSlot<platform::TunSession> TUN_SESSION;

void signal_tun_stop() {
    // The flag first: the pump that the shutdown event wakes must find it clear.
    if (auto flag = TUN_RUN_FLAG.load()) flag->clear();
    if (auto session = TUN_SESSION.load()) (void)session->set_shutdown();
}

void clear_tun_globals() {
    TUN_RUN_FLAG.clear();
    TUN_SESSION.clear();
}

}  // namespace tessel::engine::tun
