/*
 * Cuts a byte stream into packets and passes each payload on as a UDP reply to the TUN writer,
 * until a read fails, no packet completes in time or the writer closes. Both public loops run one
 * shared coroutine, told apart by a table of texts and by extras that only the ovra2 loop passes.
 * The reader returns a view into its own buffer, so the loop must finish with a payload before it
 * asks for the next. Every break leads to the single completion send at the end, and only a read
 * error makes that outcome a failure.
 */
#include "tessel/udp/uot_recv.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/tun/tun_counters.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/reply_packet.hpp"
#include "tessel/udp/speed_observation.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kEofText = "unexpected end of file";
constexpr const char* kEarlyEof = "early eof";
// The largest packet: a 255-byte name and a full payload. What was read ahead of a packet is moved
// to the front when the rest of the packet would not fit behind it.
constexpr std::size_t kReadBuffer = 1 + 1 + 255 + 2 + 2 + 65535;

struct LoopTexts {
    const char* tag;
    const char* full_suffix;
    const char* too_large_reason;
    const char* tun_full_reason;
};

constexpr LoopTexts kOvra2Texts{"[UDP-Ovra2-UoT]", "", "ovra2_uot_payload_too_large",
                                "udp_ovra2_uot_tun_full"};
constexpr LoopTexts kAnyTlsTexts{"[UDP-UoT]", " (media may stutter)", "uot_payload_too_large",
                                 "udp_uot_tun_full"};

// What only the ovra2 loop keeps.
struct Ovra2Extras {
    bool observed = false;
    Clock::time_point spawned;
    bool first_reply_seen = false;
    ProgressThreshold inbound;
};

// The inputs are taken by value, so the coroutine frame owns the read half, the writer and the
// completion sender for as long as the task runs.
asio::awaitable<void> uot_recv_loop(UotRecvInputs in, LoopTexts texts, std::optional<Ovra2Extras> ovra2) {
    UotPacketReader reader(std::move(in.read));
    std::uint32_t drops = 0;
    Status outcome;
    for (;;) {
        auto read = reader.next();
        // The limit covers one whole packet and starts anew for each. A timeout may cut the reader
        // off in the middle of a packet, so the loop must end here and not call next() again. The
        // outcome stays ok, as idling is not an error.
        auto next = co_await runtime::with_timeout(std::move(read), in.idle);
        if (!next) {
            TLOG_DEBUG(kRelayLogTarget, "{} recv idle timeout targetHash={}", texts.tag, in.target_hash);
            break;
        }
        if (!*next) {
            TLOG_DEBUG(kRelayLogTarget, "{} recv err targetHash={}: {}", texts.tag, in.target_hash,
                       next->error().text);
            outcome = fail(std::move(next->error()));
            break;
        }
        const std::span<const std::uint8_t> payload = **next;
        const std::size_t n = payload.size();
        // Taken before the size check and the TUN write, so even a reply that is dropped below
        // sets the first-reply time.
        if (ovra2 && !ovra2->first_reply_seen) {
            ovra2->first_reply_seen = true;
            stats_counters().record_uot_first_reply(whole_ms(Clock::now() - ovra2->spawned));
        }
        const std::uint32_t packets = in.shared->inbound_packets.fetch_add(1, std::memory_order_relaxed) + 1;
        if (ovra2) {
            // fetch_add returns the old total, which gives both ends of the step: with 1000 bytes
            // counted and n = 500, the observer gets 1000 and 1500.
            const std::uint64_t before = in.shared->inbound_bytes.fetch_add(n, std::memory_order_relaxed);
            observe_inbound_progress(ovra2->observed, in.target_hash, packets, before, before + n,
                                     ovra2->inbound);
        }
        // An oversized payload costs only itself. It is already in the inbound counts, but it adds
        // neither to rx nor to the run of TUN drops.
        if (n > kMaxReplyPayload) {
            engine::tun::record_pump_drop(texts.too_large_reason);
            continue;
        }
        auto packet = build_udp_packet(in.reply.source, in.reply.source_port, in.reply.destination,
                                       in.reply.destination_port, payload);
        const ReplySend sent = co_await send_reply_to_tun(std::move(packet), in.writer);
        if (sent == ReplySend::Closed) break;
        if (sent == ReplySend::Sent) {
            proxy_counters().rx.fetch_add(n, std::memory_order_relaxed);
            engine::tun::tun_counters().pump_out.fetch_add(1, std::memory_order_relaxed);
            if (drops > 0) {
                TLOG_WARN(kRelayLogTarget, "{} recovered after {} dropped packets", texts.tag, drops);
                drops = 0;
            }
            continue;
        }
        engine::tun::record_pump_drop(texts.tun_full_reason);
        // drops counts the current run of failed writes and returns to 0 at the next success.
        // Warnings come at the first drop and then at 100, 200 and so on, so a full TUN does not
        // flood the log.
        const std::uint32_t old = drops++;
        if (old == 0 || drops % 100 == 0)
            TLOG_WARN(kRelayLogTarget, "{} TUN write full, dropped {} packets{}", texts.tag, drops,
                      texts.full_suffix);
    }
    in.completion.send(std::move(outcome));
}

}  // namespace

UotPacketReader::UotPacketReader(UotReadHalf half) : half_(std::move(half)), buf_(kReadBuffer) {}

asio::awaitable<Status> UotPacketReader::fill(std::size_t n, const char* eof_text) {
    while (end_ - pos_ < n) {
        // Compares the end of the wanted bytes with the buffer, not just their number: at pos_ =
        // 60000, n = 10000 would end at 70000, past the 65796 bytes, so the unread part moves to
        // the front. Earlier views into the buffer are invalid from then on.
        if (pos_ + n > buf_.size()) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        auto stream = half_.stream;
        // The span is never empty here, since fewer than n bytes are unread and pos_ + n fits the
        // buffer. A count of 0 can therefore only mean the end of the stream.
        auto got = co_await stream->read_some(std::span(buf_.data() + end_, buf_.size() - end_));
        if (!got) co_return fail(std::move(got.error()));
        if (*got == 0) co_return fail(ErrorKind::UnexpectedEof, eof_text);
        end_ += *got;
    }
    co_return Status{};
}

asio::awaitable<Result<std::span<const std::uint8_t>>> UotPacketReader::next() {
    if (auto s = co_await fill(1, kEofText); !s) co_return fail(std::move(s.error()));
    const std::uint8_t type = buf_[pos_++];
    std::size_t addr_rest = 0;
    switch (type) {
        // addr_rest is the address plus the two port bytes: 6 for type 0, 18 for type 1, and for
        // type 2 the length byte plus 2, so 13 for an 11-byte name.
        case 0:
            addr_rest = 4 + 2;
            break;
        case 1:
            addr_rest = 16 + 2;
            break;
        case 2: {
            if (auto s = co_await fill(1, kEofText); !s) co_return fail(std::move(s.error()));
            addr_rest = std::size_t{buf_[pos_++]} + 2;
            break;
        }
        default:
            co_return fail(ErrorKind::InvalidData, fmt::format("unsupported UoT addr type: {}", type));
    }
    // The node's address is read and dropped: replies always come from the flow's destination.
    if (auto s = co_await fill(addr_rest, kEarlyEof); !s) co_return fail(std::move(s.error()));
    pos_ += addr_rest;
    if (auto s = co_await fill(2, kEofText); !s) co_return fail(std::move(s.error()));
    // The length is big-endian: bytes 0x05 and 0xDC give 1500. A length of 0 is valid and yields
    // an empty payload.
    const std::size_t n = (std::size_t{buf_[pos_]} << 8) | buf_[pos_ + 1];
    pos_ += 2;
    if (auto s = co_await fill(n, kEarlyEof); !s) co_return fail(std::move(s.error()));
    const std::span<const std::uint8_t> payload(buf_.data() + pos_, n);
    pos_ += n;
    co_return payload;
}

asio::awaitable<void> ovra2_uot_recv_loop(UotRecvInputs in, bool observed, Clock::time_point spawned) {
    Ovra2Extras extras;
    extras.observed = observed;
    extras.spawned = spawned;
    co_await uot_recv_loop(std::move(in), kOvra2Texts, extras);
}

asio::awaitable<void> anytls_uot_recv_loop(UotRecvInputs in) {
    co_await uot_recv_loop(std::move(in), kAnyTlsTexts, std::nullopt);
}

}  // namespace tessel::udp
