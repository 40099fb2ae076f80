// The netsh forms carried out inside a fresh network namespace: the firewall rule as nftables, the
// adapter's DNS server as the namespace's own resolv.conf, kept and put back.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "output_text.hpp"
#include "platform/command_runner.hpp"
#include "platform/system_paths.hpp"
#include "support/netns.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::NetNs;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr const char* kRule = "BrenlowCore SystemTCP";

Args add_rule(const std::string& name, const std::string& port) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            "name=" + name,
            "dir=in",
            "action=allow",
            "protocol=TCP",
            "localip=172.19.0.1",
            "remoteip=172.19.0.2",
            "localport=" + port,
            "profile=any",
            "enable=yes"};
}

Args delete_rule(const std::string& name) {
    return {"advfirewall", "firewall", "delete", "rule", "name=" + name};
}

class SystemCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetNs::available()) GTEST_SKIP() << "needs root and iproute2";
        ns_.emplace(NetNs::create("netsh"));
    }
    std::string table() { return ns_->run({"nft", "list", "table", "inet", "brenlow"}).out; }
    CommandOutput netsh(const Args& args) {
        auto r = testing_support::inside(*ns_, [&] { return run_system_command("netsh", args, 20s); });
        EXPECT_TRUE(r) << r.error().text;
        return r ? *r : CommandOutput{-1, {}, {}};
    }

    std::optional<NetNs> ns_;
};

TEST_F(SystemCommandTest, FirewallRuleAddAndDelete) {
    auto added = netsh(add_rule(kRule, "40123"));
    EXPECT_EQ(added.exit_code, 0) << text(added.err);
    EXPECT_EQ(text(added.out), "Ok.\n");
    EXPECT_NE(table().find("ip saddr 172.19.0.2 ip daddr 172.19.0.1 tcp dport 40123 accept comment \"" +
                           std::string(kRule) + "\""),
              std::string::npos)
        << table();
    EXPECT_EQ(netsh(add_rule("Other rule", "40124")).exit_code, 0);

    // Only rules of that very name go; the table stays while it holds another.
    auto deleted = netsh(delete_rule(kRule));
    EXPECT_EQ(deleted.exit_code, 0) << text(deleted.err);
    EXPECT_NE(text(deleted.out).find("Ok."), std::string::npos);
    EXPECT_EQ(table().find("40123"), std::string::npos);
    EXPECT_NE(table().find("40124"), std::string::npos);

    auto none = netsh(delete_rule(kRule));
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(text(none.out).find("No rules match the specified criteria."), std::string::npos);
    EXPECT_EQ(netsh(delete_rule("Other")).exit_code, 1);  // a prefix of a name is not the name

    EXPECT_EQ(netsh(delete_rule("Other rule")).exit_code, 0);
    EXPECT_NE(ns_->run({"nft", "list", "table", "inet", "brenlow"}).status.code,
              0);                                       // the table went with it
    EXPECT_EQ(netsh(delete_rule(kRule)).exit_code, 1);  // and without a table
}

TEST_F(SystemCommandTest, FirewallRefusesUnsafeValues) {
    auto refused = netsh(add_rule(kRule, "1; drop"));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(text(refused.err).find("refused localport"), std::string::npos) << text(refused.err);
    EXPECT_NE(ns_->run({"nft", "list", "table", "inet", "brenlow"}).status.code, 0);
}

// The DNS form runs in a process of its own under `ip netns exec`, which mounts the namespace's
// resolv.conf over /etc/resolv.conf for it; this process never touches the machine's file.
class AdapterDnsTest : public SystemCommandTest {
  protected:
    static constexpr const char* kOriginal = "# the namespace's own\nnameserver 192.0.2.53\n";

    void SetUp() override {
        SystemCommandTest::SetUp();
        if (IsSkipped()) return;
        etc_ = fs::path("/etc/netns") / ns_->name();
        fs::create_directories(etc_);
        std::ofstream(etc_ / "resolv.conf") << kOriginal;
        state_ = fs::temp_directory_path() / ("brl-dns-state-" + ns_->name());
        fs::create_directories(state_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!state_.empty()) fs::remove_all(state_, ec);
    }

    testing_support::RunResult tool(const Args& args, const Args& env = {"BRENLOW_RESOLVER=resolv.conf"}) {
        Args argv = {"env", "BRENLOW_STATE_DIR=" + state_.string()};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {(SystemPaths::current_exe()->parent_path() / "platform_netsh_tool").string(),
                                 (etc_ / "resolv.conf").string()});
        argv.insert(argv.end(), args.begin(), args.end());
        return ns_->run(argv, 30s);
    }
    Args set_dns(const std::string& adapter, const std::string& address) {
        return {"netsh",         "interface",       "ipv4",          "set",
                "dnsservers",    "name=" + adapter, "source=static", "address=" + address,
                "register=none", "validate=no"};
    }
    std::string resolv_conf() {
        std::ifstream in(etc_ / "resolv.conf");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The copy the adapter "Ovra" keeps, named after the namespace it was taken in; empty when
    // there is none.
    fs::path kept() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(state_ / "resolver", ec)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("Ovra.") && name.ends_with(".resolv.conf")) return entry.path();
        }
        return state_ / "resolver" / "Ovra.none.resolv.conf";
    }

    fs::path etc_;
    fs::path state_;
};

TEST_F(AdapterDnsTest, SetKeepsTheFirstOriginalAndRestorePutsItBack) {
    ns_->must({"ip", "tuntap", "add", "mode", "tun", "name", "Ovra"});
    auto set = tool(set_dns("Ovra", "172.19.0.2"));
    ASSERT_EQ(set.status.code, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(resolv_conf(), "nameserver 172.19.0.2\n");
    EXPECT_TRUE(fs::exists(kept()));

    // A second setting keeps the copy of the system's file, not of the first setting.
    ASSERT_EQ(tool(set_dns("Ovra", "172.19.0.9")).status.code, 0);
    EXPECT_EQ(resolv_conf(), "nameserver 172.19.0.9\n");

    ASSERT_EQ(tool({"restore", "Ovra"}).status.code, 0);
    EXPECT_EQ(resolv_conf(), kOriginal);
    EXPECT_FALSE(fs::exists(kept()));
    ASSERT_EQ(tool({"restore", "Ovra"}).status.code, 0);  // nothing kept, nothing to do
    EXPECT_EQ(resolv_conf(), kOriginal);
}

TEST_F(AdapterDnsTest, RefusalsLeaveTheFileAlone) {
    struct Case {
        Args args;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {set_dns("Ovra", "172.19.0.2"), "Element not found.", ""},  // no such adapter
        {set_dns("Ovra", "172.19.0.2; rm"), "", "refused address"},
        {set_dns("../Ovra", "172.19.0.2"), "", "refused name"},
    };
    for (const auto& c : cases) {
        auto r = tool(c.args);
        EXPECT_EQ(r.status.code, 1) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(resolv_conf(), kOriginal);
    EXPECT_FALSE(fs::exists(state_ / "resolver"));
}

TEST_F(AdapterDnsTest, TheAdapterTakesItsSettingWithIt) {
    auto run = tool({"adapter", "Ovra", "172.19.0.2"});
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(run.out, "nameserver 172.19.0.2\n");  // while the adapter was there
    EXPECT_EQ(resolv_conf(), kOriginal);
    EXPECT_FALSE(fs::exists(kept()));
}

TEST_F(AdapterDnsTest, TheNextAdapterRestoresWhatAKilledRunLeft) {
    // A run that ended without closing its adapter leaves the setting and the copy behind.
    ns_->must({"ip", "tuntap", "add", "mode", "tun", "name", "Ovra"});
    ASSERT_EQ(tool(set_dns("Ovra", "172.19.0.2")).status.code, 0);
    ns_->must({"ip", "link", "delete", "Ovra"});
    ASSERT_EQ(resolv_conf(), "nameserver 172.19.0.2\n");
    ASSERT_TRUE(fs::exists(kept()));

    auto next = tool({"adapter", "Ovra", "172.19.0.7"});
    ASSERT_EQ(next.status.code, 0) << next.err;
    EXPECT_EQ(next.out, "nameserver 172.19.0.7\n");
    EXPECT_EQ(resolv_conf(), kOriginal);
    EXPECT_FALSE(fs::exists(kept()));
}

TEST_F(AdapterDnsTest, ACopyTakenInAnotherNamespaceIsNeverPutBackHere) {
    // The state folder is the machine's; another namespace's run left its own file's copy.
    fs::create_directories(state_ / "resolver");
    const auto foreign = state_ / "resolver" / "Ovra.1.resolv.conf";
    std::ofstream(foreign) << "nameserver 198.51.100.9\n";
    ASSERT_EQ(tool({"restore", "Ovra"}).status.code, 0);
    EXPECT_EQ(resolv_conf(), kOriginal);
    EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(AdapterDnsTest, WithResolvedItIsTheLinksSetting) {
    // A resolvectl that writes down what it is asked.
    const auto bin = state_ / "bin";
    fs::create_directories(bin);
    const auto calls = state_ / "calls";
    std::ofstream(bin / "resolvectl") << "#!/bin/sh\necho \"$*\" >> " << calls.string() << "\n";
    fs::permissions(bin / "resolvectl", fs::perms::owner_all);
    const Args env = {"BRENLOW_RESOLVER=resolved", "PATH=" + bin.string() + ":" + std::getenv("PATH")};

    ns_->must({"ip", "tuntap", "add", "mode", "tun", "name", "Ovra"});
    auto set = tool(set_dns("Ovra", "172.19.0.2"), env);
    ASSERT_EQ(set.status.code, 0) << set.err;
    EXPECT_EQ(set.out, "");
    ASSERT_EQ(tool({"restore", "Ovra"}, env).status.code, 0);
    std::ifstream in(calls);
    std::ostringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "dns Ovra 172.19.0.2\ndomain Ovra ~.\nrevert Ovra\n");
    EXPECT_EQ(resolv_conf(), kOriginal);
    EXPECT_FALSE(fs::exists(state_ / "resolver"));
}

}  // namespace
}  // namespace platform
