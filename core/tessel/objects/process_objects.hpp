#pragma once
// The process's own routing, sniffing, statistics and TUN state, as the listeners, the TUN engine
// and the statistics take them. Below the roles nothing reaches them: it is handed them.

#include "tessel/dial/dial_trait.hpp"
#include "tessel/proxy/proxy_env.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/tun/system_tcp.hpp"
#include "tessel/udp/forwarder.hpp"

namespace tessel::process_objects {

proxy::ProxyEnv proxy_env(std::shared_ptr<DialerSlot> dialers);
tun::TunTcpEnv tun_tcp_env();
udp::ForwarderEnv forwarder_env();
// One for the process: its figures are the process's.
StatsSources& stats_sources();

}  // namespace tessel::process_objects
