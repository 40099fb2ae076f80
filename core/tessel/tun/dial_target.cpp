/*
 * Accepts or refuses a target's host by its form alone, with no lookup; a target that carries no
 * name passes unexamined.
 */
#include "tessel/tun/dial_target.hpp"

#include <string>
#include <string_view>

#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"

namespace tessel::tun {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // Compares single bytes, so underscores and non-ASCII letters are refused.
    for (char c : label)
        if (!is_ascii_alnum(c) && c != '-') return false;
    return true;
}

bool valid_domain(std::string_view name) {
    // All trailing dots go, so "example.com." is checked as "example.com". A name without an inner
    // dot, such as "localhost", is then refused.
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.find('.') == std::string_view::npos) return false;
    for (;;) {
        const auto dot = name.find('.');
        // Without a further dot, substr takes the whole rest as the last label. "a..b" fails here
        // on its empty middle label.
        if (!valid_label(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

}  // namespace

Status check_dial_target(const net::Target& target) {
    if (const std::string* name = target.name()) {
        std::string_view host = engine::trim_unicode_space(*name);
        // For "[::1]" first is 1 and the last match 3, which leaves the three characters "::1"; a
        // host of brackets alone becomes empty.
        const auto first = host.find_first_not_of("[]");
        host = first == std::string_view::npos ? std::string_view()
                                               : host.substr(first, host.find_last_not_of("[]") - first + 1);
        if (host.empty()) return fail(ErrorKind::InvalidInput, "invalid target host");
        if (!net::parse_ip_literal(host) && !valid_domain(host))
            return fail(ErrorKind::InvalidInput, "invalid target host");
    }
    // Any port a packet carries is a port; the dial itself refuses 0.
    return Status{};
}

}  // namespace tessel::tun
