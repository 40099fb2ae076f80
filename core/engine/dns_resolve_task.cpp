#include "engine/dns_resolve_task.hpp"

#include <mutex>

#include "engine/route_query.hpp"
#include "net/ip_literal.hpp"

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDohPhaseWait = 1300ms;

std::optional<DnsAnswer> doh_phase(DnsResolver& resolver, ByteView query) {
    auto channel = make_reply_channel();
    start_bootstrap_doh_workers(resolver, query, channel.first);
    channel.first.release();
    const auto deadline = Clock::now() + kDohPhaseWait;
    for (;;) {
        auto reply = channel.second.recv_until(deadline);
        if (!reply) return std::nullopt;
        if (reply->result) return std::move(*reply->result);
    }
}

}  // namespace

std::optional<ResolvedEntry> resolved_cache_get(const DnsResolver& resolver, std::string_view key) {
    return resolver.resolved_names().get(key, resolver.now());
}

void resolved_cache_put(DnsResolver& resolver, std::string_view key, const std::vector<Ipv4>& addresses,
                        bool domestic_control) {
    resolver.resolved_names().put(key, addresses, domestic_control, resolver.now());
}

std::shared_ptr<NameLock> inflight_resolution_get(DnsResolver& resolver, std::string_view key) {
    return resolver.inflight_resolutions().get(key);
}

std::optional<Ipv4> dns_resolve_task(DnsResolver& resolver, std::string host) {
    const std::string key = normalize_domain(host);
    if (auto literal = net::parse_ipv4(key)) return literal;
    if (auto hit = resolved_cache_get(resolver, key)) return hit->addresses.front();

    const auto name_lock = inflight_resolution_get(resolver, key);
    std::unique_lock held(*name_lock);
    if (auto hit = resolved_cache_get(resolver, key)) return hit->addresses.front();

    std::optional<DnsAnswer> answer;
    if (auto query = build_dns_query(key)) {
        auto plain = run_upstream_worker(resolver, *query, domestic_dns_servers(resolver), 0ms);
        if (plain)
            answer = std::move(*plain);
        else
            answer = doh_phase(resolver, *query);
    }
    if (!answer) return std::nullopt;
    negative_cache_clear(resolver, key);
    resolved_cache_put(resolver, key, answer->addresses, false);
    return answer->addresses.front();
}

}  // namespace tessel::engine
