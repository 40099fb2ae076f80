#pragma once
// Node servers turned into IPv4 address texts before anything dials them. Lookups go through
// the engine's resolver on the blocking pool and are abandoned after 5 s; usable answers are
// remembered for the life of the process, so a node keeps the address it was first dialled at.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/rwlock.hpp"

namespace tessel {

namespace config {
struct Config;
}

// Four dotted decimal numbers 0-255, no sign, no leading zero, nothing around them.
bool is_ipv4_text(std::string_view text);
// An address worth dialling: trimmed, an IPv4 text, and none of 0.0.0.0, 255.255.255.255,
// 127/8, 169.254/16, 224/4 and 198.18/15 (where the fake answers live).
bool is_usable_ipv4(std::string_view text);

// Host text (exactly as the caller gave it) -> usable address text. Grows only.
class ServerIpCache {
  public:
    boost::asio::awaitable<std::optional<std::string>> get(std::string host);
    // Stores only usable addresses; a later store for the host replaces the value.
    boost::asio::awaitable<void> put(std::string host, std::string address);

  private:
    runtime::AsyncRwLock lock_;
    std::unordered_map<std::string, std::string> map_;
};

// What server resolution reaches outside itself. The process-wide one uses the engine's
// resolver; tests build their own.
struct ServerResolver {
    // Blocks (it runs on the blocking pool): the host's IPv4 address text, or nothing.
    using Lookup = std::function<std::optional<std::string>(std::string host)>;
    using SetFallbackDns = std::function<void(std::vector<std::string>)>;

    ServerResolver(Lookup lookup, SetFallbackDns set_fallback_dns,
                   std::chrono::milliseconds lookup_limit = std::chrono::seconds(5));

    ServerIpCache cache;
    Lookup lookup;
    SetFallbackDns set_fallback_dns;
    std::chrono::milliseconds lookup_limit;
};

ServerResolver& server_resolver();

// The node server's address: an IPv4 `server` as it is, else the cached or looked-up address,
// else the `server` text itself. Never fails.
boost::asio::awaitable<std::string> resolve_server_host(config::Config config, ServerResolver& resolver);

// One lookup on the blocking pool, waited for at most the resolver's limit. A lookup still
// running then goes on to its end and its answer is dropped.
boost::asio::awaitable<std::optional<std::string>> resolve_host_cached(std::string host,
                                                                       ServerResolver& resolver);

// The URL tests' resolution: a literal as it is, else the cache, else a lookup whose usable
// answer is cached; an unusable answer falls back to what the cache holds meanwhile. The empty
// text means no address.
boost::asio::awaitable<std::string> urltest_resolve(std::string host, ServerResolver& resolver);

}  // namespace tessel
