/*
 * Parses the two client messages of a SOCKS5 handshake from a span that starts at the message's
 * first byte. Both parsers keep no state: they refuse what the bytes at hand already rule out, ask
 * for more while the message is short, and report its size once it is whole. The caller therefore
 * repeats the call with a longer buffer and removes the parsed bytes itself; whatever follows them
 * is left unread.
 */
#include "tessel/proxy/socks5_request.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "runtime/utf8_lossy.hpp"
#include "tessel/proxy/proxy_route.hpp"

namespace tessel::proxy {

namespace {

Socks5Parse need_more(bool at_eof, std::string_view error) {
    if (at_eof) return {Socks5Parse::Status::Error, 0, {}, {}, error};
    return {};
}

// The result keeps only a view of the text, so it has to be one that outlives the call, as the
// literals used here do.
Socks5Parse error(std::string_view text) {
    return {Socks5Parse::Status::Error, 0, {}, {}, text};
}

Socks5Parse done(std::size_t size, net::Target target) {
    std::string text = target.text();
    return {Socks5Parse::Status::Done, size, std::move(target), std::move(text), {}};
}

unsigned be16(std::span<const std::uint8_t> b, std::size_t at) {
    return (unsigned{b[at]} << 8) | b[at + 1];
}

}  // namespace

Socks5Parse parse_socks5_greeting(std::span<const std::uint8_t> b, bool at_eof) {
    // Judged on the first byte alone, so a client of another protocol is refused without waiting
    // for a second one.
    if (!b.empty() && b[0] != 5) return error("not SOCKS5");
    if (b.size() < 2) return need_more(at_eof, "not SOCKS5");
    const std::size_t size = 2 + std::size_t{b[1]};
    if (b.size() < size) return need_more(at_eof, "not SOCKS5");
    return {Socks5Parse::Status::Done, size, {}, {}, {}};
}

Socks5Parse parse_socks5_request(std::span<const std::uint8_t> b, bool at_eof) {
    if ((!b.empty() && b[0] != 5) || (b.size() >= 2 && b[1] != 1)) return error("bad SOCKS5 request");
    if (b.size() < 4) return need_more(at_eof, "bad SOCKS5 request");
    switch (b[3]) {
        case 1: {
            if (b.size() < 10) return need_more(at_eof, "short");
            const boost::asio::ip::address_v4 address({b[4], b[5], b[6], b[7]});
            return done(10, net::Target::of(address, be16(b, 8)));
        }
        case 3: {
            if (b.size() < 5) return need_more(at_eof, "short");
            const std::size_t len = b[4];
            // Four leading bytes, the length byte and two port bytes surround the name:
            // "example.com" with its 11 bytes makes 18.
            const std::size_t size = 7 + len;
            if (b.size() < size) return need_more(at_eof, "short");
            const std::string_view name(reinterpret_cast<const char*>(b.data() + 5), len);
            std::string text = fmt::format("{}:{}", utf8_lossy(name), be16(b, 5 + len));
            net::Target target = proxy_target(text);
            return {Socks5Parse::Status::Done, size, std::move(target), std::move(text), {}};
        }
        case 4: {
            if (b.size() < 22) return need_more(at_eof, "short");
            boost::asio::ip::address_v6::bytes_type address{};
            std::copy_n(b.begin() + 4, 16, address.begin());
            return done(22, net::Target::of(boost::asio::ip::address_v6(address), be16(b, 20)));
        }
        default:
            return error("bad atyp");
    }
}

}  // namespace tessel::proxy
