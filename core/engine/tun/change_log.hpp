#pragma once
// The record of every system change one TUN engine run made and has not undone yet: each route
// it added (interface, destination, prefix, next hop, metric), the firewall rule and the
// adapter DNS setting. Undoing goes by this record alone, so a route that existed before the
// engine or that another program owns is never touched. The record lives in a small file under
// the state folder, rewritten durably at every change, so the next start can undo what a
// killed run left behind.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_config.hpp"
#include "runtime/io_error.hpp"

namespace tessel::engine::tun {

struct TunChange {
    enum class Kind { Route, FirewallRule, AdapterDns };
    Kind kind = Kind::Route;
    platform::Ipv4Route route;  // Route
    std::string name;           // FirewallRule: the rule's name; AdapterDns: the adapter's name

    static TunChange of_route(const platform::Ipv4Route& route);
    static TunChange firewall_rule(std::string name);
    static TunChange adapter_dns(std::string adapter);
};

// Same interface, destination, prefix, next hop and metric; on-link equals a 0.0.0.0 next hop.
bool same_route(const platform::Ipv4Route& a, const platform::Ipv4Route& b);
bool operator==(const TunChange& a, const TunChange& b);

// The file's text: a header line, then one change per line. Parsing skips lines it cannot
// read, so a damaged file still gives back every change it can.
std::string format_changes(const std::vector<TunChange>& changes);
std::vector<TunChange> parse_changes(std::string_view text);

class TunChangeLog {
  public:
    // Loads what the file holds (nothing when it is missing).
    explicit TunChangeLog(std::filesystem::path file);
    TunChangeLog(const TunChangeLog&) = delete;
    TunChangeLog& operator=(const TunChangeLog&) = delete;

    // Each call updates the record and rewrites the file before it returns. A file that cannot
    // be written is logged; the record in memory still holds the change.
    void add(const TunChange& change);
    void remove(const TunChange& change);
    // Forgets everything and removes the file.
    void clear();

    std::vector<TunChange> entries() const;
    bool holds(const TunChange& change) const;
    // The recorded routes with this destination and prefix, on any interface.
    std::vector<platform::Ipv4Route> routes_to(boost::asio::ip::address_v4 destination,
                                               std::uint8_t prefix_len) const;
    const std::filesystem::path& file() const { return file_; }

  private:
    void write_locked();

    mutable std::mutex mu_;
    std::filesystem::path file_;
    std::vector<TunChange> changes_;
};

// Held by the process that makes changes into a record, for as long as it runs; the kernel lets
// go of it when that process ends, however it ends. Another process (the app, once its tessel
// has ended) undoes a record only while it can take the hold itself, so it never takes back the
// changes of a run that is still going. One process's holds do not exclude each other.
class TunRecordHold {
  public:
    // Empty when a live process holds the record.
    static std::optional<TunRecordHold> try_take(const std::filesystem::path& record);
    TunRecordHold(TunRecordHold&& other) noexcept;
    TunRecordHold& operator=(TunRecordHold&&) = delete;
    ~TunRecordHold();

  private:
    explicit TunRecordHold(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// "tun-changes" in the state folder: where each process keeps its record.
std::filesystem::path tun_change_record_path();
// The process's record at that path, held for the process's life.
TunChangeLog& tun_change_log();

}  // namespace tessel::engine::tun
