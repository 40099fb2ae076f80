#pragma once

#include <cstdint>

#include "engine/ipv4.hpp"
#include "engine/tun/nat_table.hpp"

namespace tessel::udp {

// Where the replies of a flow go: they come from the flow key's destination and go to its
// source.
struct ReplyAddresses {
    engine::Ipv4 source;
    std::uint16_t source_port = 0;
    engine::Ipv4 destination;
    std::uint16_t destination_port = 0;

    static ReplyAddresses of(const engine::tun::FlowKey& key) {
        return {key.dst_ip, key.dst_port, key.src_ip, key.src_port};
    }
};

}  // namespace tessel::udp
