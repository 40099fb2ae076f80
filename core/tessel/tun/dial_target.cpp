#include "tessel/tun/dial_target.hpp"

#include "engine/unicode_text.hpp"
#include "tessel/proxy_route.hpp"

namespace tessel::tun {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_ascii_alnum(c) && c != '-') return false;
    return true;
}

bool valid_domain(std::string_view name) {
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.find('.') == std::string_view::npos) return false;
    for (;;) {
        const auto dot = name.find('.');
        if (!valid_label(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

// 1..65535, an optional leading '+'; 0 when the text is no such number.
std::uint16_t parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return 0;
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<TunDialTarget> parse_dial_target(std::string_view target, Bytes initial) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::InvalidInput, "target missing port");

    std::string_view host = engine::trim_unicode_space(target.substr(0, colon));
    const auto first = host.find_first_not_of("[]");
    host = first == std::string_view::npos ? std::string_view()
                                           : host.substr(first, host.find_last_not_of("[]") - first + 1);
    if (host.empty()) return fail(ErrorKind::InvalidInput, "invalid target host");
    if (!parse_ip_literal(host) && !valid_domain(host))
        return fail(ErrorKind::InvalidInput, "invalid target host");

    const std::uint16_t port = parse_port(target.substr(colon + 1));
    if (port == 0) return fail(ErrorKind::InvalidInput, "bad target port");
    return TunDialTarget{std::string(host), port, std::move(initial)};
}

bool is_pool_closed_error(const IoError& e) {
    return tessel::is_pool_closed_error(e);
}

}  // namespace tessel::tun
