/*
 * Turns a node's text settings into the parameters its connections use. build_ovra2_config decodes
 * the pre-shared key first and stops there if that fails, then fills the remaining fields from
 * trimmed settings with fallbacks, calling the carrier and client id helpers on the way. No state
 * is kept between calls, so equal inputs give equal results.
 */
#include "ovra2/client_config.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/hex.hpp"
#include "crypto/digest.hpp"
#include "ovra2/internal.hpp"
#include "ovra2/white_space.hpp"

namespace tessel::ovra2 {

std::string_view carrier_kind_name(CarrierKind kind) {
    switch (kind) {
        case CarrierKind::CarrierTls:
            return "carrier_tls";
        case CarrierKind::HoneyPotWss:
            return "honey_pot_wss";
        // Native leaves the switch instead of returning, so a value outside the enum also ends at
        // "native".
        case CarrierKind::Native:
            break;
    }
    return "native";
}

CarrierKind carrier_kind_from_transport(std::string_view transport) {
    const std::string t = ascii_lower(trim_white_space(transport));
    if (t == "tls" || t == "cross" || t == "carrier_tls") return CarrierKind::CarrierTls;
    if (t == "wss" || t == "websocket" || t == "honey_pot_wss") return CarrierKind::HoneyPotWss;
    return CarrierKind::Native;
}

ClientId derive_client_id(std::string_view password) {
    const auto digest = crypto::sha256(crypto::as_bytes(password));
    ClientId id;
    // The digest has 32 bytes and id.size() limits the copy to the first 16.
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

Result<Ovra2ClientConfig> build_ovra2_config(const config::Config& config, std::string_view resolved_server,
                                             std::vector<std::string> entry_candidates) {
    auto edge_psk = config::decode_hex32(config.ovra_v2_edge_psk);
    if (!edge_psk) return fail(ErrorKind::InvalidInput, "bad ovra_v2_edge_psk: " + edge_psk.error());

    Ovra2ClientConfig out;
    out.server = fmt::format("{}:{}", resolved_server, config.server_port);
    out.entry_candidates = std::move(entry_candidates);
    out.carrier = carrier_kind_from_transport(config.ovra_v2_transport);
    // The carrier's own SNI wins over the general one. The last resort is the server name as
    // configured, not resolved_server, so a resolved address does not replace the name.
    if (auto sni = trim_white_space(config.ovra_v2_carrier_sni); !sni.empty()) {
        out.carrier_sni = sni;
    } else if (auto plain = trim_white_space(config.sni); !plain.empty()) {
        out.carrier_sni = plain;
    } else {
        out.carrier_sni = config.server;
    }
    const auto path = trim_white_space(config.ovra_v2_ws_path);
    out.ws_path = path.empty() ? std::string("/api/sync") : std::string(path);
    out.edge_psk = *edge_psk;
    out.client_id = derive_client_id(config.password);
    out.pool_size = 16;
    out.node_id = config.node_id;
    out.insecure_skip_verify = config.ovra_v2_carrier_insecure_skip_verify;
    return out;
}

std::string ws_path_or_default(std::string_view configured) {
    const auto path = trim_white_space(configured);
    if (path.empty()) return "/api/sync";
    // A path that already starts with "/" comes back unchanged, so applying this twice is
    // harmless: "sync" gives "/sync", and "/sync" stays "/sync".
    if (path.front() == '/') return std::string(path);
    return "/" + std::string(path);
}

}  // namespace tessel::ovra2
