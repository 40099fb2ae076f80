/*
 * Decides from the configuration alone how a node's UDP travels, doing no I/O. The node type picks
 * the branch, and for ovra_v2 the lane mode then chooses between a datagram lane and a stream
 * lane. Datagram lanes are fully assembled and validated here, while stream lanes come back as
 * bare markers for the caller to build. A validation failure becomes a disabled lane with its
 * reason and never an exception or another lane type.
 */
#include "tessel/dial/udp_lane.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>

#include "config/config.hpp"
#include "config/hex.hpp"
#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"

namespace tessel {
namespace {

using Plan = UdpLanePlan;

Plan settled(UdpLane lane, std::string message, bool warning) {
    return {Plan::Settled{std::move(lane), std::move(message), warning}};
}

// `reason` stays in the lane for later readers, while `message` is the tagged line for the log.
Plan disabled(std::string kind, std::string reason, std::string message, bool warning) {
    return settled(UdpLane{UdpLane::Disabled{std::move(kind), std::move(reason)}}, std::move(message),
                   warning);
}

// The resolved server address as "a.b.c.d" or "[v6]", nothing else, with the lane's port.
std::expected<boost::asio::ip::udp::endpoint, std::string> udp_endpoint(std::string_view host,
                                                                        std::uint16_t port) {
    if (auto v4 = net::parse_ipv4(host)) return boost::asio::ip::udp::endpoint(*v4, port);
    // The length check rules out "[]". For "[2001:db8::1]", 13 characters, the 11 between the
    // brackets are parsed; an IPv6 address without brackets ends in the error below.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        boost::system::error_code err;
        const std::string inner(host.substr(1, host.size() - 2));
        auto v6 = boost::asio::ip::make_address_v6(inner, err);
        if (!err) return boost::asio::ip::udp::endpoint(v6, port);
    }
    return std::unexpected(std::string("invalid socket address syntax"));
}

std::expected<UdpLane::Ovra2Native, std::string> native_lane(const config::Config& c,
                                                             std::string_view resolved) {
    // The checks run in the order port, key, address, and the first failure is the one reported.
    if (c.udp_port == 0) return std::unexpected(std::string("udp_port is 0"));
    auto key_text = engine::trim_unicode_space(c.ovra_v2_aead_key);
    // The general key steps in only when the specific one is blank. A specific key that is present
    // but malformed is an error and is not replaced.
    if (key_text.empty()) key_text = engine::trim_unicode_space(c.aead_key);
    auto key = config::decode_hex32(key_text);
    if (!key) return std::unexpected("bad ovra_v2_aead_key: " + key.error());
    auto server = udp_endpoint(resolved, c.udp_port);
    if (!server) return std::unexpected("bad ovra_v2 udp edge addr: " + server.error());
    return UdpLane::Ovra2Native{*server, *key, ovra2::derive_client_id(c.password), c.node_id};
}

}  // namespace

UdpLanePlan plan_udp_lane(const config::Config& c, std::string_view resolved, std::string_view tag) {
    if (c.type == "morph")
        return disabled("morph", "UDP proxy unsupported for Morph",
                        fmt::format("[{}] UDP proxy unsupported for Morph", tag), false);
    if (c.type == "anytls") return {Plan::AnyTlsStream{}};
    if (c.type == "ovra_v2") {
        const auto mode = engine::ascii_lower(engine::trim_unicode_space(c.udp_lane_mode));
        // Any other text, including an empty or misspelt mode, selects the stream lane without
        // looking at port or key.
        if (mode != "raw" && mode != "stun" && mode != "native") return {Plan::Ovra2Stream{}};
        // A failed datagram lane stays disabled: falling back to a stream lane would hide a
        // node configuration the operator has to fix.
        auto lane = native_lane(c, resolved);
        // The error is read twice in one call, so it must be copied and not moved.
        if (!lane)
            return disabled("ovra_v2", lane.error(),
                            fmt::format("[{}] Ovra v2 native UDP lane disabled: {}", tag, lane.error()),
                            true);
        return settled(UdpLane{std::move(*lane)}, fmt::format("[{}] Ovra v2 native UDP lane enabled", tag),
                       false);
    }
    // Reached by every type that matched no branch exactly; normalization affects only the text,
    // so "ANYTLS" ends here too.
    return settled(
        UdpLane{UdpLane::None{}},
        fmt::format("[{}] UDP lane disabled for node type {}", tag, config::normalize_node_kind(c.type)),
        false);
}

}  // namespace tessel
