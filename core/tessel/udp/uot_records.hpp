#pragma once
// What the two UDP-over-stream lanes share about one flow: its counters, the error that ends it
// carrying those counters, its send batch, and the short hash that names its destination in log
// lines in place of the target text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::udp {

struct UotFlowStats {
    std::uint32_t inbound_packets = 0;
    std::uint32_t outbound_packets = 0;
    std::uint64_t inbound_bytes = 0;
    std::uint64_t outbound_bytes = 0;

    // The send side's additions saturate.
    void count_outbound(std::size_t payload_len);

    bool operator==(const UotFlowStats&) const = default;
};

struct UotFlowError {
    std::string message;
    UotFlowStats stats;

    // "<message> (uot inbound_packets=<n> outbound_packets=<n> inbound_bytes=<n> outbound_bytes=<n>)"
    std::string display() const;
    // The type and each field by name, in declaration order.
    std::string debug() const;
};

// An error that ends a UoT flow. IoError has no payload of its own, so the flow's counters ride
// beside it: `error.text` is always the display text (with the counters once wrapped), so the
// error can be passed on wherever an IoError goes.
struct UotError {
    IoError error;
    std::optional<UotFlowError> payload;

    UotError(IoError e) : error(std::move(e)) {}  // NOLINT: an unwrapped error converts
    UotError(IoError e, UotFlowError p) : error(std::move(e)), payload(std::move(p)) {}

    ErrorKind kind() const { return error.kind; }
    const std::string& display() const { return error.text; }
};

// A new error of the same kind whose payload is {the display text of `error`, stats}.
UotError wrap_uot_flow_error(UotError error, const UotFlowStats& stats);

// Encoded UoT packets waiting for one write. The buffer keeps its allocation across flushes.
struct UotBatch {
    std::vector<std::uint8_t> buffer;
    std::uint64_t payload_bytes = 0;
    std::uint32_t packets = 0;

    bool empty() const { return buffer.empty(); }
    // Counts one packet whose bytes were already appended to the buffer.
    void count(std::size_t payload_len);
    void reset();
};

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the trimmed, ASCII-lower-cased
// target.
std::string target_hash(std::string_view target);

// Whole milliseconds, saturating.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

}  // namespace tessel::udp
