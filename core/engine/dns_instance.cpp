// The process's resolver, apart from the rest of the resolver so that only programs that use it
// need the process's routing state.
#include "engine/dns.hpp"

namespace tessel::engine {

// The process's rule-set store, owned by the routing profile.
srs::RuleSetStore& rule_set_store();

DnsResolver& dns_resolver() {
    // Never destroyed: detached workers and late blocking-pool tasks may use it at exit.
    static auto* resolver = new DnsResolver(dns_settings(), rule_set_store());
    return *resolver;
}

}  // namespace tessel::engine
