/*
 * Answers whatever command name it is given with an "unknown method" error and ignores the value
 * passed along.
 */
#include "tessel/service_dispatch.hpp"

#include <fmt/format.h>

namespace tessel {

boost::asio::awaitable<std::expected<boost::json::value, std::string>> dispatch_command(std::string name,
                                                                                       boost::json::value) {
    co_return std::unexpected(fmt::format("unknown method: {}", name));
}

}  // namespace tessel
