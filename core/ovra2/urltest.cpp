/*
 * Measures how fast a node answers by sending HTTP requests through a tunnel opened for the
 * purpose. ovra2_urltest_probe runs up to two attempts and keeps the one with the lower latency.
 * Within an attempt control passes from the permit to the opening, the target hello, the TLS
 * handshake and two calls of ovra2_urltest, all against one deadline. Failures travel as Result
 * values whose text names the phase that failed. Attempts share the limiter's permits and the
 * entry-race state; the probe host override is shared by the process behind a mutex.
 */
#include "ovra2/urltest.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ovra2/carrier_open.hpp"
#include "ovra2/entry_race.hpp"
#include "ovra2/internal.hpp"
#include "ovra2/tcp.hpp"
#include "ovra2/tls_config.hpp"
#include "runtime/race.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/timeout.hpp"

namespace tessel::ovra2 {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Also the limit for a reply head: one that has not ended within 4096 bytes is refused as a bad
// status.
constexpr std::size_t kReplyBuffer = 4096;

std::mutex& probe_host_mu() {
    static std::mutex mu;
    return mu;
}

// Read and write it only while holding probe_host_mu; the optional tells "never set" from any set
// value.
std::optional<std::string>& probe_host_override() {
    static std::optional<std::string> host;
    return host;
}

// Keeps a measured time that rounds down to 0 ms from being reported as 0.
std::int64_t at_least_1(std::int64_t ms) {
    return std::max<std::int64_t>(ms, 1);
}

IoError tls_error(const error_code& ec) {
    // The peer closed the transport without a TLS close_notify, which is an end of stream here
    // rather than a TLS fault.
    if (ec == asio::ssl::error::stream_truncated) return {ErrorKind::UnexpectedEof, ec.message()};
    return IoError::from_error_code(ec);
}

// Decodes each sequence to its code point, because a correct bit pattern alone does not make valid
// UTF-8: overlong forms, surrogates and values above U+10FFFF are refused too.
bool is_valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            len = 2;
            cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            len = 3;
            cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end fails
        // instead of reading past the span.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        // The smallest code point that needs each length, indexed by length. E0 80 80 decodes to
        // 0, below 0x800, and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

bool is_space(std::uint8_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

asio::awaitable<Result<std::size_t>> tls_read_some(UrlTestTls& tls, std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf.data(), buf.size()), as_tuple_awaitable);
    // An orderly close becomes a read of 0 bytes, which ovra2_urltest turns into its "eof" error.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(tls_error(ec));
    co_return n;
}

asio::awaitable<Status> tls_write_all(UrlTestTls& tls, std::span<const std::uint8_t> data) {
    auto [ec, n] =
        co_await asio::async_write(tls, asio::buffer(data.data(), data.size()), as_tuple_awaitable);
    if (ec) co_return fail(tls_error(ec));
    co_return Status{};
}

asio::awaitable<Status> tls_handshake(UrlTestTls& tls) {
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple_awaitable);
    // Both kinds of close give the same error, since either way the peer left before the handshake
    // was done.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return fail(ErrorKind::UnexpectedEof, "tls handshake eof");
    if (ec) co_return fail(tls_error(ec));
    co_return Status{};
}

// Keep-alive matters because the second timed request uses the same connection. A HEAD reply has
// no body, so nothing has to be drained between the two.
std::string probe_request(std::string_view host) {
    return fmt::format(
        "HEAD /generate_204 HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: keep-alive\r\n\r\n", host,
        kBrowserUserAgent);
}

}  // namespace

ProbeOpenLimiter& urltest_open_limiter() {
    // Never deleted, so a probe still running while the process exits does not find it destroyed.
    static auto* limiter = new ProbeOpenLimiter(kProbeOpenPermits, kProbeOpenStall);
    return *limiter;
}

std::string urltest_probe_host() {
    {
        std::lock_guard lock(probe_host_mu());
        // The copy is made while the lock is held, so a concurrent set_urltest_probe_host cannot
        // change the string under the caller.
        if (probe_host_override()) return *probe_host_override();
    }
    if (const char* env = std::getenv("BRENLOW_URLTEST_PROBE_HOST"); env && *env) return env;
    return std::string(URLTEST_PROBE_HOST);
}

void set_urltest_probe_host(std::string host) {
    std::lock_guard lock(probe_host_mu());
    probe_host_override() = std::move(host);
}

Result<Clock::duration> ovra2_urltest_timeout(Instant deadline, std::string_view phase) {
    const auto now = Clock::now();
    // A deadline that is exactly now counts as passed, so a returned duration is above zero.
    if (now < deadline) return deadline - now;
    return fail(ErrorKind::TimedOut, fmt::format("ovra2 urltest {} timeout", phase));
}

IoError ovra2_urltest_error(ErrorKind kind, std::string_view text) {
    return {kind, fmt::format("ovra2 urltest {}", text)};
}

IoError ovra2_urltest_io_error(ErrorKind kind, std::string_view phase, const IoError& error) {
    return {kind, fmt::format("ovra2 urltest {}: {}", phase, error.text)};
}

// Searches from the start of what has been received, so a terminator split over two reads is still
// found. "HTTP/1.1 204 No Content" is 23 bytes; with CR LF CR LF behind it the result is 27.
std::optional<std::size_t> reply_head_end(std::span<const std::uint8_t> received) {
    static constexpr std::array<std::uint8_t, 4> kEnd{'\r', '\n', '\r', '\n'};
    const auto it = std::search(received.begin(), received.end(), kEnd.begin(), kEnd.end());
    if (it == received.end()) return std::nullopt;
    return static_cast<std::size_t>(it - received.begin()) + kEnd.size();
}

// Cuts the head at its first LF, drops a CR before it, then walks the line with one index. In
// "HTTP/1.1 204 No Content" the first field ends at 8, the second starts at 9 and ends at 12,
// which leaves "204".
std::optional<std::uint16_t> reply_status(std::span<const std::uint8_t> head) {
    auto line = head;
    if (auto lf = std::find(head.begin(), head.end(), '\n'); lf != head.end())
        line = head.first(static_cast<std::size_t>(lf - head.begin()));
    if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
    if (!is_valid_utf8(line)) return std::nullopt;

    // The second field separated by white space.
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < line.size() && is_space(line[i]))
            ++i;
    };
    auto skip_field = [&] {
        while (i < line.size() && !is_space(line[i]))
            ++i;
    };
    skip_space();
    skip_field();
    skip_space();
    const std::size_t start = i;
    skip_field();
    auto field = line.subspan(start, i - start);
    // Only one sign is dropped: "+204" reads as 204, while "++204" fails at the digit check.
    if (!field.empty() && field.front() == '+') field = field.subspan(1);
    if (field.empty()) return std::nullopt;
    std::uint32_t code = 0;
    for (std::uint8_t c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        code = code * 10 + (c - '0');
        // Testing after each digit keeps the 32-bit sum from wrapping however long the field is:
        // it is at most 65535 * 10 + 9 here.
        if (code > 0xffff) return std::nullopt;
    }
    return static_cast<std::uint16_t>(code);
}

// Writes, flushes, then reads until the reply head is complete, with each wait limited to what the
// deadline still leaves. Any error ends the request at once, and its text carries the phase name.
asio::awaitable<Result<Clock::duration>> ovra2_urltest(Instant deadline, UrlTestTls& stream,
                                                       std::string_view phase,
                                                       std::optional<std::uint16_t> expected) {
    const auto timeout_error = [phase] {
        return ovra2_urltest_error(ErrorKind::TimedOut, fmt::format("{} timeout", phase));
    };
    auto left = ovra2_urltest_timeout(deadline, phase);
    if (!left) co_return fail(std::move(left.error()));
    const auto start = Clock::now();

    const auto request = probe_request(urltest_probe_host());
    const std::span<const std::uint8_t> request_bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                      request.size());
    auto write = tls_write_all(stream, request_bytes);
    // Two layers come back: an empty outer value means the time ran out, and the inner one holds
    // the result of the write itself.
    auto written = co_await runtime::with_timeout(std::move(write), *left);
    if (!written) co_return fail(timeout_error());
    if (!*written) co_return fail(ovra2_urltest_io_error(written->error().kind, phase, written->error()));

    // Taken afresh, because the write has used up part of the earlier allowance.
    left = ovra2_urltest_timeout(deadline, phase);
    if (!left) co_return fail(std::move(left.error()));
    // Flushes the carrier below the TLS stream before the wait for a reply begins.
    auto flush = carrier_poll_flush(stream.next_layer());
    auto flushed = co_await runtime::with_timeout(std::move(flush), *left);
    if (!flushed) co_return fail(timeout_error());
    if (!*flushed) co_return fail(ovra2_urltest_io_error(flushed->error().kind, phase, flushed->error()));

    std::array<std::uint8_t, kReplyBuffer> buf{};
    std::size_t filled = 0;
    std::optional<std::size_t> head_end;
    while (!head_end) {
        // Must come before the read: with no room left the read would get an empty buffer, and its
        // 0 bytes would pass for an end of stream.
        if (filled == buf.size()) co_return fail(ovra2_urltest_error(ErrorKind::InvalidData, "bad status"));
        const auto now = Clock::now();
        if (now >= deadline) co_return fail(timeout_error());
        auto read = tls_read_some(stream, std::span(buf).subspan(filled));
        auto got = co_await runtime::with_timeout(std::move(read), deadline - now);
        if (!got) co_return fail(timeout_error());
        if (!*got) co_return fail(ovra2_urltest_io_error(got->error().kind, phase, got->error()));
        if (**got == 0)
            co_return fail(ovra2_urltest_error(ErrorKind::UnexpectedEof, fmt::format("{} eof", phase)));
        filled += **got;
        if (filled >= 4) head_end = reply_head_end(std::span(buf).first(filled));
    }

    const auto status = reply_status(std::span(buf).first(*head_end));
    // reply_status accepts any 16-bit number, so the range is checked here: 700 parses but is
    // refused, as is a line without a status.
    const bool accepted = status && (expected ? *status == *expected : *status >= 100 && *status <= 599);
    if (!accepted) co_return fail(ovra2_urltest_error(ErrorKind::InvalidData, "bad status"));
    // The clock started before the write, so this covers sending, flushing and waiting for the
    // whole head.
    co_return Clock::now() - start;
}

namespace {

// The permit of one opening; given back by whichever comes first, the opening's end or its stall.
class HeldPermit {
  public:
    explicit HeldPermit(runtime::Permit permit) : permit_(std::move(permit)) {}
    // May run twice for one opening, at its stall and again at its end, so the second release has
    // to be harmless.
    void give_back() {
        std::lock_guard lock(mu_);
        permit_.release();
    }

  private:
    std::mutex mu_;
    runtime::Permit permit_;
};

// Never ends by itself: the opening beside it ends it. The permit goes back once a stall
// passes with the opening still waiting for its connect; past the connect it is kept.
asio::awaitable<void> give_back_when_stalled(HeldPermit& permit, const OpenPhase& phase, Clock::duration stall) {
    // Looks at the phase once per stall. With 300 ms, an opening in its handshake at 300 ms keeps
    // the permit and is looked at again at 600 ms.
    for (;;) {
        co_await runtime::sleep_for(stall);
        // Relaxed is enough: only the phase value is used, and no other data is read on the
        // strength of it.
        const auto at = phase->load(std::memory_order_relaxed);
        if (at == static_cast<std::uint8_t>(OpenPhaseValue::Connect)) break;
    }
    permit.give_back();
    // A timer that never expires. Returning instead would end the either() in open_holding_permit
    // and cut short an opening that may still succeed.
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<ReadyStream>> open_holding_permit(SharedOvra2Config config, Clock::duration limit,
                                                         EntryRaceState* state, runtime::Permit permit,
                                                         Clock::duration stall) {
    HeldPermit held(std::move(permit));
    auto phase = new_open_phase();
    auto opened = co_await runtime::either(open_ready_stream(std::move(config), limit, true, *state, phase),
                                           give_back_when_stalled(held, phase, stall));
    held.give_back();
    // The first alternative is always the one present, because the stall watcher does not return.
    co_return std::get<0>(std::move(opened));
}

asio::awaitable<Result<Ovra2ProbeResult>> probe_attempt(SharedOvra2Config config, std::uint32_t n,
                                                        Clock::duration budget, EntryRaceState* state,
                                                        ProbeOpenLimiter* limiter) {
    const auto t_start = Clock::now();
    // One deadline serves all phases, so time spent on a slow opening is missing from the
    // handshake and the reads.
    const auto deadline = t_start + budget;

    // Open, holding one of the probe permits only while the opening runs and gets on.
    auto open_left = ovra2_urltest_timeout(deadline, "open");
    if (!open_left) co_return fail(std::move(open_left.error()));
    // Kept for the error texts: both timeouts below report the allowance the opening started with,
    // not what was left.
    const auto r_ms = whole_ms(*open_left);
    auto acquire = limiter->slots.acquire();
    auto permit = co_await runtime::with_timeout(std::move(acquire), *open_left);
    if (!permit)
        co_return fail(ovra2_urltest_error(ErrorKind::TimedOut,
                                           fmt::format("open_ready permit timeout after {}ms", r_ms)));
    // Waiting for the permit counts against the opening: of 3 s, a wait of 800 ms leaves about 2.2
    // s. The clamp turns an overrun into zero, which is reported as a timeout.
    const auto r2 = std::max(*open_left - (Clock::now() - t_start), Clock::duration::zero());
    if (r2 == Clock::duration::zero())
        co_return fail(
            ovra2_urltest_error(ErrorKind::TimedOut, fmt::format("open_ready timeout after {}ms", r_ms)));
    auto opened = co_await open_holding_permit(config, r2, state, std::move(*permit), limiter->stall);
    if (!opened) co_return fail(ovra2_urltest_io_error(opened.error().kind, "open", opened.error()));

    const auto host = urltest_probe_host();
    auto target_left = ovra2_urltest_timeout(deadline, "target");
    if (!target_left) co_return fail(std::move(target_left.error()));
    const TargetHelloRequest target{host, 443, {}, config->client_id};
    auto hello = write_target_hello(*opened, target);
    auto said = co_await runtime::with_timeout(std::move(hello), *target_left);
    if (!said) co_return fail(ovra2_urltest_error(ErrorKind::TimedOut, "target timeout"));
    if (!*said) co_return fail(ovra2_urltest_io_error(said->error().kind, "target", said->error()));

    if (!is_valid_server_name(host)) co_return fail(ovra2_urltest_error(ErrorKind::InvalidInput, "bad sni"));
    // The TLS stream takes the opened carrier over; opened must not be used after this.
    auto tls = std::make_unique<UrlTestTls>(std::move(*opened), *urltest_tls_config());
    // Has to precede the handshake, which is where the server name is sent and the certificate is
    // checked against it.
    if (auto prepared = begin_client_session(tls->native_handle(), host); !prepared)
        co_return fail(ovra2_urltest_error(ErrorKind::InvalidInput, "bad sni"));
    auto tls_left = ovra2_urltest_timeout(deadline, "tls");
    if (!tls_left) co_return fail(std::move(tls_left.error()));
    auto handshake = tls_handshake(*tls);
    auto shaken = co_await runtime::with_timeout(std::move(handshake), *tls_left);
    if (!shaken) co_return fail(ovra2_urltest_error(ErrorKind::TimedOut, "tls timeout"));
    // Handshake failures are all reported as Other; the underlying cause survives only in the
    // text.
    if (!*shaken) co_return fail(ovra2_urltest_io_error(ErrorKind::Other, "tls handshake", shaken->error()));
    // Covers everything so far: the permit wait, the opening, the target hello and the TLS
    // handshake.
    const auto open_ms = whole_ms(Clock::now() - t_start);

    auto first = co_await ovra2_urltest(deadline, *tls, "read");
    if (!first) co_return fail(std::move(first.error()));
    const auto first_ms = at_least_1(whole_ms(Clock::now() - t_start));

    // A fresh start, so second_ms times one request on a connection that is already set up, unlike
    // first_ms, which includes the setup.
    const auto t2 = Clock::now();
    auto second = co_await ovra2_urltest(deadline, *tls, "read2");
    Ovra2ProbeResult out;
    out.open_ms = open_ms;
    out.first_ms = first_ms;
    out.attempt = n;
    // A failed second request does not fail the attempt. With first_ms 420 and second_ms 60 the
    // latency is 60; without a second reply it is 420, and second_ms becomes -1.
    if (second) {
        out.mode = "unified_second";
        out.second_ms = at_least_1(whole_ms(Clock::now() - t2));
        out.latency = out.second_ms;
        out.read_ms = whole_ms(*second);
    } else {
        out.mode = "first_fallback";
        out.second_ms = -1;
        out.latency = first_ms;
        out.read_ms = whole_ms(*first);
    }
    co_return out;
}

}  // namespace

// Runs the attempts one after the other, each with its own budget, and reports an error only when
// none succeeded.
asio::awaitable<Result<Ovra2ProbeResult>> ovra2_urltest_probe(Ovra2ClientConfig config, Clock::duration limit,
                                                              EntryRaceState& state, ProbeOpenLimiter& limiter) {
    const auto shared = std::make_shared<const Ovra2ClientConfig>(std::move(config));
    std::optional<Ovra2ProbeResult> best;
    std::vector<std::string> failures;
    std::optional<IoError> last_error;
    for (std::uint32_t n = 1; n <= 2; ++n) {
        const Clock::duration cap =
            best ? Clock::duration(kProbeSecondBudget) : Clock::duration(kProbeFirstBudget);
        // The caller's limit applies to each attempt rather than to the whole probe, so two
        // failing attempts can take up to twice the limit.
        const auto budget = std::min(limit, cap);
        auto attempt = co_await probe_attempt(shared, n, budget, &state, &limiter);
        if (attempt) {
            // Latencies are compared whatever their mode, and a tie keeps the earlier attempt.
            if (!best || attempt->latency < best->latency) best = std::move(*attempt);
            continue;
        }
        failures.push_back(fmt::format("attempt{}={}", n, attempt.error().text));
        last_error = std::move(attempt.error());
        if (best) break;
    }
    if (best) co_return std::move(*best);
    // Without a best result both attempts failed, so last_error is set; its kind is that of the
    // second attempt, while the text lists both.
    co_return fail(ovra2_urltest_error(last_error->kind,
                                       fmt::format("all attempts failed: {}", fmt::join(failures, "; "))));
}

}  // namespace tessel::ovra2
