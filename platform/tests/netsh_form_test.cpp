// Reading the netsh command lines: the known forms, and refusal of anything else.

#include <gtest/gtest.h>

#include "../linux/netsh_form.hpp"

namespace platform {
namespace {

using Args = std::vector<std::string>;

// Builds a complete DNS line that the parser accepts. The refusal cases replace elements by index,
// so the order here matters: name= is 4, source= is 5, address= is 6 and validate= is 8.
Args set_dns(std::string name, std::string address) {
    return {"interface",          "ipv4",          "set",
            "dnsservers",         "name=" + name,  "source=static",
            "address=" + address, "register=none", "validate=no"};
}

// Builds a complete add-rule line. The refusal cases depend on these positions: name= is 4, dir=
// is 5, protocol= is 7, localip= is 8, remoteip= is 9 and localport= is 10. The last element,
// enable=yes, is the one dropped to test a missing option.
Args add_rule(std::string name, std::string local, std::string remote, std::string port) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            "name=" + name,
            "dir=in",
            "action=allow",
            "protocol=TCP",
            "localip=" + local,
            "remoteip=" + remote,
            "localport=" + port,
            "profile=any",
            "enable=yes"};
}

// The parser returns a variant, so each form is first asserted by type. Without that assertion,
// std::get on another alternative would throw instead of giving a readable failure.
TEST(NetshForm, KnownForms) {
    auto dns = parse_netsh(set_dns("Ovra", "172.19.0.2"));
    ASSERT_TRUE(std::holds_alternative<SetDnsServer>(dns));
    EXPECT_EQ(std::get<SetDnsServer>(dns).adapter, "Ovra");
    EXPECT_EQ(std::get<SetDnsServer>(dns).address.to_string(), "172.19.0.2");

    auto add = parse_netsh(add_rule("BrenlowCore SystemTCP", "172.19.0.1", "172.19.0.2", "40123"));
    ASSERT_TRUE(std::holds_alternative<AddFirewallRule>(add));
    const auto& rule = std::get<AddFirewallRule>(add);
    EXPECT_EQ(rule.name, "BrenlowCore SystemTCP");
    EXPECT_EQ(rule.local.to_string(), "172.19.0.1");
    EXPECT_EQ(rule.remote.to_string(), "172.19.0.2");
    // The port is compared as a number, so the text "40123" must have been converted and not just
    // carried along.
    EXPECT_EQ(rule.port, 40123);

    // Keywords in any case and options in any order, as netsh reads them.
    auto del = parse_netsh({"AdvFirewall", "firewall", "DELETE", "rule", "NAME=BrenlowCore SystemTCP"});
    ASSERT_TRUE(std::holds_alternative<DeleteFirewallRule>(del));
    EXPECT_EQ(std::get<DeleteFirewallRule>(del).name, "BrenlowCore SystemTCP");
    auto shuffled = set_dns("Ovra", "172.19.0.2");
    // Swaps name= with validate=, which puts the name last. The four leading keywords keep their
    // places, as just the options may move.
    std::swap(shuffled[4], shuffled[8]);
    EXPECT_TRUE(std::holds_alternative<SetDnsServer>(parse_netsh(shuffled)));
}

TEST(NetshForm, RefusesOtherFormsAndUnsafeValues) {
    // Takes the line by value and changes the copy, so the shared rule and dns lines stay valid
    // for the next case.
    auto with = [](Args args, std::size_t i, std::string value) {
        args[i] = value;
        return args;
    };
    // Both base lines are of forms accepted in the test above, so a case that replaces one element
    // is refused because of that element.
    const auto rule = add_rule("BrenlowCore SystemTCP", "172.19.0.1", "172.19.0.2", "40123");
    const auto dns = set_dns("Ovra", "172.19.0.2");
    struct Case {
        Args args;
        const char* message;  // what the refusal starts with
    };
    // Ports are tried just outside 1 to 65535, and as "+80", which a lenient number reader would
    // take. A space is fine in a rule name but refused in an adapter name, and the sixteen
    // characters of "Ovra0123456789ab" are one more than Linux allows. Bad values name the option;
    // a wrong shape gives "unknown command form".
    const Case cases[] = {
        {with(rule, 10, "localport=1; drop"), "refused localport value: 1; drop"},
        {with(rule, 10, "localport=0"), "refused localport"},
        {with(rule, 10, "localport=65536"), "refused localport"},
        {with(rule, 10, "localport=+80"), "refused localport"},
        {with(rule, 8, "localip=172.19.0.1 } ; flush ruleset ; {"), "refused localip"},
        {with(rule, 9, "remoteip=172.19.0.0/30"), "refused remoteip"},
        {with(rule, 4, "name=a\" ; flush ruleset ; \""), "refused name"},
        {with(rule, 4, "name="), "refused name"},
        {with(rule, 4, "name=" + std::string(65, 'x')), "refused name"},
        {with(dns, 4, "name=../../etc"), "refused name"},
        {with(dns, 4, "name=Ovra Ovra"), "refused name"},
        {with(dns, 4, "name=Ovra0123456789ab"), "refused name"},  // longer than an interface name
        {with(dns, 6, "address=1.2.3.4.5"), "refused address"},
        {with(dns, 6, "address=01.2.3.4"), "refused address"},
        {with(rule, 5, "dir=out"), "unknown command form: netsh advfirewall"},
        {with(rule, 7, "protocol=UDP"), "unknown command form"},
        {with(dns, 5, "source=dhcp"), "unknown command form"},
        {with(dns, 8, "name=Ovra"), "unknown command form"},  // a key twice
        {Args(rule.begin(), rule.end() - 1), "unknown command form"},
        {[&] {
             auto a = rule;
             // The line is complete before this, so the refusal shows that an extra option is not
             // silently ignored.
             a.push_back("program=x.exe");
             return a;
         }(),
         "unknown command form"},
        {{"advfirewall", "firewall", "delete", "rule"}, "unknown command form"},
        {{"advfirewall", "firewall", "delete", "rule", "name"}, "unknown command form"},
        {{"interface", "ipv4", "add", "dnsservers"}, "unknown command form"},
        {{}, "unknown command form: netsh"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        const auto form = parse_netsh(c.args);
        ASSERT_TRUE(std::holds_alternative<NetshRefusal>(form)) << line;
        // Compares the start of the message, so a case may give as much of it as it cares about.
        // The first one also pins that the refused value is repeated: "1; drop".
        EXPECT_TRUE(std::get<NetshRefusal>(form).message.starts_with(c.message))
            << line << " -> " << std::get<NetshRefusal>(form).message;
    }
}

}  // namespace
}  // namespace platform
