/*
 * Judges the answer to a WebSocket upgrade and turns a refusal into one log line. upgrade_problem
 * decides whether the upgrade stands, and declined_details gathers the status, a few headers and
 * the start of the body. Header values are shown whole or not at all, while the body is repaired
 * byte by byte and quoted.
 */
#include "morph/upgrade_response.hpp"

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "runtime/debug_text.hpp"
#include "runtime/utf8.hpp"

namespace tessel::morph {

namespace http = boost::beast::http;

namespace {

}  // namespace

std::string status_text(unsigned code) {
    const auto status = http::int_to_status(code);
    if (status == http::status::unknown) return fmt::format("{} <unknown status code>", code);
    const auto reason = http::obsolete_reason(status);
    return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

// The view points into res and must not outlive it or a change to that header.
std::string_view visible_header(const UpgradeResponse& res, std::string_view name) {
    const auto it = res.find(boost::beast::string_view(name.data(), name.size()));
    if (it == res.end()) return {};
    const auto v = it->value();
    const std::string_view value(v.data(), v.size());
    // A single byte outside the range, 0x7F included, blanks the whole value.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    return value;
}

std::string quoted_excerpt(std::string_view body) {
    // The cut may fall inside a character, whose remaining bytes then each become U+FFFD.
    body = body.substr(0, 256);
    std::string text;
    std::size_t i = 0;
    while (i < body.size()) {
        const auto b0 = static_cast<unsigned char>(body[i]);
        const std::size_t len = b0 < 0x80           ? 1
                                : (b0 >> 5) == 0x6  ? 2
                                : (b0 >> 4) == 0xE  ? 3
                                : (b0 >> 3) == 0x1E ? 4
                                                    : 0;
        char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool ok = len > 0 && i + len <= body.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(body[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            c = c << 6 | (b & 0x3F);
        }
        // Rejects overlong forms by the least value each length may encode: C0 AF decodes to 0x2F,
        // below 0x80, so it is invalid.
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (c < min_for_len[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        append_utf8(text, ok ? c : 0xFFFD);
        // After a bad sequence only one byte is skipped, so a valid character right behind it is
        // still found.
        i += ok ? len : 1;
    }
    return debug_quoted(text);
}

std::string declined_details(const UpgradeResponse& res) {
    return fmt::format("status={} cf-ray={} cf-cache={} cf-mitigated={} server={} content-type={} body={}",
                       status_text(res.result_int()), visible_header(res, "cf-ray"),
                       visible_header(res, "cf-cache-status"), visible_header(res, "cf-mitigated"),
                       visible_header(res, "server"), visible_header(res, "content-type"),
                       quoted_excerpt(res.body()));
}

std::string upgrade_problem(const boost::system::error_code& ec, const UpgradeResponse& res,
                            std::string_view protocol) {
    // The handshake error comes first, since the header only matters once the upgrade itself went
    // through.
    if (ec) return ec.message();
    const auto it = res.find(http::field::sec_websocket_protocol);
    if (it == res.end() || std::string_view(it->value().data(), it->value().size()) != protocol)
        return "WebSocket protocol error: the server did not echo the offered subprotocol";
    return {};
}

}  // namespace tessel::morph
