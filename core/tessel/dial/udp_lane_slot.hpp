#pragma once
// The UDP lane of the current node with its generation: written when a node is chosen or
// switched, read by the UDP forwarder for every packet and every new proxy flow. The generation
// rises by one at every install, so flows, end notices and the node circuit of an earlier node
// are recognised as stale. Beside it the speed-observation switch, which every lane selection
// stores with the lane.

#include <cstdint>
#include <shared_mutex>

#include "tessel/dial/udp_lane.hpp"

namespace tessel {

// A lane as handed to a reader: one more reference to its pool, and the generation read under
// the same lock.
struct LaneCopy {
    UdpLane lane;
    std::uint64_t generation = 0;
};

class UdpLaneHolder {
  public:
    // Replaces the lane and raises the generation. The replaced lane's pool is closed (ovra2) or
    // cancelled (AnyTLS) after the lock is released; flows that still hold it keep their copy.
    void install(UdpLane lane);
    // Never waits beyond the copy; before the first install: no lane, generation 0.
    LaneCopy current() const;

  private:
    mutable std::shared_mutex mu_;
    UdpLane lane_;
    std::uint64_t generation_ = 0;
};

// The process's holder.
UdpLaneHolder& udp_lane_holder();

void install_udp_lane(UdpLane lane);
LaneCopy current_udp_lane();

// The configuration's speed-observation switch (see udp/speed_observation.hpp).
void set_speed_observation_switch(bool on);
bool speed_observation_switch();

}  // namespace tessel
