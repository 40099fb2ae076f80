/*
 * Keeps the listening ports in a fixed array of atomics, where 0 marks a free slot, so lookups
 * take no lock. add() claims a slot and returns a Registration that frees it on release; the two
 * target checks compare the port first and look at the host only on a match.
 */
#include "tessel/base/own_listeners.hpp"

#include <string>

#include "engine/route_query.hpp"

namespace tessel {

OwnListeners::Registration& OwnListeners::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        release();
        slot_ = o.slot_;
        // Emptied so that the source's destructor does not free the slot now held here.
        o.slot_ = nullptr;
    }
    return *this;
}

void OwnListeners::Registration::release() {
    if (slot_) slot_->store(0, std::memory_order_release);
    slot_ = nullptr;
}

OwnListeners::Registration OwnListeners::add(std::uint16_t port) {
    if (port == 0) return {};
    for (auto& slot : ports_) {
        // Set anew for each slot, since a failed exchange overwrites it with the port found there.
        std::uint16_t free = 0;
        if (slot.compare_exchange_strong(free, port, std::memory_order_acq_rel)) return Registration(&slot);
    }
    return {};
}

bool OwnListeners::contains(std::uint16_t port) const {
    // Without this, port 0 would match a free slot.
    if (port == 0) return false;
    for (const auto& slot : ports_)
        if (slot.load(std::memory_order_acquire) == port) return true;
    return false;
}

OwnListeners& own_listeners() {
    // Never deleted, so a Registration released during static destruction still points at a live
    // slot.
    static auto* own = new OwnListeners;
    return *own;
}

namespace {

// Every address of 127.0.0.0/8 reaches the local machine, and connecting to 0.0.0.0 does too.
bool reaches_this_machine(const boost::asio::ip::address& a) {
    if (!a.is_v4()) return false;
    return a.to_v4().is_loopback() || a.to_v4().is_unspecified();
}

}  // namespace

bool is_own_target(const OwnListeners& own, const net::Target& target) {
    if (!own.contains(target.port())) return false;
    if (const auto literal = target.address()) return reaches_this_machine(*literal);
    const std::string name = engine::normalize_domain(*target.name());
    // The dot matters: app.localhost matches, notlocalhost does not.
    return name == "localhost" || name.ends_with(".localhost");
}

bool is_own_endpoint(const OwnListeners& own, const boost::asio::ip::tcp::endpoint& at) {
    return own.contains(at.port()) && reaches_this_machine(at.address());
}

}  // namespace tessel
