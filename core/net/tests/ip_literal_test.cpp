/*
 * Checks the literal reader against a table that pairs each host with its expected text, or with
 * nullptr where it must be refused. The refused rows are mostly near misses, such as a trailing
 * dot or space, a sign or a leading zero.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/ip_literal.hpp"

namespace tessel::net {
namespace {

TEST(IpLiteral, ReadsOnlyCompleteLiterals) {
    struct Case {
        const char* host;
        const char* address;  // nullptr: no literal
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
        {"01.2.3.4", nullptr},  // leading zero
        {"1.2.3.256", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.", nullptr},
        {"1.2.3.4 ", nullptr},
        {"1..2.3", nullptr},
        {"0001.2.3.4", nullptr},
        {"+1.2.3.4", nullptr},
        {"::1", "::1"},
        {"2001:db8::8", "2001:db8::8"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"[::1]", nullptr},  // brackets belong to the target text, not the host
        {"fe80::1%eth0", nullptr},
        {"fe80::1%1", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"example.com", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = parse_ip_literal(c.host);
        if (!c.address) {
            EXPECT_FALSE(got) << c.host;
            continue;
        }
        // ASSERT leaves the test on failure, because the next check dereferences got.
        ASSERT_TRUE(got) << c.host;
        EXPECT_EQ(got->to_string(), c.address) << c.host;
    }
    // The same text that parse_ip_literal accepts above is refused here, as this reader knows IPv4
    // only.
    EXPECT_FALSE(parse_ipv4("::1"));
    EXPECT_EQ(parse_ipv4("10.0.0.1"), boost::asio::ip::make_address_v4("10.0.0.1"));
}

}  // namespace
}  // namespace tessel::net
