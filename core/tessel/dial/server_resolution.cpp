/*
 * Turns host texts into IPv4 address texts, with the resolver's cache in front of a blocking
 * lookup. resolve_server_host and urltest_resolve both return a literal at once, then ask the
 * cache, then wait for resolve_host_cached, and store a usable answer through ServerIpCache::put.
 * They differ when no usable address is found: the first returns the host text, the second an
 * empty text.
 */
#include "tessel/dial/server_resolution.hpp"

#include <exception>
#include <memory>

#include "config/config.hpp"
#include "engine/dns.hpp"
#include "engine/dns_resolve_task.hpp"
#include "engine/ipv4_text.hpp"
#include "net/ip_literal.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"

namespace tessel {
namespace {

// By value: the blocking call may outlive the waiting coroutine.
std::optional<std::string> run_lookup(ServerResolver::Lookup lookup, std::string host) {
    // A lookup that throws a standard exception counts as one without an answer, so callers have a
    // single failure path.
    try {
        return lookup(std::move(host));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

boost::asio::awaitable<std::optional<std::string>> blocking_lookup(ServerResolver::Lookup lookup,
                                                                   std::string host) {
    // The closure owns both values and moves them out when it runs, so it can be called only once.
    auto call = [lookup = std::move(lookup), host = std::move(host)]() mutable {
        return run_lookup(std::move(lookup), std::move(host));
    };
    co_return co_await runtime::spawn_blocking(std::move(call));
}

}  // namespace

bool is_ipv4_text(std::string_view text) {
    return net::parse_ipv4(text).has_value();
}

bool is_usable_ipv4(std::string_view text) {
    return engine::is_usable_ipv4(text);
}

boost::asio::awaitable<std::optional<std::string>> ServerIpCache::get(std::string host) {
    // The address is copied out while the read guard is held, since a put may replace the stored
    // string right after.
    auto guard = co_await lock_.read();
    auto it = map_.find(host);
    if (it == map_.end()) co_return std::nullopt;
    co_return it->second;
}

boost::asio::awaitable<void> ServerIpCache::put(std::string host, std::string address) {
    if (!is_usable_ipv4(address)) co_return;
    auto guard = co_await lock_.write();
    map_.insert_or_assign(std::move(host), std::move(address));
}

ServerResolver::ServerResolver(Lookup l, SetFallbackDns s, std::chrono::milliseconds limit)
    : lookup(std::move(l)), set_fallback_dns(std::move(s)), lookup_limit(limit) {}

ServerResolver& server_resolver() {
    // Never deleted, so the reference stays valid through static destruction, also for a lookup
    // still running on the blocking pool.
    static auto* resolver = new ServerResolver(
        [](std::string host) -> std::optional<std::string> {
            auto address = engine::dns_resolve_task(engine::dns_resolver(), std::move(host));
            if (!address) return std::nullopt;
            return address->to_string();
        },
        [](std::vector<std::string> servers) {
            engine::set_fallback_dns(engine::dns_resolver(), std::move(servers));
        });
    return *resolver;
}

boost::asio::awaitable<std::optional<std::string>> resolve_host_cached(std::string host,
                                                                       ServerResolver& resolver) {
    auto lookup = blocking_lookup(resolver.lookup, std::move(host));
    auto answer = co_await runtime::with_timeout(std::move(lookup), resolver.lookup_limit);
    // The outer optional is empty when the limit passed, the inner one when the lookup had no
    // answer; callers see both as nothing.
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

boost::asio::awaitable<std::string> resolve_server_host(config::Config config, ServerResolver& resolver) {
    std::string server = std::move(config.server);
    if (is_ipv4_text(server)) co_return server;
    // This comes before the cache check, so the fallback servers are set even when the address is
    // already cached.
    if (!config.system_dns_fallback.empty() && resolver.set_fallback_dns)
        resolver.set_fallback_dns(config.system_dns_fallback);

    if (auto cached = co_await resolver.cache.get(server); cached && is_usable_ipv4(*cached))
        co_return *cached;

    auto answer = co_await resolve_host_cached(server, resolver);
    // Without an answer the host name stands in as the result; it fails the check below and so is
    // returned without being cached.
    std::string result = answer ? std::move(*answer) : server;
    // An unusable answer (a fake address, loopback, ...) is never dialled: the caller gets the
    // host text back, as for no answer, and the next call asks again.
    if (!is_usable_ipv4(result)) co_return server;
    co_await resolver.cache.put(server, result);
    co_return result;
}

boost::asio::awaitable<std::string> urltest_resolve(std::string host, ServerResolver& resolver) {
    if (is_ipv4_text(host)) co_return host;
    if (auto cached = co_await resolver.cache.get(host)) co_return std::move(*cached);

    auto answer = co_await resolve_host_cached(host, resolver);
    std::string candidate;
    if (answer) {
        candidate = std::move(*answer);
    } else {
        TLOG_DEBUG(kTarget, "[URLTest] DNS resolve {} failed", host);
        // The host name is no usable address, so a failed lookup also ends at the second cache
        // check.
        candidate = host;
    }
    if (is_usable_ipv4(candidate)) {
        co_await resolver.cache.put(host, candidate);
        TLOG_INFO(kTarget, "[URLTest] DNS cached: {} \u2192 {}", host, candidate);
        co_return candidate;
    }
    // The cache was empty before the lookup, but another call may have stored an address for this
    // host while this one waited.
    if (auto cached = co_await resolver.cache.get(host)) {
        TLOG_DEBUG(kTarget, "[URLTest] DNS FakeIP for {}, using stale cache {}", host, *cached);
        co_return std::move(*cached);
    }
    TLOG_WARN(kTarget, "[URLTest] DNS for {} returned FakeIP and no real cache \u2014 probe will fail fast",
              host);
    co_return std::string();
}

}  // namespace tessel
