#include "engine/tun/run_flag.hpp"

#include <algorithm>

namespace tessel::engine::tun {

void RunFlag::clear() {
    running_.store(false, std::memory_order_release);
    std::lock_guard lock(mu_);
    for (auto& [id, wake] : wakes_)
        wake();
}

RunFlag::WakeId RunFlag::on_clear(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    const auto id = next_id_++;
    // Checked under the lock: a clear() that ran before it has already walked the list.
    if (!is_set()) wake();
    wakes_.emplace_back(id, std::move(wake));
    return id;
}

void RunFlag::remove(WakeId id) {
    std::lock_guard lock(mu_);
    std::erase_if(wakes_, [id](const auto& w) { return w.first == id; });
}

}  // namespace tessel::engine::tun
