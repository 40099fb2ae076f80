/*
 * Answers a DNS question by trying special upstreams for the name, refusing non-global names, then
 * routing by domain to a real address, a fake one or a name error. start_tun_dns() settles what it
 * can at once and packs the remainder into a closure through rest_of(), which sets up `Answers`
 * again over the payload it is given later. Resolved addresses go into the shared answer cache, so
 * that later questions for the name can be settled in the first step.
 */
#include "engine/tun_dns.hpp"

#include "engine/dns_upstream.hpp"
#include "engine/log_targets.hpp"
#include "engine/route_query.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kUpstreamTimeout = 1500ms;
constexpr auto kSystemExtra = 500ms;
// 100 ms longer than one upstream's timeout, so an answer that arrives just before 1500 ms can
// still win.
constexpr auto kRaceWait = 1600ms;

// Relaxed order is enough for statistics, as no other data is published through a counter.
void bump(std::atomic<std::uint64_t>& c) {
    c.fetch_add(1, std::memory_order_relaxed);
}

// For log lines only; it must make the same choice as Answers::failure().
std::string_view failure_reply_name(ResolveFailure f) {
    return f == ResolveFailure::NoSuchName ? "NXDOMAIN" : "SERVFAIL";
}

// Builds what a worker runs for one upstream. The closures own their query and server list,
// because hijack_upstream_query() can return on the first answer while slower workers are still
// running.
WorkerBody upstream_body(const DnsUpstream& upstream, const WorkerContext& ctx, Bytes query,
                         std::vector<std::string> system_servers) {
    switch (upstream.kind) {
        case DnsUpstream::Kind::SystemDns:
            return [ctx, query = std::move(query), servers = std::move(system_servers)](
                       ReplySender& sender) -> std::optional<UpstreamResult> {
                auto r = run_upstream_worker(ctx, query, servers, kSystemExtra);
                // A query that never went out gives no result and is not noted with the sender,
                // which keeps it apart from one that was sent and failed.
                if (!r && r.error() == ResolveFailure::NotSent) return std::nullopt;
                sender.note_query();
                if (r) return std::move(*r);
                return std::unexpected(r.error() == ResolveFailure::NoSuchName ? UpstreamFailure::NoSuchName
                                                                               : UpstreamFailure::Failed);
            };
        case DnsUpstream::Kind::Plain:
            return [ifindex = ctx.ifindex, query = std::move(query),
                    server = upstream.server](ReplySender& sender) -> std::optional<UpstreamResult> {
                // Noted before the attempt and whatever its outcome, unlike the system resolver's
                // case above.
                sender.note_query();
                return udp_dns_query(query, server, kUpstreamTimeout, ifindex);
            };
        case DnsUpstream::Kind::Doh:
            return [ifindex = ctx.ifindex, query = std::move(query),
                    endpoint = DohEndpoint{upstream.server, upstream.tls_name}](
                       ReplySender& sender) -> std::optional<UpstreamResult> {
                sender.note_query();
                return doh_upstream_query(query, endpoint, kUpstreamTimeout, ifindex);
            };
    }
    return {};
}

StepResult first_of(const DnsAnswer& answer) {
    // An answer without addresses is treated as transient, so it ends as SERVFAIL and not as a
    // name error.
    if (answer.addresses.empty()) return std::unexpected(ResolveFailure::Transient);
    return FirstAddress{answer.addresses.front(), answer.ttl_known, answer.ttl};
}

}  // namespace

void TunDnsCounters::reset() {
    // Each counter is cleared on its own, so a concurrent reader may see some old and some cleared
    // values.
    for (auto* c : {&dns_q, &compass_cn, &dns_cn, &compass_pxy, &dns_pxy, &route_proxy, &route_direct})
        c->store(0, std::memory_order_relaxed);
}

TunDnsCounters& tun_dns_counters() {
    static TunDnsCounters counters;
    return counters;
}

StepResult hijack_upstream_query(DnsResolver& resolver, std::string_view name,
                                 const std::vector<DnsUpstream>& upstreams) {
    auto query = build_dns_query(name);
    // A name for which no query can be built will not work on a retry either, so it is reported as
    // nonexistent.
    if (!query) return std::unexpected(ResolveFailure::NoSuchName);

    auto channel = make_reply_channel();
    const auto ctx = resolver.worker_context();
    const auto system_servers = fallback_dns(resolver);
    std::size_t started = 0;
    for (const auto& upstream : upstreams)
        if (start_worker(ctx, channel.first.clone(), "",
                         upstream_body(upstream, ctx, *query, system_servers)))
            ++started;
    // This sender served only for cloning; from here on just the workers' clones can send replies.
    channel.first.release();
    if (started == 0) return std::unexpected(ResolveFailure::NotSent);

    // One deadline covers the whole race, so failed replies do not stretch it: after a failure at
    // 1000 ms, 600 ms are left for the others.
    const auto deadline = Clock::now() + kRaceWait;
    for (;;) {
        auto reply = channel.second.recv_until(deadline);
        if (!reply) break;
        // A failed reply is passed over, so that a fast failure does not beat a slower success.
        if (reply->result) return first_of(*reply->result);
    }
    return std::unexpected(channel.second.failure());
}

StepResult resolve_first_ipv4(DnsResolver& resolver, std::string_view name) {
    auto answer = resolve_blocking(resolver, name);
    if (!answer) return std::unexpected(answer.error());
    return first_of(*answer);
}

StepResult policy_resolve(DnsResolver& resolver, DnsAnswerCache& answers, std::optional<Ipv4> lookup,
                          bool& cached, std::string_view name) {
    // The cache hands back an address alone, so the TTL is marked unknown; the hit is not stored
    // again.
    if (lookup) return FirstAddress{*lookup, false, 0};
    cached = false;
    auto resolved = resolve_first_ipv4(resolver, name);
    // Only successes are stored; after a failure the next question resolves the name anew.
    if (resolved) dns_cache_insert(answers, name, resolved->address, resolved->ttl_known, resolved->ttl);
    return resolved;
}

namespace {

// The replies to one A question and the counters they share.
struct Answers {
    // Two references and a view: an `Answers` must not outlive the policy, query and payload it
    // was built from.
    const TunDnsPolicy& p;
    const DnsQuery& q;
    ByteView payload;

    Bytes address(Ipv4 a) const { return build_dns_a_reply(q.id, payload, q.question_end, a); }
    // A name refused now gives up any fake address it held.
    Bytes name_error() const {
        fakeip_release(p.fakeips, q.name);
        return build_dns_nxdomain_reply(q.id, payload, q.question_end);
    }
    // Only an upstream's own "no such name" is passed on as one; a time-out or a query that
    // could not be sent is a server failure, which applications retry instead of caching.
    Bytes failure(ResolveFailure f) const {
        if (f == ResolveFailure::NoSuchName) return name_error();
        return build_dns_servfail_reply(q.id, payload, q.question_end);
    }
    // Kept apart from direct() because two paths call it before resolving: a lookup that then
    // fails has counted as domestic but not in route_direct.
    void count_domestic() const {
        bump(p.counters.compass_cn);
        bump(p.counters.dns_cn);
    }
    Bytes direct(Ipv4 a) const {
        bump(p.counters.route_direct);
        return address(a);
    }
    Bytes fake() const {
        bump(p.counters.compass_pxy);
        bump(p.counters.dns_pxy);
        bump(p.counters.route_proxy);
        return address(fakeip_allocate(p.fakeips, q.name));
    }
};

Bytes special_resolved(const Answers& a, const std::vector<DnsUpstream>& upstreams) {
    auto resolved = hijack_upstream_query(a.p.resolver, a.q.name, upstreams);
    if (!resolved) {
        TLOG_DEBUG(kDnsLog, "[DNS] policy resolve failed for {}, returning {}", a.q.name,
                   failure_reply_name(resolved.error()));
        return a.failure(resolved.error());
    }
    TLOG_DEBUG(kDnsLog, "[DNS] policy resolved: {} \u2192 {}", a.q.name, resolved->address.to_string());
    // Stored under the question's name, where start_tun_dns() looks before it defers the next one.
    dns_cache_insert(a.p.answers, a.q.name, resolved->address, resolved->ttl_known, resolved->ttl);
    return a.direct(resolved->address);
}

// Like special_resolved(), but through the resolver's ordinary blocking lookup and not a race of
// chosen upstreams.
Bytes direct_resolved(const Answers& a) {
    auto resolved = resolve_first_ipv4(a.p.resolver, a.q.name);
    if (!resolved) {
        TLOG_DEBUG(kDnsLog, "[DNS] direct resolve failed for {}, returning {}", a.q.name,
                   failure_reply_name(resolved.error()));
        return a.failure(resolved.error());
    }
    TLOG_DEBUG(kDnsLog, "[DNS] direct resolved: {} \u2192 {}", a.q.name, resolved->address.to_string());
    dns_cache_insert(a.p.answers, a.q.name, resolved->address, resolved->ttl_known, resolved->ttl);
    return a.direct(resolved->address);
}

// A name that only the final catch-all sent to the tunnel gets a second look with its real
// address, so that address rules (domestic ranges, say) can still send it direct.
Bytes second_look(const Answers& a, const Router& router, std::uint64_t rule, std::optional<Ipv4> lookup) {
    const std::string& name = a.q.name;
    // Serves only the log lines below; policy_resolve() clears it when `lookup` is empty.
    bool cached = true;
    const auto real = policy_resolve(a.p.resolver, a.p.answers, lookup, cached, name);
    if (real) {
        const auto address = real->address.to_string();
        const auto second = route_dns_name(router, name, real->address, rule);
        if (second && second->action == RouteAction::Reject) {
            TLOG_DEBUG(kDnsLog, "[DNS] IPIfNonMatch reject: {} \u2192 {} rule#{}", name, address,
                       second->rule);
            return a.name_error();
        }
        if (second && second->action == RouteAction::Proxy)
            TLOG_DEBUG(kDnsLog, "[DNS] IPIfNonMatch proxy: {} \u2192 {} rule#{} cached={}", name, address,
                       second->rule, cached);
        if (second && second->action == RouteAction::Direct) {
            TLOG_DEBUG(kDnsLog, "[DNS] IPIfNonMatch direct: {} \u2192 {} rule#{} cached={}", name, address,
                       second->rule, cached);
            a.count_domestic();
            return a.direct(real->address);
        }
    }
    // Reached on a Proxy verdict, on no verdict and when the name did not resolve. The first pass
    // chose the tunnel, so a failed lookup here does not turn into an error reply.
    return a.fake();
}

// The rest of an answer, run off the pump with the same payload.
template <class F>
TunDnsRest rest_of(const TunDnsPolicy& p, const DnsQuery& q, F finish) {
    // The closure copies `p` and `q`, and `Answers` refers to those copies. The payload is only a
    // view, so it is not captured: its bytes may be gone by the time the closure runs.
    return [p, q, finish = std::move(finish)](ByteView payload) -> std::optional<Bytes> {
        return finish(Answers{p, q, payload});
    };
}

}  // namespace

TunDnsFirstStep start_tun_dns(const TunDnsPolicy& p, ByteView payload) {
    // Counted before parsing, so unreadable payloads and other query types are included.
    bump(p.counters.dns_q);
    const auto q = read_dns_query(payload);
    if (!q) return {};
    // An empty success says that the name exists without IPv6 addresses, which leads applications
    // to use the A answer, where the policy decides.
    if (q->qtype == kDnsTypeAaaa) return {build_dns_empty_reply(q->id, payload, q->question_end), {}};
    if (q->qtype != kDnsTypeA) return {};

    const std::string& name = q->name;
    const Answers a{p, *q, payload};

    // Checked before the global-name test and the router, so neither of them can refuse a special
    // name.
    if (auto upstreams = special_upstreams_for(p.resolver.settings(), name)) {
        a.count_domestic();
        if (auto hit = dns_cache_get(p.answers, name)) return {a.direct(*hit), {}};
        return {{}, rest_of(p, *q, [upstreams = std::move(*upstreams)](const Answers& later) {
                    return special_resolved(later, upstreams);
                })};
    }

    if (!is_global_domain_name(name)) {
        TLOG_DEBUG(kDnsLog, "[DNS] non-global name {} \u2192 NXDOMAIN", name);
        return {a.name_error(), {}};
    }

    // The same router serves both passes: the last closure below takes it along, so that `rule` is
    // used with the router that gave it.
    auto router = current_router(p.routers);
    RouteQuery rq;
    rq.host = name;
    rq.domain = normalize_domain(name);
    rq.port = 0;
    rq.address = boost::asio::ip::address_v4::any();
    rq.network = RouteNetwork::Tcp;
    rq.source = RouteSource::DomainOnly;
    const auto decision = route(*router, rq);
    record_route(*router, rq, decision, p.route_counters);

    if (decision.action == RouteAction::Direct) {
        a.count_domestic();
        if (auto hit = dns_cache_get(p.answers, name)) return {a.direct(*hit), {}};
        return {{}, rest_of(p, *q, [](const Answers& later) { return direct_resolved(later); })};
    }
    // Direct has returned above, so whatever is not Proxy here is refused.
    if (decision.action != RouteAction::Proxy) {
        TLOG_DEBUG(kDnsLog, "[DNS] router Reject {} \u2192 NXDOMAIN", name);
        return {a.name_error(), {}};
    }
    // Only the final rule's verdict gets a second look. With final index 7, a match on rule 3
    // yields a fake address at once, while a match on rule 7 goes on; without a final rule the
    // fake address is immediate too.
    if (!router->final_index() || decision.rule != *router->final_index()) return {a.fake(), {}};

    // With a cached address the second look needs no resolution, so it can run in the first step.
    if (auto hit = dns_cache_get(p.answers, name)) return {second_look(a, *router, decision.rule, hit), {}};
    // Another question may have resolved the name meanwhile.
    return {{}, rest_of(p, *q, [router = std::move(router), rule = decision.rule](const Answers& later) {
                return second_look(later, *router, rule, dns_cache_get(later.p.answers, later.q.name));
            })};
}

std::optional<Bytes> answer_tun_dns(const TunDnsPolicy& p, ByteView payload) {
    auto first = start_tun_dns(p, payload);
    // Runs on the calling thread, which therefore waits for the resolution.
    if (first.rest) return first.rest(payload);
    return std::move(first.reply);
}

}  // namespace tessel::engine
