/*
 * Reduces free-form node type and mode strings to fixed names, with a fallback instead of an
 * error.
 */
#include "config/config.hpp"

namespace tessel::config {

std::string_view normalize_node_kind(std::string_view type) {
    // This view points into the caller's text, so that text must outlive the result.
    if (type == "ovra_v2" || type == "morph" || type == "anytls") return type;
    return "ovra";
}

std::string_view effective_mode(const Config& config) {
    return config.mode == "proxy" ? "proxy" : "tun";
}

}  // namespace tessel::config
