// TUN mode's DNS answers for arbitrary datagram payloads, with a real router, fake-IP pool and
// answer cache. The resolver has every in-flight slot taken, so a name that needs an upstream
// fails at once with nothing sent: the target stays off the network and quick. Any reply must
// answer the query it was made for. Building the state is slow, so it is built once and what an
// answer changes (the name's fake address, the answer cache) is put back after each input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/dns.hpp"
#include "engine/dns_answer_cache.hpp"
#include "engine/dns_codec.hpp"
#include "engine/dns_worker.hpp"
#include "engine/fakeip.hpp"
#include "engine/router.hpp"
#include "engine/rules.hpp"
#include "engine/tun_dns.hpp"
#include "ovra/interface_index.hpp"
#include "srs/rule_set_store.hpp"

using namespace tessel::engine;
using tessel::ByteView;

namespace {

tessel::config::RuleDef def(std::string type, std::string value, std::string action) {
    return {std::move(type), std::move(value), std::move(action), std::nullopt, std::nullopt};
}

struct Tun {
    Tun()
        : store("127.0.0.1:9"),
          resolver(DnsSettings{{"127.0.0.1:9"}, {{"127.0.0.1:9", "doh.test"}}}, store,
                   DnsResolverOptions{{}, &no_interface, std::chrono::milliseconds(1), std::chrono::milliseconds(5)}),
          routers(no_geo_sets()) {
        while (resolver.in_flight().try_take()) {
        }
        const auto extra = parse_rules({def("domain_suffix", "direct.test", "direct"),
                                        def("domain_suffix", "proxy.test", "proxy"),
                                        def("domain_suffix", "reject.test", "reject"),
                                        def("ip_cidr", "192.0.2.0/24", "direct")});
        routers.install(build_router(builtin_prefix_rules(), {}, extra, default_base_rules(), no_geo_sets()));
        reset();
    }
    void reset() {
        dns_cache_clear(answers);
        dns_cache_insert(answers, "cached.direct.test", Ipv4(0xc0000201u), true, 60);
    }
    TunDnsPolicy policy() { return {routers, route_counters, fakeips, answers, resolver, counters}; }

    tessel::ovra::InterfaceIndex no_interface;
    tessel::srs::RuleSetStore store;
    DnsResolver resolver;
    RouterSlot routers;
    RouteCounters route_counters;
    FakeIpPool fakeips;
    DnsAnswerCache answers;
    TunDnsCounters counters;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Tun tun;
    const ByteView payload(data, size);
    const auto reply = answer_tun_dns(tun.policy(), payload);
    if (const auto q = read_dns_query(payload)) fakeip_release(tun.fakeips, q->name);
    tun.reset();
    if (reply && !dns_reply_is_for(*reply, payload)) {
        std::fprintf(stderr, "tun dns: a reply that does not answer its query\n");
        std::abort();
    }
    return 0;
}
