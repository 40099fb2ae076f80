#pragma once
// The answers of TUN mode to the DNS queries that applications send into the adapter (to any
// address, port 53). For each A question the policy hands out the name's real address (its
// traffic goes direct), a fake address (its traffic goes through the tunnel), a name error, or,
// when the name could not be resolved right now, a server failure so that the application
// retries rather than caching a negative answer. AAAA gets an empty success. An answer that
// needs an upstream resolution is split off, so that the pump can hand it to a worker and
// answer everything else (cache hits, fake addresses, name errors) at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/dns.hpp"
#include "engine/dns_answer_cache.hpp"
#include "engine/fakeip.hpp"
#include "engine/router.hpp"
#include "engine/special_domains.hpp"

namespace tessel::engine {

// Process-wide statistics of the TUN DNS answers, read by the statistics snapshot.
struct TunDnsCounters {
    std::atomic<std::uint64_t> dns_q{0};         // dnsQ
    std::atomic<std::uint64_t> compass_cn{0};    // compassCN
    std::atomic<std::uint64_t> dns_cn{0};        // dnsCN
    std::atomic<std::uint64_t> compass_pxy{0};   // compassPxy
    std::atomic<std::uint64_t> dns_pxy{0};       // dnsPxy
    std::atomic<std::uint64_t> route_proxy{0};   // routeProxy
    std::atomic<std::uint64_t> route_direct{0};  // routeDirect

    void reset();
};
TunDnsCounters& tun_dns_counters();

// What one answer consults and changes.
struct TunDnsPolicy {
    const RouterSlot& routers;
    RouteCounters& route_counters;
    FakeIpPool& fakeips;
    DnsAnswerCache& answers;
    DnsResolver& resolver;
    TunDnsCounters& counters;
};

// The part of an answer that waits for an upstream resolution: given the same payload, the
// reply or none. It refers to the policy's referents, which must outlive it.
using TunDnsRest = std::function<std::optional<Bytes>(ByteView payload)>;

// What an answer comes to without the network: `rest` set when only a resolution can answer
// (the counters of the question are already taken); otherwise the reply, or none (nothing is
// sent back).
struct TunDnsFirstStep {
    std::optional<Bytes> reply;
    TunDnsRest rest;
};
TunDnsFirstStep start_tun_dns(const TunDnsPolicy& policy, ByteView payload);

// The reply for the payload of one datagram to port 53, or none (nothing is sent back):
// start_tun_dns and its rest, if any, in one go.
std::optional<Bytes> answer_tun_dns(const TunDnsPolicy& policy, ByteView payload);

struct FirstAddress {
    Ipv4 address;
    bool ttl_known = false;
    std::uint32_t ttl = 0;
};
using StepResult = std::expected<FirstAddress, ResolveFailure>;

// Races the upstreams (one worker thread each) for 1.6 s; the first answer with an address wins.
StepResult hijack_upstream_query(DnsResolver& resolver, std::string_view name,
                                 const std::vector<DnsUpstream>& upstreams);
// resolve_blocking's first address.
StepResult resolve_first_ipv4(DnsResolver& resolver, std::string_view name);
// `lookup` when it found an address (`cached` left as it is); otherwise `cached` cleared and the
// name resolved and stored in `answers`.
StepResult policy_resolve(DnsResolver& resolver, DnsAnswerCache& answers, std::optional<Ipv4> lookup,
                          bool& cached, std::string_view name);

}  // namespace tessel::engine
