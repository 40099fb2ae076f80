#pragma once
// The TUN engine: one task that brings up the adapter `Ovra` and the whole TUN data path,
// serves the SystemTCP listener until the engine is stopped, and undoes its system changes.
//
// What a run changes on the system is recorded as it goes, so a start that fails half-way
// takes back exactly what it did, and a run that was killed is cleaned up by the next start
// before it adds anything. A pump or writer thread that dies, or an accept that fails, while
// the engine is meant to run ends the engine with an error, so its owner never takes an engine
// that ended on its own for one that was stopped. However a run ends, its data path is stopped
// (flag and session shutdown) before the process-wide slots are emptied.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/io_error.hpp"
#include "runtime/oneshot.hpp"
#include "tessel/tun/dial_fn.hpp"
#include "tessel/tun/system_tcp.hpp"
#include "tessel/udp/forwarder.hpp"

namespace tessel::tun {

// Success once routes, the SystemTCP listener and the firewall step are done, or the text
// "configure_routes: <error>"; dropped unsent on every other failure.
using RoutesReady = runtime::OneShot<std::expected<void, std::string>>;

struct TunEngineOptions {
    std::optional<RoutesReady::Sender> routes_ready;
    TunDialFn dial_fn;
    // The node's server host: a name or an IPv4 literal.
    std::string server;
    // The configured MTU; clamped to 576..1500 where it is applied.
    std::uint16_t mtu = 1500;
    // What the run's TCP connections and UDP flows consult.
    TunTcpEnv tcp;
    udp::ForwarderEnv udp;
};

// Returns after a normal end of the accept loop, or with the error that ended the engine.
boost::asio::awaitable<Status> run_tun_engine(TunEngineOptions options);

}  // namespace tessel::tun
