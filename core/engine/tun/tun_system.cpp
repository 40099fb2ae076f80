/*
 * Holds the process's current system behind a mutex and hands out shared references to it.
 * Installing another one keeps the old one alive and then points the dynamic bypass table at the
 * new routes.
 */
#include "engine/tun/tun_system.hpp"

#include <mutex>

#include "engine/tun/bypass.hpp"
#include "engine/tun/routes.hpp"

namespace tessel::engine::tun {

namespace {

struct Installed {
    std::mutex mu;
    std::shared_ptr<TunSystem> system;
    // Replaced systems stay alive: route operations handed out earlier still refer to them.
    std::vector<std::shared_ptr<TunSystem>> replaced;
};

Installed& installed() {
    static auto* holder = new Installed();
    return *holder;
}

}  // namespace

void install_tun_system(std::shared_ptr<TunSystem> system) {
    {
        auto& h = installed();
        std::lock_guard lock(h.mu);
        if (h.system) h.replaced.push_back(std::move(h.system));
        h.system = std::move(system);
    }
    // Done after the lock is released, since the mutex is not recursive and installed_tun_system()
    // takes it too.
    if (auto net = process_tun_net()) dynamic_bypass_table().set_ops(bypass_route_ops(*net));
}

std::shared_ptr<TunSystem> installed_tun_system() {
    auto& h = installed();
    std::lock_guard lock(h.mu);
    return h.system;
}

}  // namespace tessel::engine::tun
