#pragma once
// Which node a latency belongs to. A successful URL test leaves its result under a text key of
// the node's kind, number, address, names and a hash of its secrets; the service-mode switch
// builds the same key from the node's Config and skips its own probe when a fresh entry exists.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/fwd.hpp>

namespace tessel {

namespace config {
struct Config;
}

// SipHash-1-3 with an all-zero key: not a secret hash, only a stable one.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes);

// SipHash-1-3 (zero key) over each text's bytes followed by one 0xFF byte, in list order.
std::uint64_t node_fingerprint(std::span<const std::string_view> texts);

// kind|node_id|server|server_port|sni|morph_sni_root|morph_api_path|fingerprint, the
// fingerprint over password, psk, ovra_v2_edge_psk and morph_static_pub.
std::string config_node_key(const config::Config& config);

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
                           RecentUrlTests& store = recent_urltests());

}  // namespace tessel
