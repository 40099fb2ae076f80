#pragma once
// The one place where a node type becomes a protocol client: the Dialer of a node's Config,
// with the address its server resolved to.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "anytls/dialer.hpp"
#include "ovra2/client_config.hpp"
#include "tessel/dial_services.hpp"
#include "tessel/dial_trait.hpp"

namespace tessel {

struct BuiltDialer {
    SharedDialer dialer;
    std::string resolved;  // what the node's server resolved to
};

// The Config's own copy is built from ("anytls" nodes lose their entry candidates). In TUN
// mode the dialer holds a bypass lease on the server's address for its whole life; outside it
// the pool's maintenance or warm slots start at once. Errors are texts for the caller's log and reply.
// A TUN egress keeps its own lease on the server's addresses and passes `hold_server_route`
// false, so the address is counted once.
boost::asio::awaitable<std::expected<BuiltDialer, std::string>> build_dialer(
    config::Config config, DialServices& services = dial_services(), bool hold_server_route = true);

// The ovra2 client parameters of a node: the edge key first (nothing else happens when it is
// bad), then the domestic control addresses of the server as entry candidates. Pool size 16.
boost::asio::awaitable<std::expected<ovra2::Ovra2ClientConfig, std::string>> build_ovra2_client_config(
    config::Config config, std::string resolved, DialServices& services);

// The AnyTLS parameters of a node: the TLS name is `sni` unless empty, 0 session slots count as
// 1, and the certificate is always checked.
anytls::AnyTLSConfig anytls_params(const config::Config& config, std::string resolved);

// The Morph dialer of a node; `mode` is 2 for traffic and 1 for a URL test. A bad
// `morph_static_pub` is told apart from a failed build: each caller words the two differently.
struct MorphBuildError {
    bool bad_key = false;
    std::string text;
};
boost::asio::awaitable<std::expected<std::shared_ptr<morph::MorphDialer>, MorphBuildError>> build_morph(
    const config::Config& config, std::string resolved, std::uint64_t mode);

// The new ovra2 pool of a node's dialer; in proxy mode its maintenance starts at once. `hold`
// lives as long as the dialer.
boost::asio::awaitable<SharedDialer> new_ovra2_dialer(ovra2::Ovra2ClientConfig config, bool proxy_mode,
                                                      std::shared_ptr<const void> hold = {});

// 200 ms after a switch, one extra ready connection for the new dialer.
boost::asio::awaitable<void> schedule_warm_one(SharedDialer dialer, std::string tag, std::uint16_t node_id);

}  // namespace tessel
