#pragma once
// Server names to IPv4 addresses outside the tunnel, for the dialer and the URL tests: the
// domestic plain-DNS servers first, the DoH bootstrap endpoints second, one address back.
// Answers are kept 30 s; a second resolution of a name waits for the first and takes its answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns.hpp"

namespace tessel::engine {

// Blocks its thread (a blocking-pool thread) for up to about 2.4 s, longer only while another
// resolution of the name holds the name's lock. Logs nothing. Failures are not remembered.
std::optional<Ipv4> dns_resolve_task(DnsResolver& resolver, std::string host);

// The key's entry while it lives.
std::optional<ResolvedEntry> resolved_cache_get(const DnsResolver& resolver, std::string_view key);
void resolved_cache_put(DnsResolver& resolver, std::string_view key, const std::vector<Ipv4>& addresses,
                        bool domestic_control);
// The key's lock, shared by every resolution of the name.
std::shared_ptr<NameLock> inflight_resolution_get(DnsResolver& resolver, std::string_view key);

}  // namespace tessel::engine
