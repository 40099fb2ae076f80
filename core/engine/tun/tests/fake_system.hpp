/*
 * Lets route and adapter code run in a test without touching the host's network. A test fills the
 * table and sets the results it wants, passes the fixture's net() to the code under test, and then
 * reads what was recorded. Adding or deleting a route looks for a forced result first and the
 * table second, and only a real change reaches the table and the change list. Nothing here takes a
 * lock, so calls from several threads need ordering by the test.
 */
#pragma once
// A TunSystem over an in-memory route table that records every change made to it, and a
// scripted netsh.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tun/routes.hpp"
#include "engine/tun/tun_system.hpp"

namespace tun_test {

using platform::Ipv4Route;
using tessel::engine::Ipv4;

// Throws on text that is not an IPv4 address, so a typing error in a test shows at once.
inline Ipv4 ip(const char* text) {
    return boost::asio::ip::make_address_v4(text);
}

// "10.0.0.0/8 via 192.168.1.1 if=2 metric=1", "0.0.0.0/1 on-link if=7 metric=0"
inline std::string text_of(const Ipv4Route& r) {
    return fmt::format("{}/{} {} if={} metric={}", r.destination.to_string(), r.prefix_len,
                       r.gateway ? "via " + r.gateway->to_string() : std::string("on-link"), r.ifindex,
                       r.metric);
}

inline Ipv4Route row(const char* dest, int prefix, const char* gateway, std::uint32_t ifindex,
                     std::uint32_t metric) {
    return tessel::engine::tun::ipv4_route(ifindex, ip(dest), static_cast<std::uint8_t>(prefix), ip(gateway),
                                           metric);
}

class FakeSystem : public tessel::engine::tun::TunSystem {
  public:
    std::vector<Ipv4Route> table;
    // Fails the two route reads only; adding and deleting still work on the table.
    bool unreadable = false;
    std::vector<std::string> changes;                // "add <route>", "del <route>", in order
    std::map<std::string, std::uint32_t> add_codes;  // "<dest>/<prefix>" -> forced result
    std::uint32_t address_code = 0;
    tessel::Result<std::uint32_t> mtu = 1500;
    tessel::Status mtu_set;
    std::vector<std::uint32_t> mtus_set;
    std::optional<std::uint32_t> ovra_index = 7;
    std::vector<std::vector<std::string>> commands;
    // By default every command succeeds with "Ok." as its output; a test assigns its own function
    // to script failures.
    std::function<tessel::Result<platform::CommandOutput>(const std::vector<std::string>&)> netsh =
        [](const std::vector<std::string>&) {
            return tessel::Result<platform::CommandOutput>(platform::CommandOutput{0, {'O', 'k', '.'}, {}});
        };
    std::vector<std::string> restored_dns;
    tessel::Status dns_restore;  // what a restore gives
    std::map<std::string, std::uint32_t> delete_codes;  // "<dest>/<prefix>" -> forced result
    std::chrono::milliseconds last_limit{0};

    static bool same_row(const Ipv4Route& a, const Ipv4Route& b) {
        return a.ifindex == b.ifindex && a.destination == b.destination && a.prefix_len == b.prefix_len &&
               a.gateway.value_or(Ipv4::any()) == b.gateway.value_or(Ipv4::any());
    }

    tessel::Result<std::vector<Ipv4Route>> ipv4_routes() override {
        if (unreadable) return tessel::fail(tessel::ErrorKind::Other, "table unreadable");
        return table;
    }
    tessel::Result<bool> ipv4_route_exists(const Ipv4Route& route) override {
        if (unreadable) return tessel::fail(tessel::ErrorKind::Other, "table unreadable");
        return std::any_of(table.begin(), table.end(),
                           [&](const Ipv4Route& r) { return same_row(r, route); });
    }
    std::uint32_t add_ipv4_route(const Ipv4Route& route) override {
        const auto key = fmt::format("{}/{}", route.destination.to_string(), route.prefix_len);
        if (auto forced = add_codes.find(key); forced != add_codes.end()) return forced->second;
        // A route that differs only in metric counts as existing: with metric 1 in the table, the
        // same route with metric 5 is refused.
        for (const auto& r : table)
            if (same_row(r, route)) return platform::NetConfig::kObjectAlreadyExists;
        table.push_back(route);
        changes.push_back("add " + text_of(route));
        return 0;
    }
    std::uint32_t delete_ipv4_route(const Ipv4Route& route) override {
        const auto key = fmt::format("{}/{}", route.destination.to_string(), route.prefix_len);
        if (auto forced = delete_codes.find(key); forced != delete_codes.end()) return forced->second;
        auto it = std::find_if(table.begin(), table.end(), [&](const Ipv4Route& r) {
            // Stricter than adding: the metric must match too, or the route is reported as not
            // found.
            return same_row(r, route) && r.metric == route.metric;
        });
        if (it == table.end()) return platform::NetConfig::kNotFound;
        // Recorded before the erase, which invalidates the iterator.
        changes.push_back("del " + text_of(*it));
        table.erase(it);
        return 0;
    }
    std::uint32_t add_ipv4_address(std::uint32_t, Ipv4, std::uint8_t) override { return address_code; }
    tessel::Result<std::uint32_t> interface_mtu(std::uint32_t) override { return mtu; }
    tessel::Status set_interface_mtu(std::uint32_t, std::uint32_t value) override {
        // Only a successful set is recorded, and mtu stays as it is, so a later interface_mtu does
        // not give the new value.
        if (mtu_set) mtus_set.push_back(value);
        return mtu_set;
    }
    tessel::Result<std::uint32_t> interface_index(std::string_view name) override {
        // Any other name is not found, and emptying ovra_index makes this adapter missing too.
        if (name == "Ovra" && ovra_index) return *ovra_index;
        return tessel::fail(tessel::ErrorKind::NotFound, "no such interface");
    }
    tessel::Result<platform::CommandOutput> run_system_command(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit) override {
        EXPECT_EQ(program, "netsh");
        last_limit = limit;
        // Recorded before the script runs, so commands that fail are listed as well.
        commands.push_back(args);
        return netsh(args);
    }
    tessel::Status restore_adapter_dns(const std::string& adapter) override {
        // A failed restore is not listed in restored_dns.
        if (!dns_restore) return dns_restore;
        restored_dns.push_back(adapter);
        return {};
    }
};

// A fake system, a change record in a folder of its own and physical values of its own.
struct TunNetFixture {
    // The process id and the object's address keep folders apart between test processes running at
    // once and between fixtures alive together.
    TunNetFixture()
        : dir(std::filesystem::temp_directory_path() /
              fmt::format("tun-test-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this))),
          changes(dir / "tun-changes") {}
    ~TunNetFixture() {
        // With an error code the removal does not throw for a file system error, which would end
        // the process from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The result refers to the fixture's system, so the fixture must outlive it.
    tessel::engine::tun::TunNet net() { return {system, changes, {direct, protect, gateway}}; }

    // Must stay above changes: members are initialised in declaration order, and the log's path is
    // built from this one.
    std::filesystem::path dir;
    FakeSystem system;
    tessel::engine::tun::TunChangeLog changes;
    tessel::ovra::InterfaceIndex direct;
    tessel::ovra::InterfaceIndex protect;
    tessel::engine::tun::PhysicalGateway gateway;
};

}  // namespace tun_test
