#pragma once
// The three ends of a routed TUN connection: Direct out of the physical interface, through the
// tunnel with its dial and retry, and the tunnel relay by the kind of the dialled stream.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"
#include "tessel/tun/dial_fn.hpp"
#include "tessel/tun/system_tcp.hpp"

namespace tessel::tun {

// Connects `target` within the Direct limit, sends `peeked`, and relays until both directions
// have ended or the relay has been idle both ways for the Direct idle limit. A connection that
// cannot be opened is closed, never sent through the tunnel.
boost::asio::awaitable<Status> tun_tcp_direct(std::uint64_t id, net::Target target, Bytes peeked,
                                              boost::asio::ip::tcp::socket client, const TunTcpEnv& env);

// Holds a proxy_sem permit to the end of the relay and a dial_sem permit for the dial, dials
// within the limit, once more after a closed ovra2 pool, writes what of `peeked` the dial did
// not send, and relays.
boost::asio::awaitable<Status> tun_tcp_proxy(std::uint64_t id, std::chrono::steady_clock::time_point started,
                                             net::Target target, Bytes peeked, boost::asio::ip::tcp::socket client,
                                             TunDialFn dial_fn, SharedSemaphore proxy_sem,
                                             SharedSemaphore dial_sem, const TunTcpEnv& env);

// A bare TCP remote (also an ovra2 stream on its native TCP carrier) is relayed by its socket;
// every other stream through its protocol. Idle limits follow the free share of `proxy_sem`.
// Both directions run at once and a half-close passes through; no error leaves it.
boost::asio::awaitable<void> tun_tcp_relay(std::uint64_t id, std::string final,
                                           boost::asio::ip::tcp::socket client, TunStream stream,
                                           SharedSemaphore proxy_sem, const TunTcpEnv& env);

// Every byte to the dialled stream (an ovra2 carrier flushed after them). "no conn" for a
// socket that is not open; a write that takes nothing is "write zero".
boost::asio::awaitable<Status> write_all_dialled(TunStream& stream, ByteView bytes);

}  // namespace tessel::tun
