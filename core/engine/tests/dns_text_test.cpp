// Pure text rules of the resolver: address texts, server lists, settings overrides, the names
// that TUN mode treats apart.
#include <gtest/gtest.h>

#include "dns_test_support.hpp"
#include "engine/dns.hpp"
#include "engine/doh.hpp"
#include "engine/ipv4_text.hpp"
#include "engine/special_domains.hpp"
#include "net/ip_literal.hpp"
#include "srs/rule_set_store.hpp"

namespace tessel::engine {
namespace {

TEST(Ipv4Text, StrictDottedQuadAndUsableAddresses) {
    struct Case {
        const char* text;
        bool parses;
        bool usable;
    };
    const Case cases[] = {
        {"10.0.0.1", true, true},
        {" 192.0.2.1 ", false, true},
        {"240.0.0.1", true, true},
        {"0.1.2.3", true, true},
        {"198.17.255.255", true, true},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"127.0.0.1", true, false},
        {"169.254.1.1", true, false},
        {"198.18.0.1", true, false},
        {"198.19.0.1", true, false},
        {"224.0.0.1", true, false},
        {"239.255.255.255", true, false},
        {"01.2.3.4", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3", false, false},
        {"256.1.1.1", false, false},
        {"1.2.3.4:80", false, false},
        {"+1.2.3.4", false, false},
        {"1..2.3", false, false},
        {"", false, false},
        {"\t10.0.0.1            ", false, true},  // the length limit applies after trimming
        {"1234.1.1.1111111", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::parse_ipv4(c.text).has_value(), c.parses) << c.text;
        EXPECT_EQ(is_usable_ipv4(c.text), c.usable) << c.text;
    }
    EXPECT_EQ(net::parse_ipv4("192.0.2.7")->to_string(), "192.0.2.7");
}

// The addresses are not spelled out here. The test holds the relations between them, so a server
// can be swapped as long as the counts, the ports and the pairing of first resolver and first
// endpoint stay.
TEST(DnsSettings, BuiltInsKeepTheirShape) {
    const auto s = DnsSettings::builtin();
    // Both sizes are asserted rather than expected, because the indexing below would read past a
    // shorter list.
    ASSERT_EQ(s.domestic_resolvers.size(), 4u);
    ASSERT_EQ(s.doh_endpoints.size(), 2u);
    for (const auto& server : s.domestic_resolvers)
        EXPECT_TRUE(server.ends_with(":53")) << server;
    // The first bootstrap endpoint serves D1's address.
    const auto d1 = s.domestic_resolvers[0].substr(0, s.domestic_resolvers[0].find(':'));
    EXPECT_EQ(s.doh_endpoints[0].address, d1 + ":443");
    EXPECT_EQ(s.default_primary(), s.domestic_resolvers[0]);
    // The second bootstrap resolver is none of D1 to D4.
    const auto second = s.doh_endpoints[1].address.substr(0, s.doh_endpoints[1].address.find(':'));
    for (const auto& server : s.domestic_resolvers)
        EXPECT_FALSE(server.starts_with(second + ":"));
}

TEST(DnsSettings, OverridesAreReadOrRefused) {
    // Blanks around an item go and a missing port becomes 53, while the explicit 5353 is kept.
    auto domestic = parse_domestic_dns_override(" 127.0.0.1 ,127.0.0.2:5353");
    ASSERT_TRUE(domestic) << domestic.error();
    EXPECT_EQ(*domestic, (std::vector<std::string>{"127.0.0.1:53", "127.0.0.2:5353"}));
    for (const char* bad :
         {"", "dns.example", "127.0.0.1,", "1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4,5.5.5.5", "[::1]:53"})
        EXPECT_FALSE(parse_domestic_dns_override(bad)) << bad;

    auto doh = parse_doh_endpoints_override("127.0.0.1:8443#doh.test, 127.0.0.2:443#b.test");
    ASSERT_TRUE(doh) << doh.error();
    EXPECT_EQ(*doh, (std::vector<DohEndpoint>{{"127.0.0.1:8443", "doh.test"}, {"127.0.0.2:443", "b.test"}}));
    for (const char* bad : {"127.0.0.1:8443", "127.0.0.1#doh.test", "127.0.0.1:8443#", "host:443#a.test",
                            "1.1.1.1:1#a,1.1.1.1:2#b,1.1.1.1:3#c"})
        EXPECT_FALSE(parse_doh_endpoints_override(bad)) << bad;
}

TEST(DnsServers, DomesticListPutsTheConfiguredPrimaryFirstWithoutRepeats) {
    const auto builtin = DnsSettings::builtin();
    // The pair holds its own copies of both results, because the store and the resolver they come
    // from end with this call.
    auto servers_with = [&](std::string primary) {
        srs::RuleSetStore store(std::move(primary));
        DnsResolver resolver(builtin, store);
        return std::pair{domestic_dns_servers(resolver), primary_dns_server(resolver)};
    };
    // The default primary is already D1, so moving it to the front must not list it twice: the
    // result is exactly the built-in list.
    auto [defaults, default_primary] = servers_with(builtin.default_primary());
    EXPECT_EQ(defaults, builtin.domestic_resolvers);
    EXPECT_EQ(default_primary, builtin.domestic_resolvers[0]);

    // A text without a port gets one, for the primary query as well as the list.
    auto [custom, custom_primary] = servers_with("  10.9.8.7 ");
    // One configured server plus the four built-in ones, which follow in their own order.
    ASSERT_EQ(custom.size(), 5u);
    EXPECT_EQ(custom[0], "10.9.8.7:53");
    EXPECT_EQ(custom_primary, "10.9.8.7:53");
    EXPECT_EQ(std::vector<std::string>(custom.begin() + 1, custom.end()), builtin.domestic_resolvers);

    // A blank primary counts as none for the list, but primary_dns_server then gives an empty text
    // and does not fall back to D1. Callers have to expect that.
    auto [blank, blank_primary] = servers_with("   ");
    EXPECT_EQ(blank, builtin.domestic_resolvers);
    EXPECT_EQ(blank_primary, "");

    std::vector<std::string> list;
    for (const char* s : {"1.2.3.4", " 1.2.3.4:53", "", "1.2.3.4:54", "\t"})
        push_dns_server(list, s);
    EXPECT_EQ(list, (std::vector<std::string>{"1.2.3.4:53", "1.2.3.4:54"}));
}

TEST(DnsServers, FallbackListDropsEmptiesAndAddsPorts) {
    srs::RuleSetStore store("192.0.2.53:53");
    DnsResolver resolver(DnsSettings::builtin(), store);
    testing_support::LogCapture::clear();
    set_fallback_dns(resolver, {"10.0.0.1", "", "10.0.0.2:5353", " 10.0.0.3"});
    EXPECT_EQ(fallback_dns(resolver),
              (std::vector<std::string>{"10.0.0.1:53", "10.0.0.2:5353", " 10.0.0.3:53"}));
    // The count is taken after the empties are dropped: four texts went in, three entries are
    // logged.
    testing::expect_logged("DEBUG [DNS] fallback DNS list set (3 entries)", 1);
    // Each call replaces the list, so one with nothing but empty texts clears it.
    set_fallback_dns(resolver, {"", ""});
    EXPECT_TRUE(fallback_dns(resolver).empty());
}

// A name's class decides which upstreams are asked and in what order; the lists are compared
// element by element, so the order is part of the rule. No value means that the name gets no
// special treatment.
TEST(SpecialDomains, ClassesAndTheirUpstreams) {
    DnsSettings s;
    s.domestic_resolvers = {"10.0.0.1:53", "10.0.0.2:53"};
    s.doh_endpoints = {{"10.0.0.1:443", "doh.test"}};
    const DnsUpstream system{DnsUpstream::Kind::SystemDns, {}, {}};
    const DnsUpstream d1{DnsUpstream::Kind::Plain, "10.0.0.1:53", {}};
    const DnsUpstream d2{DnsUpstream::Kind::Plain, "10.0.0.2:53", {}};
    const DnsUpstream doh{DnsUpstream::Kind::Doh, "10.0.0.1:443", "doh.test"};
    using List = std::vector<DnsUpstream>;
    struct Case {
        const char* name;
        std::optional<List> want;
    };
    // Suffixes match whole labels at the end of the name: notlocal and xedu.cn only look alike,
    // and local.example.com has its label in the wrong place. Letter case and one final dot do not
    // matter, as NAS.Home.Arpa. shows.
    const Case cases[] = {
        {"printer.local", List{system}},
        {"NAS.Home.Arpa.", List{system}},
        {"lan", List{system}},
        {"router", List{system}},
        {"www.tsinghua.edu.cn", List{system, d1}},
        {"captive.apple.com", List{system}},
        {"img.alicdn.com", List{doh, d1}},
        {"0.pool.ntp.org", List{system, d2}},
        {"notlocal", std::nullopt},
        {"local.example.com", std::nullopt},
        {"xedu.cn", std::nullopt},
        {"printer.local ", std::nullopt},  // no trimming on this path
        {"example.com", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(special_upstreams_for(s, c.name), c.want) << c.name;
}

TEST(SpecialDomains, GlobalNames) {
    struct Case {
        // An owned string, because the 64-letter row is built from a temporary that a const char*
        // would outlive.
        std::string name;
        bool global;
    };
    const Case cases[] = {
        {"example.com", true}, {"a-b.c0.example.", true},   {" Example.COM ", true},
        {"localhost", false},  {"_sip.example.com", false}, {"a..b", false},
        {"-a.example", false}, {"a-.example", false},       {".", false},
        {"", false},           {"ex ample.com", false},     {std::string(64, 'a') + ".com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_global_domain_name(c.name), c.global) << c.name;
    // DNS allows 63 octets in a label; the table's row of 64 is the first length past that.
    EXPECT_TRUE(is_global_domain_name(std::string(63, 'a') + ".com"));
}

TEST(DohText, TlsNamesAndRequestHead) {
    for (const char* good : {"doh.test", "dns.example.com", "a_b.example", "x"})
        EXPECT_TRUE(is_valid_tls_name(good));
    // An address literal and a final dot are refused here, although is_global_domain_name accepts
    // the final dot. The underscore goes the other way: it passes here and fails there.
    for (const char* bad : {"", "a..b", "-a.test", "a b.test", "1.2.3.4", "a.test.", "a:b"})
        EXPECT_FALSE(is_valid_tls_name(bad)) << bad;
    // The head is compared byte for byte up to its blank line, since the body of the announced 29
    // bytes has to start right after it.
    EXPECT_EQ(
        doh_request_head("doh.test", 29),
        "POST /dns-query HTTP/1.1\r\nHost: doh.test\r\nAccept: application/dns-message\r\nContent-Type: "
        "application/dns-message\r\nContent-Length: 29\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace tessel::engine
