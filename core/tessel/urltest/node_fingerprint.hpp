#pragma once
// Which node a latency belongs to. A successful URL test leaves its result under the node key
// (tessel/node_key.hpp) built from its record; the service-mode switch builds the same key from
// the node's Config and skips its own probe when a fresh entry exists.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/fwd.hpp>

#include "tessel/dial/node_key.hpp"

namespace tessel {

// The same key from a URL-test node record, filled so that it equals config_node_key of the
// Config the app writes for that node. A record that is not an object counts as empty.
std::string node_key_json(const boost::json::value& node, std::string_view kind, std::string_view server,
                          std::uint16_t port);

// Recent URL-test results by node key; entries older than 30 s are purged whenever one is stored.
class RecentUrlTests {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kMaxAge{30};

    struct Entry {
        std::int64_t latency_ms = 0;
        std::uint64_t extra = 0;
        Clock::time_point stored_at;
    };

    // The clock is a seam for tests; the store uses the monotonic clock otherwise.
    explicit RecentUrlTests(std::function<Clock::time_point()> clock = {});

    void note(std::string key, std::int64_t latency_ms, std::uint64_t extra);
    // The key's entry when it is younger than 30 s.
    std::optional<Entry> fresh(const std::string& key) const;
    std::size_t size() const;

  private:
    Clock::time_point now() const;

    std::function<Clock::time_point()> clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

// The process-wide store.
RecentUrlTests& recent_urltests();

void note_recent_urltest(std::string key, std::int64_t latency_ms, std::uint64_t extra);

// Records one successful URL test of `node` in `store`.
void node_fingerprint_json(const boost::json::value& node, std::string_view kind, std::string_view server,
                           std::uint16_t port, std::int64_t latency_ms, std::uint64_t extra,
                           RecentUrlTests& store);

}  // namespace tessel
