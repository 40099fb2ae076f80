#pragma once
// The switch paths of a running service session. Each runs on the session the dispatcher took
// out of the slot, with the slot's write side held, and leaves the session in a state that can
// go back into the slot whatever the outcome.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "tessel/service/service_session.hpp"

namespace tessel {

using SwitchResult = std::expected<void, std::string>;

// Same node or another, TUN to TUN: a new egress generation, probed unless a recent result
// vouches for the node, takes over while the engine keeps running.
boost::asio::awaitable<SwitchResult> swap_tun_egress(ServiceSession& session, config::Config next);
// Proxy to proxy: a new dialer replaces the old one, which is closed.
boost::asio::awaitable<SwitchResult> swap_proxy_dialer(ServiceSession& session, config::Config next);
// Mode and node both change: the old pipeline goes, a new one is started. The new session, or
// the start's error text with nothing running.
boost::asio::awaitable<std::expected<ServiceSession, std::string>> rebuild_session(ServiceSession session,
                                                                                   config::Config next);
// Same node, proxy to TUN: the session gains an egress slot and an engine; the listeners stay.
boost::asio::awaitable<SwitchResult> hot_switch_to_tun(ServiceSession& session, config::Config next);
// Same node, TUN to proxy: the engine and the egress slot go; the listeners and dialer stay.
boost::asio::awaitable<SwitchResult> hot_switch_to_proxy(ServiceSession& session, config::Config next);

}  // namespace tessel
