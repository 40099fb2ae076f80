/*
 * Measures the latency of one proxy node with a client built just for the test. urltest_node reads
 * tag, type, server and port from the record, resolves the server, and hands over to the routine
 * for the node's type. The ovra_v2 routine leaves the timing to its own probe; the anytls and
 * morph routines dial the probe host through the node and share warm_and_measure. A success is
 * entered in the recent results under the node's key and returned with at least 1 ms, while each
 * failure returns -1 with the tag and records nothing.
 */
#include "tessel/urltest/urltest_node.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "anytls/dialer.hpp"
#include "config/hex.hpp"
#include "morph/dialer.hpp"
#include "morph/tls.hpp"
#include "ovra2/client_config.hpp"
#include "ovra2/urltest.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/urltest/urltest_record.hpp"

namespace tessel {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Takes the tag by value, so callers move it in as their last step, after any log line that still
// needs it.
UrlTestOutcome failed(std::string tag) {
    return {std::move(tag), -1};
}

boost::asio::awaitable<UrlTestOutcome> test_ovra2(const UrlTestRecord& r, std::string tag, std::string server,
                                                  std::uint16_t port, std::string address,
                                                  DialServices& services, RecentUrlTests& recent) {
    // Decoded before anything else, so a bad key ends the test without collecting entry
    // candidates. A missing key becomes an empty text, which fails to decode as well.
    const auto edge = config::decode_hex32(r.text_or({"ovra_v2_edge_psk", "edge_psk", "psk"}, ""));
    if (!edge) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: ovra_v2 bad edge_psk: {}", tag, edge.error());
        co_return failed(std::move(tag));
    }
    ovra2::Ovra2ClientConfig config;
    // The client connects to the address already looked up, while the host name is kept for the
    // carrier_sni fallback below.
    config.server = fmt::format("{}:{}", address, port);
    config.entry_candidates = co_await services.collect_control_ips(server, port, address);
    // The fallback applies when the field is absent or not text; an empty text in the record is
    // used as it is.
    config.carrier_sni = r.text_or({"ovra_v2_carrier_sni", "sni"}, server);
    config.ws_path = r.text_or({"ovra_v2_ws_path", "ws_path"}, "/api/sync");
    config.edge_psk = *edge;
    config.client_id = ovra2::derive_client_id(r.text_or({"password"}, ""));
    config.pool_size = 1;
    // Keeps the low 16 bits, so 65537 becomes 1; a missing, negative or quoted id becomes 0.
    config.node_id = static_cast<std::uint16_t>(r.integer({"node_id"}).value_or(0));
    config.insecure_skip_verify = r.boolean({"ovra_v2_carrier_insecure_skip_verify"}).value_or(false);
    config.carrier = ovra2::carrier_kind_from_transport(r.text_or({"ovra_v2_transport", "transport"}, ""));

    auto probe = co_await ovra2::ovra2_urltest_probe(std::move(config), std::chrono::seconds(5),
                                                   services.entry_race, services.probe_opens);
    if (!probe) {
        TLOG_WARN(kTarget, "[URLTest] {}: ovra_v2 probe failed: {}", tag, probe.error().text);
        co_return failed(std::move(tag));
    }
    // A reading of 0 ms is raised to 1, so that a success stays a positive number.
    const auto latency = std::max<std::int64_t>(probe->latency, 1);
    // Stored under the server name and port of the record, not the resolved address, so that the
    // key built from the same node's config finds it.
    node_fingerprint_json(r.json(), "ovra_v2", server, port, latency, 0, recent);
    TLOG_INFO(
        kTarget,
        "[URLTest] {} ovra_v2 probe = {}ms mode={} attempt={} open_ms={} read_ms={} first_ms={} second_ms={} "
        "test_url=https://{}/generate_204",
        tag, latency, probe->mode, probe->attempt, probe->open_ms, probe->read_ms, probe->first_ms,
        probe->second_ms, ovra2::urltest_probe_host());
    co_return UrlTestOutcome{std::move(tag), latency};
}

// The cast cuts off fractions: 12.9 ms gives 12, and 0.6 ms gives 0, which is raised to 1.
std::int64_t whole_ms_at_least_1(Clock::duration d) {
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1);
}

// Eof stands for every end other than a timeout: a closed stream, a read error, a status that is
// not accepted, or a head larger than the buffer.
enum class ReadEnd { Head, Timeout, Eof };

// Reads until the reply's head is complete, with an accepted status on its status line, within
// `limit`. A single read may end inside the head, or leave the rest of the first reply for the
// measured read; neither may pass for the node's latency.
boost::asio::awaitable<ReadEnd> read_reply_head(DialStream& stream, std::array<std::uint8_t, 4096>& buffer,
                                                Clock::duration limit) {
    // One deadline covers all reads together. With a limit of 4 s, a first read of 1.5 s leaves
    // 2.5 s for the next, so a reply that trickles in cannot stretch the limit.
    const auto deadline = Clock::now() + limit;
    std::size_t filled = 0;
    for (;;) {
        const auto now = Clock::now();
        // Keeps the remaining time passed to with_timeout above zero.
        if (now >= deadline) co_return ReadEnd::Timeout;
        // Appends after the bytes already held. The buffer and the stream belong to the caller and
        // must outlive this coroutine.
        auto read = dial_stream_read(stream, std::span(buffer).subspan(filled));
        auto got = co_await runtime::with_timeout(std::move(read), deadline - now);
        if (!got) co_return ReadEnd::Timeout;
        // The outer result was the timeout; the inner one is the read itself, where an error and
        // zero bytes both mean that nothing more will come.
        if (!*got || **got == 0) co_return ReadEnd::Eof;
        filled += **got;
        const auto received = std::span<const std::uint8_t>(buffer).first(filled);
        // Searches everything received so far, not just the latest piece, so an end of head split
        // between two reads is still found.
        if (const auto end = ovra2::reply_head_end(received)) {
            const auto status = ovra2::reply_status(received.first(*end));
            // The status only has to show that a reply came back: 204 and 503 both count, while
            // 600 or an unreadable status does not.
            co_return status&&* status >= 100 && *status <= 599 ? ReadEnd::Head : ReadEnd::Eof;
        }
        // The head did not fit. Going on would hand the next read an empty span.
        if (filled == buffer.size()) co_return ReadEnd::Eof;
    }
}

// How the warm request and the measured request went.
enum class Exchange { Ok, WarmWrite, WarmTimeout, WarmEof, MeasureWrite, MeasureTimeout, MeasureEof };

// latency_ms has a meaning only with Exchange::Ok; the failure returns set the result alone and
// leave -1.
struct Measured {
    Exchange result = Exchange::Ok;
    std::int64_t latency_ms = -1;
};

// The same request twice over one connection; the second one is timed.
boost::asio::awaitable<Measured> warm_and_measure(DialStream& stream) {
    // A reply to HEAD has no body, so the end of its head is the end of the reply and the
    // connection can carry the second request. The text must stay in this frame, because bytes
    // points into it for both writes.
    const auto request =
        fmt::format("HEAD /generate_204 HTTP/1.1\r\nHost: {}\r\n\r\n", ovra2::urltest_probe_host());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    std::array<std::uint8_t, 4096> buffer{};

    // The first exchange is not timed, so costs that arise only on first use stay out of the
    // figure. It must still succeed before the timing starts.
    if (auto w = co_await dial_stream_write_all(stream, bytes); !w) co_return Measured{Exchange::WarmWrite};
    switch (co_await read_reply_head(stream, buffer, std::chrono::seconds(4))) {
        case ReadEnd::Timeout:
            co_return Measured{Exchange::WarmTimeout};
        case ReadEnd::Eof:
            co_return Measured{Exchange::WarmEof};
        case ReadEnd::Head:
            break;
    }
    // Started before the write, so the figure covers sending the request and waiting until the
    // reply's head is complete.
    const auto t0 = Clock::now();
    if (auto w = co_await dial_stream_write_all(stream, bytes); !w)
        co_return Measured{Exchange::MeasureWrite};
    switch (co_await read_reply_head(stream, buffer, std::chrono::seconds(3))) {
        case ReadEnd::Timeout:
            co_return Measured{Exchange::MeasureTimeout};
        case ReadEnd::Eof:
            co_return Measured{Exchange::MeasureEof};
        case ReadEnd::Head:
            break;
    }
    co_return Measured{Exchange::Ok, whole_ms_at_least_1(Clock::now() - t0)};
}

// Port 80 matches the plain HTTP text that warm_and_measure writes into the stream.
net::Target probe_target() {
    return net::Target::named(ovra2::urltest_probe_host(), 80);
}

boost::asio::awaitable<UrlTestOutcome> test_anytls(const UrlTestRecord& r, std::string tag,
                                                   std::string server, std::uint16_t port,
                                                   std::string address, DialServices& services,
                                                   RecentUrlTests& recent) {
    morph::ensure_crypto_provider();
    // A second lookup is made only if the address passed in is not a usable IPv4 address; an empty
    // answer then ends the test.
    if (!is_usable_ipv4(address)) address = co_await urltest_resolve(server, services.resolver);
    if (address.empty()) co_return failed(std::move(tag));
    TLOG_INFO(kTarget, "[URLTest anytls] tag={} direct target={}:{} resolved={}", tag, server, port, address);

    anytls::AnyTLSConfig params;
    // The host name and the resolved address are passed separately, and the name also serves as
    // sni when the record has none.
    params.server = server;
    params.sni = r.text_or({"sni"}, server);
    params.password = r.text_or({"password"}, "");
    params.server_ip = address;
    // A missing, negative or quoted size becomes 1; a 0 in the record is a value and is passed on.
    params.pool_size = r.integer({"pool_size"}).value_or(1);
    params.server_port = port;
    params.insecure = false;
    auto pool = anytls::build_anytls_config(std::move(params));
    if (!pool) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: anytls dialer error: {}", tag, pool.error().text);
        co_return failed(std::move(tag));
    }
    auto dial = anytls::dial_conn(*pool, probe_target());
    // An asio awaitable does not start until it is awaited, so the 5 s cover the whole dial.
    auto dialed = co_await runtime::with_timeout(std::move(dial), std::chrono::seconds(5));
    if (!dialed) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: anytls dial timeout", tag);
        co_return failed(std::move(tag));
    }
    // The outer result told whether the dial ended in time; this inner one tells whether it
    // succeeded.
    if (!*dialed) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: anytls dial error: {}", tag, dialed->error().text);
        co_return failed(std::move(tag));
    }
    DialStream stream(DialStream::Variant(std::move(**dialed)));
    const auto m = co_await warm_and_measure(stream);
    switch (m.result) {
        case Exchange::Ok:
            break;
        case Exchange::WarmWrite:
        case Exchange::MeasureWrite:
            co_return failed(std::move(tag));
        case Exchange::WarmTimeout:
        case Exchange::WarmEof:
            TLOG_DEBUG(kTarget, "[URLTest] {}: anytls warm timeout", tag);
            co_return failed(std::move(tag));
        case Exchange::MeasureTimeout:
        case Exchange::MeasureEof:
            TLOG_DEBUG(kTarget, "[URLTest] {}: anytls measure timeout", tag);
            co_return failed(std::move(tag));
    }
    // Reached only after Exchange::Ok, so no failed measurement gets into the recent results.
    node_fingerprint_json(r.json(), "anytls", server, port, m.latency_ms, 0, recent);
    co_return UrlTestOutcome{std::move(tag), m.latency_ms};
}

// Gives the log text for a failed exchange; Ok gives an empty text. Without a default case,
// compilers can warn when a new Exchange value is not handled here.
std::string_view morph_failure(Exchange e) {
    switch (e) {
        case Exchange::Ok:
            break;
        case Exchange::WarmWrite:
            return "warm write failed";
        case Exchange::WarmTimeout:
            return "warm timeout";
        case Exchange::WarmEof:
            return "warm eof";
        case Exchange::MeasureWrite:
            return "measure write failed";
        case Exchange::MeasureTimeout:
            return "measure timeout";
        case Exchange::MeasureEof:
            return "measure eof";
    }
    return {};
}

boost::asio::awaitable<UrlTestOutcome> test_morph(const UrlTestRecord& r, std::string tag, std::string server,
                                                  std::uint16_t port, std::string address,
                                                  RecentUrlTests& recent) {
    morph::ensure_crypto_provider();
    const auto key_text = r.text({"morph_static_pub", "static_pub"});
    // An empty key counts as missing. The first alias present decides, so an empty
    // morph_static_pub fails even when static_pub is filled in.
    if (!key_text || key_text->empty()) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: morph missing static_pub", tag);
        co_return failed(std::move(tag));
    }
    const auto key = config::decode_hex32(*key_text);
    if (!key) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: morph bad static_pub: {}", tag, key.error());
        co_return failed(std::move(tag));
    }
    const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
    // Keeps the low 32 bits, so 4294967297 becomes 1; a missing or negative id becomes 0.
    const auto auth_id = static_cast<std::uint32_t>(r.integer({"auth_id"}).value_or(0));
    // A missing sni falls back to the host name. The resolved address is passed beside it, so the
    // dialer gets both.
    auto dialer = morph::build_morph_dialer(
        ex, server, r.text_or({"morph_sni_root"}, ""), r.text_or({"sni"}, server),
        r.text_or({"morph_api_path", "api_path"}, "/api/v3/sync"), address, *key, 1, auth_id, port, false);
    if (!dialer) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: morph dialer error: {}", tag, dialer.error().text);
        co_return failed(std::move(tag));
    }
    auto dial = morph::dial_conn(*dialer, probe_target(), {});
    auto dialed = co_await runtime::with_timeout(std::move(dial), std::chrono::seconds(5));
    if (!dialed) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: morph dial timeout", tag);
        co_return failed(std::move(tag));
    }
    if (!*dialed) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: morph dial error: {}", tag, dialed->error().text);
        co_return failed(std::move(tag));
    }
    DialStream stream(DialStream::Variant(std::move(**dialed)));
    const auto m = co_await warm_and_measure(stream);
    // Checked before latency_ms is used, as that field is -1 for every other result.
    if (m.result != Exchange::Ok) {
        TLOG_DEBUG(kTarget, "[URLTest] {}: {}", tag, morph_failure(m.result));
        co_return failed(std::move(tag));
    }
    node_fingerprint_json(r.json(), "morph", server, port, m.latency_ms, 0, recent);
    co_return UrlTestOutcome{std::move(tag), m.latency_ms};
}

}  // namespace

boost::asio::awaitable<UrlTestOutcome> urltest_node(json::value node, DialServices& services,
                                                    RecentUrlTests& recent) {
    // The record refers to node, which lives in this coroutine's frame. The test routines take r
    // by reference, so they must be awaited here; run detached, they would outlive it.
    const UrlTestRecord r(node);
    auto tag = r.text_or({"tag", "name"}, "");
    const auto type = r.text_or({"type"}, "ovra");
    const auto server = r.text_or({"server"}, "");
    // 443 stands in when the first port key present is not a whole number of 0 or more, so a
    // quoted server_port gives 443 even beside a valid port. Larger numbers keep their low 16
    // bits: 70000 becomes 4464.
    const auto port = static_cast<std::uint16_t>(r.integer({"server_port", "port"}).value_or(443));
    // Both are needed, and checking them first saves the lookup. The outcome still carries the tag
    // if there is one.
    if (tag.empty() || server.empty()) co_return failed(std::move(tag));

    // Looked up before the type is examined, also for a type that cannot be measured.
    auto address = co_await urltest_resolve(server, services.resolver);
    if (address.empty()) co_return failed(std::move(tag));

    // Types are compared by exact case, and each routine takes over the tag and the address.
    if (type == "ovra_v2")
        co_return co_await test_ovra2(r, std::move(tag), server, port, std::move(address), services, recent);
    if (type == "anytls")
        co_return co_await test_anytls(r, std::move(tag), server, port, std::move(address), services, recent);
    if (type == "morph")
        co_return co_await test_morph(r, std::move(tag), server, port, std::move(address), recent);
    // The default type ovra ends here too, as does any unknown spelling.
    TLOG_DEBUG(kTarget, "[URLTest] {}: unsupported node_type", tag);
    co_return failed(std::move(tag));
}

UrlTestServices& urltest_services() {
    // Built once, on first use, and never deleted, so tasks still running while the process exits
    // do not lose it. The dial services and the recent results are fetched anew for each test.
    static auto* services =
        new UrlTestServices{server_resolver(), engine::tun::dynamic_bypass_table(),
                            [](json::value node) { return urltest_node(std::move(node), dial_services(), recent_urltests()); }};
    return *services;
}

}  // namespace tessel
