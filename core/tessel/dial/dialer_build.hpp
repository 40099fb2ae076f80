#pragma once
// The one place where a node type becomes a protocol client: the Dialer of a node's Config,
// with the address its server resolved to.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "anytls/dialer.hpp"
#include "ovra2/client_config.hpp"
#include "tessel/dial/dial_services.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace tessel {

struct BuiltDialer {
    SharedDialer dialer;
    std::string resolved;  // what the node's server resolved to
};

// The step of a node's dialer build that failed, with the step's own error text. The service,
// the console start-up and the console switch word the steps differently, so they tell them
// apart by kind.
struct DialerBuildError {
    enum class Step { UnsupportedType, Ovra2Config, AnyTlsPool, MorphKey, MorphDialer };
    Step step = Step::UnsupportedType;
    std::string text;  // the step's error; for an unsupported type the kind name ("ovra")
};

// What a caller starts with a node's dialer. `warm`: the AnyTLS warm slots (proxy mode) and the
// Morph warm pool; the ovra2 pool's maintenance starts in proxy mode either way. `hold` lives as
// long as the dialer.
struct DialerStart {
    bool warm = true;
    std::shared_ptr<const void> hold;
};

// The one place where a node's `type` (exact match) becomes a dialer for the server at
// `resolved`; `config` is taken as the caller prepared it.
boost::asio::awaitable<std::expected<SharedDialer, DialerBuildError>> build_node_dialer(
    config::Config config, std::string resolved, DialServices& services, DialerStart start);

// "unsupported node_type <kind>; expected ovra_v2 / anytls / morph"
std::string unsupported_type_text(std::string_view kind);

// The service's build: the Config's own copy is built from ("anytls" nodes lose their entry
// candidates) and the server resolved first. In TUN mode the dialer holds a bypass lease on the
// server's address for its whole life; outside it the pool's maintenance or warm slots start at
// once. Errors are texts for the caller's log and reply. A TUN egress keeps its own lease on the
// server's addresses and passes `hold_server_route` false, so the address is counted once.
boost::asio::awaitable<std::expected<BuiltDialer, std::string>> build_dialer(config::Config config,
                                                                             DialServices& services,
                                                                             bool hold_server_route = true);

// The ovra2 client parameters of a node: the edge key first (nothing else happens when it is
// bad), then the domestic control addresses of the server as entry candidates. Pool size 16.
boost::asio::awaitable<std::expected<ovra2::Ovra2ClientConfig, std::string>> build_ovra2_client_config(
    config::Config config, std::string resolved, DialServices& services);

// The AnyTLS parameters of a node: the TLS name is `sni` unless empty, 0 session slots count as
// 1, and the certificate is always checked.
anytls::AnyTLSConfig anytls_params(const config::Config& config, std::string resolved);

// 200 ms after a switch, one extra ready connection for the new dialer.
boost::asio::awaitable<void> schedule_warm_one(SharedDialer dialer, std::string tag, std::uint16_t node_id);

}  // namespace tessel
