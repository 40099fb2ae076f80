/*
 * Resolves names by racing upstream queries, plain UDP and DNS over HTTPS, each run by a worker
 * that answers on a shared reply channel. The caller starts workers with clones of one sender,
 * gives up its own sender, then reads replies until one holds an answer or the wait ends. A
 * single-name lookup gives the primary server a head start before it adds the fallbacks, and
 * remembers failures in the negative cache. The resolver's state holds the tables, the settings
 * and the in-flight limit that these calls share.
 */
#include "engine/dns.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/direct.hpp"
#include "engine/dns_upstream.hpp"
#include "engine/doh.hpp"
#include "engine/log_targets.hpp"
#include "engine/route_query.hpp"
#include "runtime/log.hpp"
#include "srs/rule_set_store.hpp"

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than the default head start of 150 ms, so a slow primary can still win after the
// fallbacks have started.
constexpr auto kPrimaryTimeout = 1000ms;
// The race outlasts the fallback queries' own limit by this much.
constexpr auto kFallbackGrace = 100ms;
constexpr auto kPlainTimeout = 1000ms;
constexpr auto kRaceGrace = 100ms;
constexpr auto kBootstrapTimeout = 1200ms;

// The returned body owns its copy of the query and server text. A race returns at its first answer
// while other workers may still be running, so a body must not refer to the caller's locals.
WorkerBody plain_query(Bytes query, std::string server, std::chrono::milliseconds timeout,
                       std::uint32_t ifindex) {
    return [query = std::move(query), server = std::move(server), timeout,
            ifindex](ReplySender& sender) -> std::optional<UpstreamResult> {
        sender.note_query();
        return udp_dns_query(query, server, timeout, ifindex);
    };
}

WorkerBody doh_query_body(Bytes query, DohEndpoint endpoint, std::chrono::milliseconds timeout,
                          std::uint32_t ifindex) {
    return [query = std::move(query), endpoint = std::move(endpoint), timeout,
            ifindex](ReplySender& sender) -> std::optional<UpstreamResult> {
        sender.note_query();
        return doh_upstream_query(query, endpoint, timeout, ifindex);
    };
}

}  // namespace

// The constructor fills this positionally, so the order of the first six members must match its
// initialiser list. The store and the interface index are references to objects owned elsewhere.
struct DnsResolver::State {
    DnsSettings settings;
    const srs::RuleSetStore& store;
    std::function<Instant()> clock;
    const ovra::InterfaceIndex& interface_index;
    std::chrono::milliseconds primary_wait;
    std::chrono::milliseconds fallback_timeout;
    // Shared ownership, because it is also handed to each worker context, whose workers can still
    // be running when the call that started them has returned.
    std::shared_ptr<InFlightQueries> in_flight = std::make_shared<InFlightQueries>();
    NegativeCache negative;
    ResolvedNameCache resolved;
    InflightResolutions inflight;
    // Guards only the fallback list below, which is replaced whole and copied out.
    mutable std::shared_mutex fallback_mutex;
    std::vector<std::string> fallback;
};

// Both arms of the conditional are lvalues, so the reference binds to the chosen index object
// itself and not to a copy; later changes of the index are seen by each new worker context.
DnsResolver::DnsResolver(DnsSettings settings, const srs::RuleSetStore& store, Options options)
    : state_(new State{std::move(settings), store, std::move(options.clock),
                       options.interface_index ? *options.interface_index : DIRECT_IFINDEX,
                       options.primary_wait, options.fallback_timeout}) {}

DnsResolver::~DnsResolver() = default;

const DnsSettings& DnsResolver::settings() const {
    return state_->settings;
}
InFlightQueries& DnsResolver::in_flight() const {
    return *state_->in_flight;
}
NegativeCache& DnsResolver::negative_cache() const {
    return state_->negative;
}
ResolvedNameCache& DnsResolver::resolved_names() const {
    return state_->resolved;
}
InflightResolutions& DnsResolver::inflight_resolutions() const {
    return state_->inflight;
}
// Serves the expiries of the name tables. The race deadlines below call the steady clock directly,
// so a supplied clock that stands still cannot stall a wait.
Instant DnsResolver::now() const {
    return state_->clock ? state_->clock() : Clock::now();
}
std::chrono::milliseconds DnsResolver::primary_wait() const {
    return state_->primary_wait;
}
std::chrono::milliseconds DnsResolver::fallback_timeout() const {
    return state_->fallback_timeout;
}
WorkerContext DnsResolver::worker_context() const {
    return WorkerContext{state_->in_flight, state_->interface_index.load()};
}

std::string address_list_text(const std::vector<Ipv4>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) out += ", ";
        out += addresses[i].to_string();
    }
    out += "]";
    return out;
}

UpstreamResult doh_upstream_query(ByteView query, const DohEndpoint& endpoint,
                                  std::chrono::milliseconds timeout, std::uint32_t ifindex) {
    auto body = doh_query(query, endpoint.address, endpoint.tls_name, timeout, ifindex);
    if (!body) return std::unexpected(UpstreamFailure::Failed);
    // A body that is not a reply to this query is a failure here: there is no second datagram
    // to wait for.
    auto verdict = judge_upstream_reply(*body, query);
    if (!verdict) return std::unexpected(UpstreamFailure::Failed);
    return std::move(*verdict);
}

// With the default waits the primary starts at 0 ms and the fallbacks at 150 ms or as soon as the
// primary reports failure. The final deadline is 1500 + 100 ms after the fallbacks start, so at
// about 1750 ms at the latest. The negative cache is keyed by the normalised name, while the query
// is built from the name as given.
Resolution resolve_blocking(DnsResolver& resolver, std::string_view name) {
    const std::string key = normalize_domain(name);
    if (auto failed = resolver.negative_cache().find(key, resolver.now())) {
        TLOG_DEBUG(kDnsLog, "[DNS] negative-cache hit for {}, skipping upstream", name);
        return std::unexpected(*failed);
    }
    auto query = build_dns_query(name);
    // A name that cannot be written as a query cannot exist.
    if (!query) return std::unexpected(ResolveFailure::NoSuchName);

    const std::string primary = primary_dns_server(resolver);
    const auto ctx = resolver.worker_context();
    auto channel = make_reply_channel();
    auto& own = channel.first;
    auto& replies = channel.second;
    start_worker(ctx, own.clone(), "primary", plain_query(*query, primary, kPrimaryTimeout, ctx.ifindex));

    // The log line reads the answer before it is moved out. The cache entry is cleared because
    // another call for the same name may have recorded a failure since the check at the top.
    auto succeed = [&](UpstreamReply reply) -> Resolution {
        TLOG_DEBUG(kDnsLog, "[DNS] {} resolved {} via {}", name, address_list_text(reply.result->addresses),
                   reply.kind);
        negative_cache_clear(resolver, key);
        return std::move(*reply.result);
    };

    // A failed reply ends this wait early, just as the timeout does, and either way the fallbacks
    // start next.
    auto first = replies.recv_until(Clock::now() + resolver.primary_wait());
    if (first && first->result) return succeed(std::move(*first));

    // Starts at one for the primary; only the log line reads it.
    std::size_t workers = 1;
    // fallback_dns returns a copy, so the strings can be moved out and no lock is held while
    // workers start.
    for (auto& server : fallback_dns(resolver)) {
        // The primary has already been asked and may still answer on this channel.
        if (server == primary) continue;
        start_worker(ctx, own.clone(), "sysdns",
                     plain_query(*query, std::move(server), resolver.fallback_timeout(), ctx.ifindex));
        ++workers;
    }
    for (const auto& endpoint : resolver.settings().doh_endpoints) {
        start_worker(ctx, own.clone(), "doh",
                     doh_query_body(*query, endpoint, resolver.fallback_timeout(), ctx.ifindex));
        ++workers;
    }
    // From here only the workers' clones remain on the channel, so this must follow the last
    // clone.
    own.release();

    const auto deadline = Clock::now() + resolver.fallback_timeout() + kFallbackGrace;
    while (Clock::now() < deadline) {
        auto reply = replies.recv_until(deadline);
        if (!reply) break;
        // A failed reply is dropped and the loop waits for the next, so one bad upstream does not
        // end the race.
        if (reply->result) return succeed(std::move(*reply));
    }

    TLOG_DEBUG(kDnsLog, "[DNS] all {} fallback workers failed for {}", workers, name);
    const auto failure = replies.failure();
    // Nothing was asked, so nothing was learned about the name: the next query must go out.
    if (failure != ResolveFailure::NotSent) negative_cache_insert(resolver, key, failure);
    return std::unexpected(failure);
}

void negative_cache_insert(DnsResolver& resolver, std::string_view key, ResolveFailure failure) {
    resolver.negative_cache().insert(key, failure, resolver.now());
}

void negative_cache_clear(DnsResolver& resolver, std::string_view key) {
    resolver.negative_cache().clear(key);
}

void set_fallback_dns(DnsResolver& resolver, std::vector<std::string> servers) {
    std::vector<std::string> kept;
    kept.reserve(servers.size());
    // An entry "host" becomes "host:53", and "host:5353" stays as it is. The list is built before
    // the lock is taken, so readers wait only for the swap.
    for (auto& s : servers) {
        if (s.empty()) continue;
        if (s.find(':') == std::string::npos) s += ":53";
        kept.push_back(std::move(s));
    }
    // Taken now because the list is moved away before the log line.
    const auto n = kept.size();
    {
        std::unique_lock lock(resolver.state_->fallback_mutex);
        resolver.state_->fallback = std::move(kept);
    }
    TLOG_DEBUG(kDnsLog, "[DNS] fallback DNS list set ({} entries)", n);
}

std::vector<std::string> fallback_dns(const DnsResolver& resolver) {
    std::shared_lock lock(resolver.state_->fallback_mutex);
    return resolver.state_->fallback;
}

// Reads the store on each call, so a changed domestic server applies from the next lookup.
std::string primary_dns_server(const DnsResolver& resolver) {
    return normalize_dns_server(resolver.state_->store.domestic_dns());
}

std::vector<std::string> domestic_dns_servers(const DnsResolver& resolver) {
    std::vector<std::string> list;
    list.reserve(1 + resolver.settings().domestic_resolvers.size());
    push_dns_server(list, resolver.state_->store.domestic_dns());
    for (const auto& server : resolver.settings().domestic_resolvers)
        push_dns_server(list, server);
    return list;
}

// Duplicates are compared after normalising, so "host" and "host:53" count as one server and the
// first one listed keeps its place.
void push_dns_server(std::vector<std::string>& list, std::string_view server) {
    auto normalized = normalize_dns_server(server);
    if (normalized.empty() || std::find(list.begin(), list.end(), normalized) != list.end()) return;
    list.push_back(std::move(normalized));
}

Resolution run_upstream_worker(DnsResolver& resolver, ByteView query, std::vector<std::string> servers,
                               std::chrono::milliseconds extra) {
    return run_upstream_worker(resolver.worker_context(), query, std::move(servers), extra);
}

// An extra of 500 ms gives each server 1500 ms and the whole race 1600 ms. The 100 ms of grace
// lets a worker that runs to its own limit still report, so failure() can take its reply into
// account.
Resolution run_upstream_worker(const WorkerContext& ctx, ByteView query, std::vector<std::string> servers,
                               std::chrono::milliseconds extra) {
    if (servers.empty()) return std::unexpected(ResolveFailure::NotSent);
    auto channel = make_reply_channel();
    auto& own = channel.first;
    auto& replies = channel.second;
    const Bytes q(query.begin(), query.end());
    for (auto& server : servers)
        start_worker(ctx, own.clone(), "",
                     plain_query(q, std::move(server), kPlainTimeout + extra, ctx.ifindex));
    own.release();

    const auto deadline = Clock::now() + kPlainTimeout + extra + kRaceGrace;
    for (;;) {
        auto reply = replies.recv_until(deadline);
        if (!reply) break;
        if (reply->result) return std::move(*reply->result);
    }
    return std::unexpected(replies.failure());
}

// Only starts the workers: the caller keeps its sender and does the waiting and the release. One
// context serves the whole loop, so the queries share an interface index.
void start_bootstrap_doh_workers(DnsResolver& resolver, ByteView query, const ReplySender& sender) {
    const auto ctx = resolver.worker_context();
    const Bytes q(query.begin(), query.end());
    for (const auto& endpoint : resolver.settings().doh_endpoints)
        start_worker(ctx, sender.clone(), "", doh_query_body(q, endpoint, kBootstrapTimeout, ctx.ifindex));
}

}  // namespace tessel::engine
