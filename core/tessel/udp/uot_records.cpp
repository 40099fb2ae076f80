/*
 * Keeps a flow's counters and batch totals, and turns counters, targets and durations into forms
 * fit for errors and logs. Counter additions and the millisecond conversion share saturating_add,
 * so a full value stays at its maximum instead of wrapping.
 */
#include "tessel/udp/uot_records.hpp"

#include <limits>

#include <fmt/format.h>

#include "crypto/bytes.hpp"
#include "crypto/digest.hpp"
#include "ovra2/white_space.hpp"

namespace tessel::udp {

namespace {

template <class T>
T saturating_add(T a, std::uint64_t b) {
    // Comparing with the remaining room avoids overflow in the test itself. With a 32-bit value 5
    // below its maximum, adding 5 or more gives the maximum, and the cast below loses nothing.
    const std::uint64_t room = std::numeric_limits<T>::max() - a;
    return b >= room ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

}  // namespace

void UotFlowStats::count_outbound(std::size_t payload_len) {
    outbound_packets = saturating_add(outbound_packets, 1);
    outbound_bytes = saturating_add(outbound_bytes, payload_len);
}

std::string UotFlowError::display() const {
    return fmt::format("{} (uot inbound_packets={} outbound_packets={} inbound_bytes={} outbound_bytes={})",
                       message, stats.inbound_packets, stats.outbound_packets, stats.inbound_bytes,
                       stats.outbound_bytes);
}

std::string UotFlowError::debug() const {
    return fmt::format(
        "UotFlowError {{ message: {:?}, stats: UotFlowStats {{ inbound_packets: {}, outbound_packets: {}, "
        "inbound_bytes: {}, outbound_bytes: {} }} }}",
        message, stats.inbound_packets, stats.outbound_packets, stats.inbound_bytes, stats.outbound_bytes);
}

UotError wrap_uot_flow_error(UotError error, const UotFlowStats& stats) {
    // Only the text is moved out, so the kind is still readable on the next line, and the display
    // text must be built before the payload is moved.
    UotFlowError payload{std::move(error.error.text), stats};
    IoError wrapped{error.error.kind, payload.display()};
    return UotError{std::move(wrapped), std::move(payload)};
}

void UotBatch::count(std::size_t payload_len) {
    payload_bytes = saturating_add(payload_bytes, payload_len);
    packets = saturating_add(packets, 1);
}

void UotBatch::reset() {
    buffer.clear();
    payload_bytes = 0;
    packets = 0;
}

std::string target_hash(std::string_view target) {
    std::string text(ovra2::trim_white_space(target));
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto digest = crypto::sha256(crypto::as_bytes(text));
    return crypto::to_hex(tessel::ByteView(digest.data(), 8));
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    if (d.count() <= 0) return 0;
    // Splitting off whole seconds leaves under a second of nanoseconds: 2.0015 s becomes 2 and
    // 1500000, giving 2001.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
    const auto s = static_cast<std::uint64_t>(secs.count());
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (s > kMax / 1000) return kMax;
    return saturating_add<std::uint64_t>(s * 1000, static_cast<std::uint64_t>(nanos) / 1000000);
}

}  // namespace tessel::udp
