#pragma once
// Service mode's command dispatcher: every control API request becomes one command (a name and
// a JSON parameter) that reads or changes the one service session of the process.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace tessel {

class ServiceSessionSlot;
struct ServiceEnv;

using CommandReply = std::expected<boost::json::value, std::string>;

// A JSON reply, or the error text the route wraps as {"error": text}. Calls may run at once;
// the session lock orders them. A command runs to its end even when its requester goes away.
boost::asio::awaitable<CommandReply> dispatch_command(std::string name, boost::json::value params);

// The same on a given slot and environment.
boost::asio::awaitable<CommandReply> dispatch_command(std::string name, boost::json::value params,
                                                      ServiceSessionSlot& slot, ServiceEnv& env);

}  // namespace tessel
