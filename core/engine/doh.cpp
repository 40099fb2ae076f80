#include "engine/doh.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/direct.hpp"
#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"
#include "ovra/dialer.hpp"
#include "ovra/host_lookup.hpp"
#include "ovra/trust_store.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace tessel::engine {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

constexpr std::string_view kDohLog = "tessel::doh";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kInitialBuffer = 2048;
// Reading stops once more than this is held; the chunk that crosses it is kept.
constexpr std::size_t kReadLimit = 16384;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLengthHeader = "content-length:";

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> send_request(TlsStream& tls, Bytes request) {
    auto [hs] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hs) co_return false;
    auto [wr, n] = co_await asio::async_write(tls, asio::buffer(request), kTuple);
    co_return !wr && n == request.size();
}

// Appends to `buffer` until the stream ends, a read fails or the limit is passed. What was
// gathered stays in `buffer` when the caller's time limit ends the reading early.
asio::awaitable<void> read_response(TlsStream& tls, Bytes& buffer) {
    std::array<std::uint8_t, kReadChunk> chunk{};
    while (buffer.size() <= kReadLimit) {
        auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk), kTuple);
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec || n == 0) break;
    }
}

asio::awaitable<std::optional<Bytes>> exchange(Bytes query, std::string endpoint, std::string tls_name,
                                               std::chrono::milliseconds timeout, std::uint32_t ifindex) {
    ovra::InterfaceIndex index;
    index.store(ifindex);
    auto connect = ovra::resolve_and_connect(endpoint, index);
    auto limited_connect = runtime::with_timeout(std::move(connect), timeout);
    auto connected = co_await std::move(limited_connect);
    if (!connected || !*connected) {
        const std::string why = connected ? connected->error().text : std::string("timed out");
        TLOG_DEBUG(kDohLog, "[DoH] connect_protected_tcp({}) failed: {}", endpoint, why);
        co_return std::nullopt;
    }
    tcp::socket socket = std::move(**connected);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec || !is_valid_tls_name(tls_name)) co_return std::nullopt;

    const auto config = doh_tls_config();
    TlsStream tls(std::move(socket), *config);
    SSL* handle = tls.native_handle();
    if (SSL_set_tlsext_host_name(handle, tls_name.c_str()) != 1 ||
        SSL_set1_host(handle, tls_name.c_str()) != 1)
        co_return std::nullopt;
    tls.set_verify_mode(ssl::verify_peer);

    const std::string head = doh_request_head(tls_name, query.size());
    Bytes request(head.begin(), head.end());
    request.insert(request.end(), query.begin(), query.end());
    auto send = send_request(tls, std::move(request));
    auto limited_send = runtime::with_timeout(std::move(send), timeout);
    const auto sent = co_await std::move(limited_send);
    if (!sent || !*sent) co_return std::nullopt;

    // One limit for the whole response: a server that trickles bytes must not hold a worker
    // (and its in-flight slot) for longer than the caller allowed.
    Bytes response;
    response.reserve(kInitialBuffer);
    auto read = read_response(tls, response);
    co_await runtime::with_timeout(std::move(read), timeout);
    co_return parse_doh_response(response);
}

bool is_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<Bytes> doh_query(ByteView query, std::string_view endpoint, std::string_view tls_name,
                               std::chrono::milliseconds timeout) {
    return doh_query(query, endpoint, tls_name, timeout, DIRECT_IFINDEX.load());
}

std::optional<Bytes> doh_query(ByteView query, std::string_view endpoint, std::string_view tls_name,
                               std::chrono::milliseconds timeout, std::uint32_t ifindex) {
    const auto address = ovra::parse_socket_addr(endpoint);
    if (!address || !address->address().is_v4()) return std::nullopt;

    asio::io_context io(1);
    std::optional<Bytes> out;
    asio::co_spawn(io,
                   exchange(Bytes(query.begin(), query.end()), std::string(endpoint), std::string(tls_name),
                            timeout, ifindex),
                   [&out](std::exception_ptr error, std::optional<Bytes> body) {
                       if (!error) out = std::move(body);
                   });
    io.run();
    return out;
}

std::shared_ptr<ssl::context> doh_tls_config() {
    static const std::shared_ptr<ssl::context> config = [] {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ovra::set_trust_anchors(ctx->native_handle());
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    }();
    return config;
}

std::string doh_request_head(std::string_view tls_name, std::size_t length) {
    return fmt::format(
        "POST /dns-query HTTP/1.1\r\nHost: {}\r\nAccept: application/dns-message\r\nContent-Type: "
        "application/dns-message\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        tls_name, length);
}

std::optional<Bytes> parse_doh_response(ByteView response) {
    const std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
    const auto end = text.find(kHeadEnd);
    if (end == std::string_view::npos) return std::nullopt;
    const auto head = text.substr(0, end + kHeadEnd.size());
    if (!is_valid_utf8(head) || head.size() < 12) return std::nullopt;
    if (head.substr(0, 12) != "HTTP/1.1 200" && head.substr(0, 12) != "HTTP/1.0 200") return std::nullopt;

    std::optional<std::size_t> length;
    std::string_view rest = head;
    while (!rest.empty() && !length) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto lower = ascii_lower(line);
        if (lower.size() < kLengthHeader.size() || !lower.starts_with(kLengthHeader)) continue;
        const auto value = trim_unicode_space(std::string_view(lower).substr(kLengthHeader.size()));
        std::size_t n = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
        length = n;
    }
    if (!length) return std::nullopt;
    const std::size_t body_at = head.size();
    if (response.size() - body_at < *length) return std::nullopt;
    return Bytes(response.begin() + static_cast<std::ptrdiff_t>(body_at),
                 response.begin() + static_cast<std::ptrdiff_t>(body_at + *length));
}

bool is_valid_tls_name(std::string_view name) {
    if (name.empty() || name.size() > 253 || net::parse_ipv4(name)) return false;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        const auto label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), is_label_byte)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace tessel::engine
