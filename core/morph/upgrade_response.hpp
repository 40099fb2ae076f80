#pragma once
// What the client makes of the node's answer to the WebSocket upgrade: whether it accepted the
// offered subprotocol, and the texts a failed upgrade is logged with. The response comes from
// the network, so every text taken from it is bounded and made printable here.

#include <string>
#include <string_view>

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

namespace tessel::morph {

using UpgradeResponse = boost::beast::websocket::response_type;

// "101 Switching Protocols", or "<code> <unknown status code>".
std::string status_text(unsigned code);

// A header's value for the log: empty when absent or not visible ASCII and tabs.
std::string_view visible_header(const UpgradeResponse& res, std::string_view name);

// The first 256 bytes of a body as a quoted string, invalid UTF-8 replaced by U+FFFD.
std::string quoted_excerpt(std::string_view body);

// "status=<status> cf-ray=.. cf-cache=.. cf-mitigated=.. server=.. content-type=.. body=<excerpt>"
// for a declined upgrade.
std::string declined_details(const UpgradeResponse& res);

// Empty when the handshake succeeded and the node echoed `protocol`; else why it failed.
std::string upgrade_problem(const boost::system::error_code& ec, const UpgradeResponse& res,
                            std::string_view protocol);

}  // namespace tessel::morph
