#pragma once
// tessel's own resolver for the names it routes and the servers it dials. Its queries leave
// through the physical interface, outside the tunnel. One DnsResolver holds what the process
// shares for DNS: the built-in upstreams, the in-flight limit of 16 upstream queries, the
// negative cache, the fallback (system) DNS list, the server-name cache and the per-name locks.
//
// Every upstream query runs on its own short-lived thread (dns_worker.hpp); the calls here
// block their caller, which is a plain thread: the TUN pump, a blocking-pool task, a worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns_channel.hpp"
#include "engine/dns_codec.hpp"
#include "engine/dns_name_tables.hpp"
#include "engine/dns_settings.hpp"
#include "engine/dns_worker.hpp"
#include "ovra/interface_index.hpp"

namespace tessel::srs {
class RuleSetStore;
}

namespace tessel::engine {

using Resolution = std::expected<DnsAnswer, ResolveFailure>;

struct DnsResolverOptions {
    // The clock of the name tables' expiries (tests pass their own); the waits of the races
    // always use the steady clock.
    std::function<Instant()> clock;
    // The interface every DNS socket is bound to; DIRECT_IFINDEX when not given.
    const ovra::InterfaceIndex* interface_index = nullptr;
    // How long the primary runs alone before the fallbacks start; tests on a loaded machine
    // widen it when their outcome rests on which side of it an answer lands.
    std::chrono::milliseconds primary_wait{150};
    // Each fallback query's own limit; the race ends 100 ms after it. Widened the same way.
    std::chrono::milliseconds fallback_timeout{1500};
};

class DnsResolver {
  public:
    using Options = DnsResolverOptions;

    // The primary domestic server is read from `store`, which must outlive the resolver.
    DnsResolver(DnsSettings settings, const srs::RuleSetStore& store, Options options = {});
    ~DnsResolver();
    DnsResolver(const DnsResolver&) = delete;
    DnsResolver& operator=(const DnsResolver&) = delete;

    const DnsSettings& settings() const;
    // The tables lock on their own; a const resolver can still use them.
    InFlightQueries& in_flight() const;
    NegativeCache& negative_cache() const;
    ResolvedNameCache& resolved_names() const;
    InflightResolutions& inflight_resolutions() const;
    Instant now() const;
    std::chrono::milliseconds primary_wait() const;
    std::chrono::milliseconds fallback_timeout() const;
    // The context handed to a worker started now (interface index read at this moment).
    WorkerContext worker_context() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    friend void set_fallback_dns(DnsResolver&, std::vector<std::string>);
    friend std::vector<std::string> fallback_dns(const DnsResolver&);
    friend std::string primary_dns_server(const DnsResolver&);
    friend std::vector<std::string> domestic_dns_servers(const DnsResolver&);
};

// The process's resolver: dns_settings() over the process's rule-set store (whose domestic DNS
// text starts as dns_settings().default_primary()), created on first use.
DnsResolver& dns_resolver();

// The name's A addresses: the primary domestic server first, then, after 150 ms or its early
// failure, the fallback servers and the DoH bootstrap endpoints, for 1.6 s more. A failure
// after a query went out is remembered for 5 s; one where no query could be sent (every
// in-flight slot taken) is not.
Resolution resolve_blocking(DnsResolver& resolver, std::string_view name);

void negative_cache_insert(DnsResolver& resolver, std::string_view key,
                           ResolveFailure failure = ResolveFailure::NoSuchName);
void negative_cache_clear(DnsResolver& resolver, std::string_view key);

// Empty entries dropped, ":53" added to entries without a colon; replaces the list whole.
void set_fallback_dns(DnsResolver& resolver, std::vector<std::string> servers);
std::vector<std::string> fallback_dns(const DnsResolver& resolver);

// The primary domestic server: the store's domestic DNS text as a server text (trimmed, ":53"
// added when it names no port).
std::string primary_dns_server(const DnsResolver& resolver);
// The primary, then D1 to D4, without repeats.
std::vector<std::string> domestic_dns_servers(const DnsResolver& resolver);
// Appends `server` trimmed, with ":53" when it has no colon, unless empty or already listed.
void push_dns_server(std::vector<std::string>& list, std::string_view server);

// `query` to every server at once, each allowed 1 s + `extra`; the first answer within
// 1.1 s + `extra`. An empty list sends nothing.
Resolution run_upstream_worker(DnsResolver& resolver, ByteView query, std::vector<std::string> servers,
                               std::chrono::milliseconds extra);
// The same from a worker's context, for workers that start a race of their own.
Resolution run_upstream_worker(const WorkerContext& ctx, ByteView query, std::vector<std::string> servers,
                               std::chrono::milliseconds extra);

// One DoH query from a worker: the reply body read as an answer for `query`.
UpstreamResult doh_upstream_query(ByteView query, const DohEndpoint& endpoint,
                                  std::chrono::milliseconds timeout, std::uint32_t ifindex);

// Starts one bootstrap DoH worker per DoH endpoint on `sender`'s channel, each allowed 1.2 s.
void start_bootstrap_doh_workers(DnsResolver& resolver, ByteView query, const ReplySender& sender);

// "[a, b]", as the log lines list addresses.
std::string address_list_text(const std::vector<Ipv4>& addresses);

}  // namespace tessel::engine
