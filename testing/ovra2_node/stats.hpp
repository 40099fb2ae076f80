#pragma once
// Counters per listen address, read by the status port. Counters are relaxed atomics bumped once
// per connection or per relay chunk; the few text tallies (targets, server names, ALPN lists,
// user agents) take a short lock once per connection.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ovra2_node {

using Counter = std::atomic<std::uint64_t>;

struct StreamCounters {
    std::string carrier;
    Counter accepted{0};
    Counter authed{0};
    Counter auth_failed{0};
    Counter ws_rejected{0};
    Counter targets{0};
    Counter target_errors{0};
    Counter uot{0};
    Counter padding_records{0};
    Counter open{0};   // connections alive now
    Counter ready{0};  // authenticated, waiting for a target hello
    Counter bytes_up{0};
    Counter bytes_down{0};
    // UDP over the stream: packets and payload bytes each way, and the ones a fault dropped.
    Counter uot_packets_up{0};
    Counter uot_bytes_up{0};
    Counter uot_packets_down{0};
    Counter uot_bytes_down{0};
    Counter uot_dropped{0};

    void tally(std::string_view map, std::string_view key);

    mutable std::mutex mutex;
    std::map<std::string, std::map<std::string, std::uint64_t>> tallies;
};

struct DatagramCounters {
    Counter datagrams{0};
    Counter authed{0};
    Counter bad{0};
    Counter sessions{0};
    Counter replies{0};
    Counter bytes_up{0};    // payload bytes of authenticated client datagrams
    Counter bytes_down{0};  // payload bytes of replies sent
    Counter dropped{0};     // client datagrams a fault dropped
};

// Holds a gauge up for its lifetime.
class GaugeHold {
  public:
    explicit GaugeHold(Counter& c) : c_(&c) { c_->fetch_add(1, std::memory_order_relaxed); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;
    ~GaugeHold() { release(); }
    void release() {
        if (c_) c_->fetch_sub(1, std::memory_order_relaxed);
        c_ = nullptr;
    }

  private:
    Counter* c_;
};

inline void bump(Counter& c, std::uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}

class NodeStats {
  public:
    // Registered before the listeners start; the references stay valid for the stats' life.
    StreamCounters& add_stream(const std::string& address, std::string carrier);
    DatagramCounters& add_datagram(const std::string& address);

    // {"<addr>": {...}, "udp:<addr>": {...}}
    std::string to_json() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::string, StreamCounters>> streams_;
    std::deque<std::pair<std::string, DatagramCounters>> datagrams_;
};

}  // namespace ovra2_node
