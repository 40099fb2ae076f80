#pragma once
// Opening one ready stream to an ovra2 node. A node with a single address is opened directly.
// Otherwise the winner cache decides: a key cooling down after a failed race fails at once; a
// cached winner is tried first, with a backup race over the other available candidates if it
// has produced nothing after the backup delay (300 ms); without a winner (or when it fails
// early) every available candidate races at once and the first ready stream wins. Outcomes go
// back into the cache, into "[EntryRace]" lines and into the race counters.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ovra2/carrier_open.hpp"
#include "ovra2/carrier_stream.hpp"
#include "ovra2/client_config.hpp"
#include "ovra2/entry_cache.hpp"
#include "runtime/io_error.hpp"

namespace tessel::ovra2 {

// A carrier on which the client and server hellos are exchanged; the next record is the target
// hello.
using ReadyStream = CarrierStream;

inline constexpr std::chrono::milliseconds kSlowOpenLog{1500};

struct RaceOutcome {
    ReadyStream stream;
    std::string winner;
    Clock::duration ready_time{};
    std::size_t successes = 1;
    std::size_t failed = 0;  // attempts that had failed before the win
    bool retain = true;
};

// Bounded by `limit` as a whole; on the limit every attempt is dropped and the error is "ovra2
// open_ready_stream timeout after <limit>ms" (timed out). A probe keeps cache entries of its own.
// `phase`, when given, shows the caller how far the opening has got.
boost::asio::awaitable<Result<ReadyStream>> open_ready_stream(SharedOvra2Config config, Clock::duration limit,
                                                              bool probe,
                                                              EntryRaceState& state,
                                                              OpenPhase phase = {});

// Every candidate at once; the first ready stream wins and the others are dropped (a stream a
// loser already made is closed). When all fail: "entry ready race failed: " and the failures
// in the order they ended, joined by ",". Of kind connection refused when every candidate
// refused, otherwise other: a failed race is no time-out.
boost::asio::awaitable<Result<RaceOutcome>> entry_ready_race(std::vector<std::string> candidates,
                                                             std::string source, SharedOvra2Config config,
                                                             std::string cache_key, OpenPhase phase,
                                                             EntryRaceState& state);

}  // namespace tessel::ovra2
