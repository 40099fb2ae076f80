#pragma once
// One entry candidate of a node turned into a ready ovra2 stream: protected TCP connect, the
// node's carrier around it, the client hello, and the node's server hello read. No timer and no
// log line of its own: the entry race bounds it, and its outcomes reach the log and the winner
// cache through the three attempt reports.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ovra2/carrier_stream.hpp"
#include "ovra2/client_config.hpp"
#include "ovra2/entry_cache.hpp"
#include "runtime/io_error.hpp"

namespace tessel::ovra2 {

// How far an open got; shared by the attempts of one opening, the latest write wins.
enum class OpenPhaseValue : std::uint8_t {
    Connect = 1,
    WriteHello = 2,
    ReadHeader = 3,
    ReadBody = 4,
    Done = 5
};
using OpenPhase = std::shared_ptr<std::atomic<std::uint8_t>>;

OpenPhase new_open_phase();
// "connect", "write_hello", "read_header", "read_body", "done"; "unknown" for anything else.
std::string_view open_phase_name(std::uint8_t value);

inline constexpr int kPaddingRecords = 8;
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
    "Safari/537.36";

struct CarrierOpen {
    CarrierStream stream;
    bool retain = true;  // native: always; otherwise the carrier-ready report's answer
};

// The host part of "host:port" or "[v6]:port"; the whole text when it has no colon.
std::string carrier_host(std::string_view server);

boost::asio::awaitable<Result<CarrierOpen>> open_carrier(std::string candidate, EntryAttempt attempt,
                                                         SharedOvra2Config config, OpenPhase phase,
                                                         EntryRaceState& state);

}  // namespace tessel::ovra2
