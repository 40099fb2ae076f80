#pragma once
// Load for the soak run: a pattern server on the upstream and the clients that drive it through
// tessel. Every exchange sends a seeded pattern each way; the server checks the upload's SHA-256
// and answers with the digest, the client checks both, so a byte lost or altered anywhere fails
// the exchange. Datagrams come back with the server's digest of what it received.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "support/netns.hpp"

namespace soak {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The pattern server's ports on each of its addresses; the storm port only serves the storm, so
// its concurrency figure is the storm's own.
inline constexpr std::uint16_t kTcpPort = 7000, kUdpPort = 7001, kStormPort = 7002;
inline constexpr std::uint16_t kHttpProxyPort = 17890, kSocksPort = 17891;

// An io_context whose threads entered one namespace: every socket made on it lives there. The
// test uses one thread per loop: coroutines that share a socket, a tally or a timer rely on it.
class Loop {
  public:
    Loop(const testing_support::NetNs& ns, int threads);
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop();

    asio::io_context& io() { return io_; }
    void spawn(asio::awaitable<void> task);

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

struct Counts {
    std::atomic<std::uint64_t> good{0}, bad{0}, live{0}, max_live{0};
};

class PatternServer {
  public:
    PatternServer(Loop& loop, const std::vector<std::string>& addresses);
    Counts& tcp_counts() { return *tcp_; }
    Counts& storm_counts() { return *storm_; }
    Counts& udp_counts() { return *udp_; }

  private:
    // Shared with the sessions, which may end after the server object when the loop goes.
    std::shared_ptr<Counts> tcp_ = std::make_shared<Counts>(), storm_ = std::make_shared<Counts>(),
                            udp_ = std::make_shared<Counts>();
};

enum class Via { Plain, Socks5, HttpConnect };
const char* via_name(Via v);

// Opens a stream to `target`, straight or through one of tessel's proxies on loopback.
asio::awaitable<tcp::socket> open_stream(Via via, tcp::endpoint target);
// One exchange on an open stream; throws on an error, a short transfer or a wrong digest.
asio::awaitable<void> exchange(tcp::socket& s, std::uint64_t seed, std::uint64_t up, std::uint64_t down);

// Runs `op` within `limit`: empty when it went through, else its error or "timed out". (A
// plain time limit would wait out the limit after an error: it waits for a success.)
asio::awaitable<std::string> attempt(asio::awaitable<void> op, Clock::duration limit);

// Outcomes of one kind of client work.
class Tally {
  public:
    void ok(std::uint64_t bytes) {
        ok_ += 1;
        bytes_ += bytes;
    }
    void fail(const std::string& what);
    std::uint64_t oks() const { return ok_; }
    std::uint64_t fails() const { return failed_; }
    std::uint64_t bytes() const { return bytes_; }
    std::vector<std::string> errors() const;

  private:
    std::atomic<std::uint64_t> ok_{0}, failed_{0}, bytes_{0};
    mutable std::mutex m_;
    std::vector<std::string> errors_;  // the first few
};

// The steady mix: bulk transfers, short exchanges on fresh connections, idle connections that
// wake now and then, and datagrams. Runs until stop(); failures are counted apart while a fault
// is being injected.
struct Mix {
    std::vector<Via> vias;                  // rotated through per connection
    std::vector<tcp::endpoint> targets;     // rotated through as well
    std::vector<udp::endpoint> udp_targets; // empty: no datagrams
    std::uint64_t bulk_bytes = 8ull << 20;
    int bulk_workers = 2, short_workers = 4, idle_conns = 16;
    std::chrono::seconds idle_for{15};
};

class Load {
  public:
    Load(Loop& loop, Mix mix);
    ~Load();
    void stop();
    // While set, failures go to the fault tallies: the fault under way may cause them.
    void set_faulting(bool on) {
        faulting_ = on;
        ++epoch_;
    }

    struct Tallies {
        Tally bulk, small, idle, udp;
    };
    Tallies steady, faulted;
    std::atomic<std::uint64_t> udp_lost{0};

  private:
    // Work that overlapped a fault in any part belongs to the fault: an idle connection opened
    // before it may break during it.
    Tally& pick(Tally Tallies::*which, int since) {
        return faulting_ || epoch_ != since ? faulted.*which : steady.*which;
    }
    asio::awaitable<void> bulk(int n);
    asio::awaitable<void> small(int n);
    asio::awaitable<void> idle(int n);
    asio::awaitable<void> datagrams(int n);

    Loop& loop_;
    Mix mix_;
    std::atomic<bool> stopping_{false}, faulting_{false};
    std::atomic<int> running_{0}, epoch_{0};
};

}  // namespace soak
