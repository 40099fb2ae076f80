/*
 * Pins down how targets are read, compared and written. One table drives Target::parse through
 * accepted and refused texts, and each accepted one must survive being written and read again. The
 * other tests check that endpoints, names and texts lead to equal values, and probe the port
 * reader at its limits.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/target.hpp"

namespace tessel::net {
namespace {

namespace asio = boost::asio;

// The address accessors return null unless the host holds that type, so whatever is neither v4 nor
// v6 is a name.
const char* kind(const Target& t) {
    return t.ipv4() ? "v4" : t.ipv6() ? "v6" : "name";
}

TEST(Target, ParseReadsTheTargetForms) {
    struct Case {
        const char* text;
        const char* kind;  // nullptr: not a target
        const char* host;
        std::uint16_t port;
        const char* written;  // text(), when it is not the input
    } cases[] = {
        {"1.2.3.4:80", "v4", "1.2.3.4", 80, nullptr},
        {"[2001:db8::1]:443", "v6", "2001:db8::1", 443, nullptr},
        {"[2001:DB8:0:0::1]:443", "v6", "2001:db8::1", 443, "[2001:db8::1]:443"},
        {"[::ffff:1.2.3.4]:80", "v6", "::ffff:1.2.3.4", 80, nullptr},
        {"::1:80", "v6", "::1", 80, "[::1]:80"},
        {"example.com:443", "name", "example.com", 443, nullptr},
        {"Example.COM.:443", "name", "Example.COM.", 443, nullptr},
        {"01.2.3.4:80", "name", "01.2.3.4", 80, nullptr},
        {"1.2.3.4.:80", "name", "1.2.3.4.", 80, nullptr},
        {"example.com:0", "name", "example.com", 0, nullptr},
        {"example.com:65535", "name", "example.com", 65535, nullptr},
        {"example.com:+0080", "name", "example.com", 80, "example.com:80"},
        {"example.com:65536", nullptr, nullptr, 0, nullptr},
        {"example.com:4294967377", nullptr, nullptr, 0, nullptr},
        {"example.com:-1", nullptr, nullptr, 0, nullptr},
        {"example.com:+", nullptr, nullptr, 0, nullptr},
        {"example.com:", nullptr, nullptr, 0, nullptr},
        {"example.com", nullptr, nullptr, 0, nullptr},
        {":80", nullptr, nullptr, 0, nullptr},
        {"", nullptr, nullptr, 0, nullptr},
        {"[::1]", nullptr, nullptr, 0, nullptr},
        {"[::1]x80", nullptr, nullptr, 0, nullptr},
        {"[::1:443", nullptr, nullptr, 0, nullptr},
        {"[1.2.3.4]:80", nullptr, nullptr, 0, nullptr},  // brackets hold IPv6 only
        {"[example.com]:80", nullptr, nullptr, 0, nullptr},
        {"[fe80::1%1]:80", nullptr, nullptr, 0, nullptr},
        {"a:b:80", nullptr, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto t = Target::parse(c.text);
        if (!c.kind) {
            // The message is built only when the check fails, and t then holds a value, so the
            // dereference is sound.
            EXPECT_FALSE(t) << c.text << " read as " << t->text();
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        EXPECT_STREQ(kind(*t), c.kind) << c.text;
        EXPECT_EQ(t->host_text(), c.host) << c.text;
        EXPECT_EQ(t->port(), c.port) << c.text;
        EXPECT_EQ(t->text(), c.written ? c.written : c.text) << c.text;
        // Reading the written form again must give an equal target, including rows whose text was
        // normalized, such as "::1:80" written as "[::1]:80".
        EXPECT_EQ(Target::parse(t->text()), t) << c.text;
    }
}

TEST(Target, BuiltFromAnEndpointOrANameIsTheSameValue) {
    const auto v4 = Target::of(asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 443));
    EXPECT_EQ(v4, Target::parse("10.0.0.1:443"));
    EXPECT_EQ(v4, Target::named("10.0.0.1", 443));
    EXPECT_NE(v4, Target::named("10.0.0.1", 80));

    // A scope names an interface of this host; the target is the address alone.
    auto scoped = asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(3);
    const auto v6 = Target::of(asio::ip::tcp::endpoint(scoped, 53));
    EXPECT_EQ(v6.text(), "[fe80::1]:53");
    EXPECT_EQ(v6, Target::parse("[fe80::1]:53"));
    EXPECT_EQ(v6.address(), asio::ip::address(asio::ip::make_address_v6("fe80::1")));

    // A name a client sent is kept as sent, whatever it holds.
    const auto odd = Target::named("a:b", 80);
    ASSERT_TRUE(odd.name());
    // The brackets come from the colon in the name. Target::parse would refuse this text, since it
    // accepts only IPv6 literals in brackets, so such a name does not survive a round trip.
    EXPECT_EQ(odd.text(), "[a:b]:80");
    EXPECT_EQ(Target::named("fe80::1%1", 80).text(), "[fe80::1%1]:80");
    EXPECT_FALSE(odd.address());
    // Here the name is a complete literal, so it became an address and is bracketed as one.
    EXPECT_EQ(Target::named("::1", 8080).text(), "[::1]:8080");
    EXPECT_NE(Target::named("Example.com", 80), Target::named("example.com", 80));
}

TEST(Target, PortText) {
    EXPECT_EQ(parse_target_port("0"), 0);
    // Leading zeros keep the running value at 0, so their number does not matter.
    EXPECT_EQ(parse_target_port("+000000000080"), 80);
    EXPECT_EQ(parse_target_port("000000000065535"), 65535);
    EXPECT_FALSE(parse_target_port("65536"));
    // The reader stops at the fifth digit, where 99999 exceeds 65535, long before the value could
    // wrap.
    EXPECT_FALSE(parse_target_port("99999999999999999999"));
    EXPECT_FALSE(parse_target_port(" 80"));
    // One sign is stripped; the second reaches the digit reader and fails there.
    EXPECT_FALSE(parse_target_port("++80"));
}

}  // namespace
}  // namespace tessel::net
