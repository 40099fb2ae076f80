/*
 * Reads the client's first bytes from a TCP connection and searches them for a host name, in a TLS
 * ClientHello or an HTTP request head. sniff_target collects reads into one buffer under a single
 * deadline; after each read both probes run again from the start of that buffer, as they keep no
 * state between calls. Once the bytes decide the matter, or reading ends, conclude turns buffer
 * and stop reason into the result and updates the counters and the failure cache. Names from
 * either protocol pass through validate_sniffed_host, so a result only carries a lower-cased name
 * with at least two labels.
 */
#include "engine/sniffer.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kSnifferLog = "tessel::sniffer";
constexpr std::size_t kBufferGoal = 1500;
constexpr std::size_t kReadArea = 4096;
constexpr std::uint16_t kDefaultKeyPort = 443;
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

// Clients of the push-notification and DNS services of a phone platform connect to addresses
// they picked themselves; moving those connections onto a name would break them.
constexpr std::array<std::string_view, 2> kSkipSuffixes = {".push.apple.com", ".dns.apple.com"};

constexpr std::array<std::string_view, 8> kMethods = {"GET ",  "POST ",    "PUT ",   "DELETE ",
                                                      "HEAD ", "OPTIONS ", "PATCH ", "CONNECT "};

// Used by conclude only when the buffer is empty. Parsed also stands for bytes that cannot match
// and for a buffer that reached its goal.
enum class StopReason { Parsed, Timeout, Error, Eof };

std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::size_t be16(ByteView b, std::size_t at) {
    return (std::size_t{b[at]} << 8) | b[at + 1];
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The listed suffixes begin with a dot, so "x.push.apple.com" is on the list and "push.apple.com"
// itself is not.
bool on_skip_list(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return std::any_of(kSkipSuffixes.begin(), kSkipSuffixes.end(),
                       [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
        return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
}

// A Host header value split once: the validated name and the port digits written after it ("" for
// none); nothing for IPv6 literals, stray colons and invalid names.
struct HostValue {
    std::string name;
    std::string port;
};

std::optional<HostValue> host_value_parts(std::string_view value) {
    value = trim_unicode_space(value);
    if (value.empty() || value.front() == '[') return std::nullopt;
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) {
        auto name = validate_sniffed_host(value);
        if (!name) return std::nullopt;
        return HostValue{std::move(*name), {}};
    }
    const std::string_view host = value.substr(0, colon);
    const std::string_view port = value.substr(colon + 1);
    // The split is at the last colon, so a colon left in the host part means an unbracketed IPv6
    // literal or a stray one. "Example.com:8080" gives "example.com" and "8080".
    if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit) ||
        host.find(':') != std::string_view::npos)
        return std::nullopt;
    auto name = validate_sniffed_host(host);
    if (!name) return std::nullopt;
    return HostValue{std::move(*name), std::string(port)};
}

// The failure cache's key of a target: its IPv4 address (any for a name), and its port (443,
// taken to be TLS, when the listener could not read one).
struct FailureKey {
    Ipv4 address;
    std::uint16_t port;
};

FailureKey failure_key(const net::Target& target) {
    const auto* v4 = target.ipv4();
    return {v4 ? *v4 : Ipv4::any(),
            target.port_fault() == net::PortFault::None ? target.port() : kDefaultKeyPort};
}

// A sniffed name that takes the place of another host is counted and logged.
void note_override(SniffCounters& counters, std::string_view what, const net::Target& next,
                   const net::Target& target) {
    if (next == target) return;
    counters.sniff_override++;
    TLOG_DEBUG(kSnifferLog, "[Sniffer] {}: {} (was {})", what, next.text(), target.text());
}

// Probes the final buffer once more and books one outcome. A usable name clears the destination's
// failures; a skip-listed name leaves them as they are; an empty buffer or a half-finished match
// adds one; bytes that both probes reject add none.
SniffResult conclude(const net::Target& target, Bytes buffer, StopReason reason, SniffFailureCache& failures,
                     SniffCounters& counters) {
    const FailureKey key = failure_key(target);
    if (buffer.empty()) {
        counters.sniff_miss++;
        switch (reason) {
            case StopReason::Timeout:
                counters.sniff_miss_timeout++;
                break;
            case StopReason::Error:
                counters.sniff_miss_error++;
                break;
            case StopReason::Eof:
            case StopReason::Parsed:
                counters.sniff_miss_eof++;
                break;
        }
        record_sniff_failure(failures, key.address, key.port);
        return {{}, false, std::nullopt};
    }

    const SniffProbe tls = sniff_tls_sni(buffer);
    if (tls.kind == SniffProbe::Kind::Found) {
        counters.sniff_tls++;
        if (on_skip_list(tls.value)) {
            TLOG_DEBUG(kSnifferLog, "[Sniffer] SNI: {} (skip-domain)", tls.value);
            return {std::move(buffer), true, std::nullopt};
        }
        clear_sniff_failure(failures, key.address, key.port);
        note_override(counters, "SNI", net::Target::named(tls.value, target.port()), target);
        return {std::move(buffer), true, tls.value};
    }

    const SniffProbe http = sniff_http_host(buffer);
    if (http.kind == SniffProbe::Kind::Found) {
        counters.sniff_http++;
        // The connection keeps its own port: a port in the Host header is whatever the client
        // wrote and must not redirect the connection elsewhere.
        const std::string& name = http.name;
        // The whole value is tested: a Host written with a port is not on the list.
        if (on_skip_list(http.value)) {
            TLOG_DEBUG(kSnifferLog, "[Sniffer] Host: {} (skip-domain)", http.value);
            return {std::move(buffer), true, std::nullopt};
        }
        clear_sniff_failure(failures, key.address, key.port);
        note_override(counters, "Host", net::Target::named(name, target.port()), target);
        return {std::move(buffer), true, name};
    }

    counters.sniff_miss++;
    counters.sniff_miss_parse++;
    if (tls.kind == SniffProbe::Kind::NoMatch && http.kind == SniffProbe::Kind::NoMatch) {
        // 0x16 marks a TLS handshake record and 0x01 a ClientHello, so this counts a hello without
        // a usable server name, including one whose name failed validation.
        if (buffer.size() >= 6 && buffer[0] == 0x16 && buffer[5] == 0x01)
            counters.sniff_miss_no_sni++;
        else
            counters.sniff_miss_not_protocol++;
    } else {
        record_sniff_failure(failures, key.address, key.port);
    }
    return {std::move(buffer), false, std::nullopt};
}

}  // namespace

void SniffCounters::reset() {
    // A counter added to the struct must be added to this list too. Each store is atomic by itself
    // only, so a reader may see some counters cleared and others not yet.
    for (auto* c : {&sniff_tls, &sniff_http, &sniff_override, &sniff_miss, &sniff_miss_timeout,
                    &sniff_miss_eof, &sniff_miss_error, &sniff_miss_parse, &sniff_miss_no_sni,
                    &sniff_miss_not_protocol, &sniff_skip_cache})
        c->store(0);
}

SniffCounters& sniff_counters() {
    static SniffCounters counters;
    return counters;
}

namespace {

// Whether the bytes held decide the sniff, so that nothing more is read.
bool decided(const Bytes& buffer) {
    const auto tls = sniff_tls_sni(buffer).kind;
    const auto http = sniff_http_host(buffer).kind;
    if (tls == SniffProbe::Kind::Found || http == SniffProbe::Kind::Found) return true;
    // Both must refuse: "GE" is already no TLS but may still grow into "GET ", so reading goes on.
    if (tls == SniffProbe::Kind::NoMatch && http == SniffProbe::Kind::NoMatch) return true;
    return buffer.size() >= kBufferGoal;
}

}  // namespace

// `conn`, `failures` and `counters` are held by reference across suspensions, so they must outlive
// the coroutine; the target and the early bytes are its own.
asio::awaitable<SniffResult> sniff_target(asio::ip::tcp::socket& conn, net::Target target,
                                          std::chrono::milliseconds time_limit, SniffFailureCache& failures,
                                          SniffCounters& counters, Bytes early) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    Bytes buffer = std::move(early);
    if (!buffer.empty() && decided(buffer))
        co_return conclude(target, std::move(buffer), StopReason::Parsed, failures, counters);
    buffer.reserve(kBufferGoal);
    std::array<std::uint8_t, kReadArea> area{};
    asio::steady_timer timer(conn.get_executor());
    // Set once, outside the loop: each pass waits for the same instant, so a client sending one
    // byte at a time gains no extra time.
    timer.expires_at(deadline);
    StopReason reason = StopReason::Parsed;

    for (;;) {
        // The group hands back the read's result even when the timer won, so bytes that
        // arrived in the same instant are kept rather than lost with the cancelled read.
        auto group = asio::experimental::make_parallel_group(
            conn.async_read_some(asio::buffer(area), asio::deferred), timer.async_wait(asio::deferred));
        // wait_for_one cancels the slower operation, but the group completes only after both have
        // ended, so no read is still writing to `area` when the coroutine resumes.
        auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        const auto outcome = co_await std::move(wait);
        const auto& order = std::get<0>(outcome);
        const boost::system::error_code read_ec = std::get<1>(outcome);
        const std::size_t n = std::get<2>(outcome);

        if (n > 0) {
            buffer.insert(buffer.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
            if (decided(buffer)) break;
            // A client that keeps sending can win the race against a timer already due, so the
            // clock is checked here as well.
            if (std::chrono::steady_clock::now() >= deadline) {
                reason = StopReason::Timeout;
                break;
            }
            continue;
        }
        // order[0] is the index of whichever finished first, 0 for the read and 1 for the timer.
        // It is tested before read_ec because a timer win cancels the read, and that cancellation
        // would otherwise count as an error.
        if (order[0] == 1)
            reason = StopReason::Timeout;
        else if (read_ec && read_ec != asio::error::eof)
            reason = StopReason::Error;
        else
            reason = StopReason::Eof;
        break;
    }
    co_return conclude(target, std::move(buffer), reason, failures, counters);
}

SniffProbe sniff_tls_sni(ByteView b) {
    const std::size_t len = b.size();
    if (len <= 43) return (len == 0 || b[0] == 0x16) ? SniffProbe::need_more() : SniffProbe::no_match();
    if (b[0] != 0x16 || b[5] != 0x01) return SniffProbe::no_match();

    // Offset 43 comes after the 5-byte record header, the 4-byte handshake header, 2 bytes of
    // version and 32 of random.
    const std::size_t session_id = b[43];
    if (46 + session_id > len) return SniffProbe::need_more();
    const std::size_t ciphers = be16(b, 44 + session_id);
    const std::size_t compression_at = 46 + session_id + ciphers;
    if (compression_at >= len) return SniffProbe::need_more();
    const std::size_t compression = b[compression_at];
    // The 3 covers the compression length byte and the 2-byte extensions length. With a 32-byte
    // session ID, 34 bytes of cipher suites and one compression method, compression_at is 112 and
    // ext_start 116.
    const std::size_t ext_start = compression_at + compression + 3;
    if (ext_start > len) return SniffProbe::need_more();
    const std::size_t ext_len = be16(b, compression_at + compression + 1);
    const std::size_t ext_end = ext_start + ext_len;
    // Bytes 3 and 4 hold the record's length. With 512 there the record takes 517 bytes: at 400
    // held the rest may still come, at 517 the extensions overrun their record and cannot match.
    if (ext_end > len) return len < be16(b, 3) + 5 ? SniffProbe::need_more() : SniffProbe::no_match();
    if (ext_len == 0) return SniffProbe::no_match();

    std::size_t at = ext_start;
    for (;;) {
        if (at + 4 > len) return SniffProbe::no_match();
        // Type 0 is server_name. Other extensions are passed by their 4-byte header and body, so
        // `at` grows by at least 4 and the loop ends.
        if (be16(b, at) == 0) break;
        at += 4 + be16(b, at + 2);
        if (at >= ext_end) return SniffProbe::no_match();
    }
    // Only the first entry of the server name list counts.
    if (len < at + 9) return SniffProbe::need_more();
    // From `at`, type and length take 4 bytes, the list length 2, the name type 1 and the name
    // length 2, so the name starts at 9. Only name type 0, a host name, is accepted.
    if (b[at + 6] != 0) return SniffProbe::no_match();
    const std::size_t name_len = be16(b, at + 7);
    if (len < at + 9 + name_len) return SniffProbe::need_more();
    const std::string_view name = as_text(b.subspan(at + 9, name_len));
    if (!is_valid_utf8(name)) return SniffProbe::no_match();
    auto valid = validate_sniffed_host(name);
    return valid ? SniffProbe::found(std::move(*valid)) : SniffProbe::no_match();
}

SniffProbe sniff_http_host(ByteView b) {
    if (b.empty()) return SniffProbe::need_more();
    const std::string_view text = as_text(b);
    // Text shorter than a method is compared the other way round, so "PO" passes as the start of
    // "POST ".
    const bool method = std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) {
        return text.size() >= m.size() ? text.starts_with(m) : m.starts_with(text);
    });
    if (!method) return SniffProbe::no_match();
    // A read can end inside a multi-byte character, so invalid text is not refused yet.
    if (!is_valid_utf8(text)) return SniffProbe::need_more();

    std::size_t line_start = text.find('\n');
    if (line_start == std::string_view::npos) return SniffProbe::need_more();
    ++line_start;
    // Only complete lines are read: a Host line cut by the end of a read could name a prefix
    // of the real host.
    for (std::size_t eol; (eol = text.find('\n', line_start)) != std::string_view::npos;
         line_start = eol + 1) {
        std::string_view line = text.substr(line_start, eol - line_start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A blank line ends the headers; what follows is body and must not be taken for a Host
        // line.
        if (line.empty()) break;
        if (line.size() > 5 && iequals_ascii(line.substr(0, 5), "host:")) {
            const std::string_view value = trim_unicode_space(line.substr(5));
            // An empty Host is passed over and a later one may count; the first with a value
            // decides, valid or not.
            if (value.empty()) continue;
            auto host = host_value_parts(value);
            if (!host) return SniffProbe::no_match();
            std::string written = host->port.empty() ? host->name : host->name + ":" + host->port;
            return SniffProbe::found(std::move(written), std::move(host->name));
        }
    }
    const bool head_complete =
        text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos;
    return head_complete ? SniffProbe::no_match() : SniffProbe::need_more();
}

std::optional<std::string> parse_host_value(std::string_view value) {
    auto host = host_value_parts(value);
    if (!host) return std::nullopt;
    if (host->port.empty()) return std::move(host->name);
    return host->name + ":" + host->port;
}

std::optional<std::string> validate_sniffed_host(std::string_view candidate) {
    candidate = trim_unicode_space(candidate);
    while (!candidate.empty() && candidate.back() == '.')
        candidate.remove_suffix(1);
    // Trailing dots are gone before the length is measured, so "Example.COM." counts as 11 bytes
    // and becomes "example.com".
    if (candidate.empty() || candidate.size() > kMaxHostName) return std::nullopt;
    std::string name = ascii_lower(candidate);
    if (net::parse_ipv4(name) || (name.front() == '[' && name.back() == ']')) return std::nullopt;
    const auto last_dot = name.rfind('.');
    // Single labels such as "localhost" are refused.
    if (last_dot == std::string::npos) return std::nullopt;
    std::string_view rest = name;
    while (true) {
        // For the last label find gives npos and substr returns the whole rest, so it is checked
        // too; an empty label, as in "a..com", fails in valid_label.
        const auto dot = rest.find('.');
        if (!valid_label(rest.substr(0, dot))) return std::nullopt;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // An all-digit last label is an address in some other spelling (leading zeros, fewer
    // parts), never a name.
    const std::string_view tld = std::string_view(name).substr(last_dot + 1);
    if (std::all_of(tld.begin(), tld.end(), is_digit)) return std::nullopt;
    return name;
}

}  // namespace tessel::engine
