/*
 * Parses the client's SOCKS5 messages from the start of a growing buffer without keeping state. A
 * caller passes all bytes so far again after each read; NeedMore asks for more, and Done gives the
 * size to drop before the next message. Wrong leading bytes are refused as soon as they are seen,
 * even in an incomplete message.
 */
#include "tessel/socks5_request.hpp"

#include <array>

#include <fmt/format.h>

#include "runtime/utf8_lossy.hpp"

namespace tessel {

namespace {

// The default result is NeedMore; the error text is used only once the input has ended.
Socks5Parse need_more(bool at_eof, std::string_view error) {
    if (at_eof) return {Socks5Parse::Status::Error, 0, {}, error};
    return {};
}

Socks5Parse error(std::string_view text) {
    return {Socks5Parse::Status::Error, 0, {}, text};
}

unsigned be16(std::span<const std::uint8_t> b, std::size_t at) {
    return (unsigned{b[at]} << 8) | b[at + 1];
}

}  // namespace

Socks5Parse parse_socks5_greeting(std::span<const std::uint8_t> b, bool at_eof) {
    if (!b.empty() && b[0] != 5) return error("not SOCKS5");
    if (b.size() < 2) return need_more(at_eof, "not SOCKS5");
    // Two fixed bytes plus one per method: a count of 2 makes a message of 4 bytes. A count of 0
    // is accepted.
    const std::size_t size = 2 + std::size_t{b[1]};
    if (b.size() < size) return need_more(at_eof, "not SOCKS5");
    return {Socks5Parse::Status::Done, size, {}, {}};
}

Socks5Parse parse_socks5_request(std::span<const std::uint8_t> b, bool at_eof) {
    if ((!b.empty() && b[0] != 5) || (b.size() >= 2 && b[1] != 1)) return error("bad SOCKS5 request");
    if (b.size() < 4) return need_more(at_eof, "bad SOCKS5 request");
    switch (b[3]) {
        case 1: {
            if (b.size() < 10) return need_more(at_eof, "short");
            return {Socks5Parse::Status::Done,
                    10,
                    fmt::format("{}.{}.{}.{}:{}", b[4], b[5], b[6], b[7], be16(b, 8)),
                    {}};
        }
        case 3: {
            if (b.size() < 5) return need_more(at_eof, "short");
            const std::size_t len = b[4];
            // Four header bytes, the length byte, the name and two port bytes: an 11-byte name
            // gives 18, with its port at offset 16.
            const std::size_t size = 7 + len;
            if (b.size() < size) return need_more(at_eof, "short");
            const std::string_view name(reinterpret_cast<const char*>(b.data() + 5), len);
            // The bytes come from the client and need not be UTF-8, hence the lossy conversion
            // before they enter the target text.
            return {Socks5Parse::Status::Done,
                    size,
                    fmt::format("{}:{}", utf8_lossy(name), be16(b, 5 + len)),
                    {}};
        }
        case 4: {
            if (b.size() < 22) return need_more(at_eof, "short");
            const std::span<const std::uint8_t, 16> address(b.data() + 4, 16);
            return {
                Socks5Parse::Status::Done, 22, fmt::format("[{}]:{}", ipv6_text(address), be16(b, 20)), {}};
        }
        default:
            return error("bad atyp");
    }
}

std::string ipv6_text(std::span<const std::uint8_t, 16> b) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = be16(b, 2 * i);

    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xffff;
    // Has to come before the zero-run search, which would print the last four bytes as two hex
    // groups.
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    std::size_t best_at = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        // Strictly greater, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best_at = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group stays "0"; index 8 is never reached by the loop below.
    if (best_len < 2) best_at = 8;

    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_at) {
            out += "::";
            // Together with the loop's own increment this skips the whole run: one at 2 of length
            // 2 continues at 4.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

}  // namespace tessel
