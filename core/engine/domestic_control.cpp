/*
 * Builds a list of "address:port" texts for one host from an address already known and the answers
 * of many DNS queries run in parallel. collect_domestic_control_ips first tries the cheap ways
 * out: a literal host, an unusable name or a cached result flagged as domestic control. Otherwise
 * it takes the per-name lock, looks in the cache again, lets collect gather replies and stores the
 * merged addresses for the next caller. Addresses are cached without ports, and the port is added
 * only when the list is filled.
 */
#include "engine/domestic_control.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/dns_resolve_task.hpp"
#include "engine/ipv4_text.hpp"
#include "engine/log_targets.hpp"
#include "engine/route_query.hpp"
#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server that answers just inside its 1200 ms limit still has about 100 ms to reach the loop in
// collect before the window closes.
constexpr auto kQueryTimeout = 1200ms;
constexpr auto kWindow = 1300ms;

// Keeps first occurrences in order: {A, B} extended by {B, C} gives {A, B, C}.
void append_new(std::vector<Ipv4>& into, const std::vector<Ipv4>& from) {
    for (const auto& a : from)
        if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
}

void push_all(std::vector<std::string>& list, const std::vector<Ipv4>& addresses, std::uint16_t port) {
    for (const auto& a : addresses)
        push_control_addr(list, a.to_string(), port);
}

// The returned body owns its query and server texts, since it may still be running after collect
// has returned.
WorkerBody control_query(Bytes query, std::string server, std::uint32_t ifindex) {
    return [query = std::move(query), server = std::move(server),
            ifindex](ReplySender& sender) -> std::optional<UpstreamResult> {
        sender.note_query();
        return udp_dns_query(query, server, kQueryTimeout, ifindex);
    };
}

// Every domestic server and bootstrap endpoint at once; what arrives in the window, in arrival
// order, without repeats, at most 10.
boost::asio::awaitable<std::vector<Ipv4>> collect(DnsResolver& resolver, Bytes query) {
    auto channel = make_reply_channel();
    const auto ctx = resolver.worker_context();
    for (auto& server : domestic_dns_servers(resolver))
        start_worker(ctx, channel.first.clone(), "", control_query(query, std::move(server), ctx.ifindex));
    start_bootstrap_doh_workers(resolver, query, channel.first);
    channel.first.release();

    std::vector<Ipv4> collected;
    const auto deadline = Clock::now() + kWindow;
    for (;;) {
        auto next = channel.second.async_recv_until(deadline);
        auto reply = co_await std::move(next);
        // Only an empty receive ends the loop. A reply without a result is skipped, so one failing
        // server does not cut off the others.
        if (!reply) break;
        if (reply->result) append_new(collected, reply->result->addresses);
    }
    if (collected.size() > kDnsMaxAddresses) collected.resize(kDnsMaxAddresses);
    co_return collected;
}

}  // namespace

void push_control_addr(std::vector<std::string>& list, std::string_view address, std::uint16_t port) {
    // Unusable addresses are dropped silently. Repeats are judged on the whole text, so the same
    // address with two ports gives two entries.
    if (!is_usable_ipv4(address)) return;
    auto text = fmt::format("{}:{}", trim_unicode_space(address), port);
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// The strings are taken by value so that they live in the coroutine frame across suspensions. The
// resolver is a reference and must outlive the coroutine.
boost::asio::awaitable<std::vector<std::string>> collect_domestic_control_ips(DnsResolver& resolver,
                                                                              std::string host,
                                                                              std::uint16_t port,
                                                                              std::string resolved) {
    std::vector<std::string> list;
    push_control_addr(list, resolved, port);

    const auto trimmed = trim_unicode_space(host);
    if (trimmed.size() <= 15 && net::parse_ipv4(trimmed)) co_return list;
    const std::string name = normalize_domain(host);
    if (name.empty()) co_return list;
    if (net::parse_ipv4(name)) {
        push_control_addr(list, name, port);
        co_return list;
    }

    // Cached addresses without the domestic_control flag do not end the search. They lead the
    // merged result and are the fallback when nothing is collected.
    std::vector<Ipv4> base;
    if (auto hit = resolved_cache_get(resolver, name)) {
        if (hit->domestic_control) {
            push_all(list, hit->addresses, port);
            co_return list;
        }
        base = std::move(hit->addresses);
    }

    const auto name_lock = inflight_resolution_get(resolver, name);
    auto locking = name_lock->async_lock();
    co_await std::move(locking);
    const NameLockHold hold(name_lock);

    // A caller that waited for the lock usually finds here what the previous holder stored, and so
    // does not send the same queries again.
    if (auto hit = resolved_cache_get(resolver, name)) {
        if (hit->domestic_control) {
            push_all(list, hit->addresses, port);
            co_return list;
        }
        if (base.empty()) base = std::move(hit->addresses);
    }

    std::vector<Ipv4> collected;
    auto query = build_dns_query(name);
    if (query) {
        auto collecting = collect(resolver, std::move(*query));
        collected = co_await std::move(collecting);
        if (collected.empty()) TLOG_DEBUG(kDnsLog, "[DNS] domestic control collect failed for {}", name);
    }
    // Reached both when no query could be built and when no address arrived. Nothing is cached, so
    // the next call tries again.
    if (collected.empty()) {
        push_all(list, base, port);
        co_return list;
    }

    TLOG_DEBUG(kDnsLog, "[DNS] {} collected {} domestic control IPs", name, collected.size());
    negative_cache_clear(resolver, name);
    std::vector<Ipv4> merged = base;
    append_new(merged, collected);
    // Cached addresses win over new ones: 4 in base and 10 different collected ones make 14, of
    // which the 4 and the first 6 collected stay.
    if (merged.size() > kDnsMaxAddresses) merged.resize(kDnsMaxAddresses);
    // The true flag is what lets both cache lookups above return at once.
    resolved_cache_put(resolver, name, merged, true);
    push_all(list, merged, port);
    co_return list;
}

}  // namespace tessel::engine
