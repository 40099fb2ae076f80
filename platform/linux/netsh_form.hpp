#pragma once
// The netsh command lines the engine builds, read into what they ask for, and how this system
// carries each out: the adapter's DNS server as a resolver setting, the firewall rule as an
// nftables rule in a table of our own. Every value is checked before it reaches a command.

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/command_runner.hpp"

namespace platform {

// interface ipv4 set dnsservers name=<adapter> source=static address=<ip> register=none validate=no
struct SetDnsServer {
    std::string adapter;
    boost::asio::ip::address_v4 address;
};

// advfirewall firewall add rule name=<name> dir=in action=allow protocol=TCP localip=<a>
// remoteip=<b> localport=<p> profile=any enable=yes
struct AddFirewallRule {
    std::string name;
    boost::asio::ip::address_v4 local;
    boost::asio::ip::address_v4 remote;
    std::uint16_t port = 0;
};

// advfirewall firewall delete rule name=<name>
struct DeleteFirewallRule {
    std::string name;
};

// A form this system does not carry out, or a value it will not pass on.
struct NetshRefusal {
    std::string message;
};

using NetshForm = std::variant<SetDnsServer, AddFirewallRule, DeleteFirewallRule, NetshRefusal>;

NetshForm parse_netsh(const std::vector<std::string>& args);

// Runs one command of a form under the form's time limit.
using CommandStep = std::function<tessel::Result<CommandOutput>(const std::string& program,
                                                                const std::vector<std::string>& args)>;

tessel::Result<CommandOutput> set_adapter_dns(const SetDnsServer& form, const CommandStep& run);
tessel::Result<CommandOutput> add_firewall_rule(const AddFirewallRule& form, const CommandStep& run);
tessel::Result<CommandOutput> delete_firewall_rule(const DeleteFirewallRule& form, const CommandStep& run);

// Names that may reach a command line or a file name: interface names and rule names.
bool is_safe_adapter_name(std::string_view name);
bool is_safe_rule_name(std::string_view name);

}  // namespace platform
