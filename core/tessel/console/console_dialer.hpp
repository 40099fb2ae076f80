#pragma once
// The dialer of the console's start-up node: built as the service builds one, but with no
// bypass route in either mode and with the console's own failure texts.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "tessel/dial/dial_services.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace tessel {

// `config` as the start-up prepared it, `resolved` the server address it resolved. The error is
// the line the console logs before it exits.
boost::asio::awaitable<std::expected<SharedDialer, std::string>> build_console_dialer(config::Config config,
                                                                                      std::string resolved,
                                                                                      DialServices& services);

}  // namespace tessel
