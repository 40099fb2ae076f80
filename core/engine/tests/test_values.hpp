#pragma once
// Short makers of the values the engine tests write again and again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "config/rule_def.hpp"
#include "engine/dns_codec.hpp"
#include "engine/ipv4.hpp"
#include "engine/route_query.hpp"

namespace tessel::engine {

inline constexpr auto D = RouteAction::Direct;
inline constexpr auto P = RouteAction::Proxy;
inline constexpr auto R = RouteAction::Reject;

inline Ipv4 ip(const char* text) {
    return boost::asio::ip::make_address_v4(text);
}

// The address in host order, as the rule tables hold it.
inline std::uint32_t ip_bits(const char* text) {
    return boost::asio::ip::make_address_v4(text).to_uint();
}

template <std::size_t N>
Bytes bytes(const std::uint8_t (&a)[N]) {
    return Bytes(a, a + N);
}

inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline config::RuleDef def(std::string type, std::string value, std::string action,
                           std::optional<std::string> network = {}, std::optional<std::uint16_t> port = {}) {
    return {std::move(type), std::move(value), std::move(action), std::move(network), port};
}

}  // namespace tessel::engine
