// The Windows command lines the app runs, carried out by this system: the registry store, the
// WinHTTP setting, the root check, taskkill on a child, route print, the interface table and the
// PowerShell scripts, each in the Windows tool's output.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "output_text.hpp"
#include "platform/command_runner.hpp"
#include "platform/registry.hpp"
#include "platform/system_paths.hpp"
#include "support/netns.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Answer {
    int code = -1;
    std::string out, err;
};
Answer run(const std::string& program, const Args& args) {
    auto r = run_system_command(program, args, 10s);
    EXPECT_TRUE(r) << r.error().text;
    if (!r) return {};
    return {r->exit_code, text(r->out), text(r->err)};
}

class AppFormsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenlow-forms-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("BRENLOW_REGISTRY_FILE", (root_ / "registry.json").c_str(), 1);
        ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("BRENLOW_REGISTRY_FILE");
        ::unsetenv("PROGRAMDATA");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(AppFormsTest, RegQueryAddDeleteAsTheWindowsTool) {
    const std::string missing =
        "ERROR: The system was unable to find the specified registry key or value.\r\n";
    auto absent = run("reg", {"query", kKey, "/v", "ProxyEnable"});
    EXPECT_EQ(absent.code, 1);
    EXPECT_EQ(absent.err, missing);

    auto added = run("reg", {"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
    EXPECT_EQ(added.code, 0);
    EXPECT_EQ(added.out, "The operation completed successfully.\r\n");
    EXPECT_EQ(run("reg", {"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                          "http=127.0.0.1:7890;https=x", "/f"})
                  .code,
              0);
    EXPECT_EQ(
        run("reg",
            {"ADD", "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
             "/V", "AutoDetect", "/T", "REG_DWORD", "/D", "0x10", "/F"})
            .code,
        0);

    const std::string head =
        "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n";
    EXPECT_EQ(run("reg", {"query", kKey, "/v", "ProxyEnable"}).out,
              head + "    ProxyEnable    REG_DWORD    0x1\r\n\r\n");
    EXPECT_EQ(run("reg", {"query", kKey, "/v", "AutoDetect"}).out,
              head + "    AutoDetect    REG_DWORD    0x10\r\n\r\n");
    EXPECT_EQ(run("reg", {"query", kKey, "/v", "ProxyServer"}).out,
              head + "    ProxyServer    REG_SZ    http=127.0.0.1:7890;https=x\r\n\r\n");
    // The store is the one the Registry interface reads.
    auto reg = open_registry(root_ / "registry.json");
    EXPECT_EQ(*reg->read("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ProxyEnable"),
              RegistryValue(std::uint32_t{1}));

    auto deleted = run("reg", {"delete", kKey, "/v", "ProxyEnable", "/f"});
    EXPECT_EQ(deleted.code, 0);
    auto again = run("reg", {"delete", kKey, "/v", "ProxyEnable", "/f"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, missing);

    // Lines the tool would refuse.
    const Args refused[] = {
        {"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "one", "/f"},
        {"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "00", "/f"},
        {"add", "HKLM\\Software\\X", "/v", "X", "/d", "1", "/f"},
        {"add", kKey, "/v", "X", "/d", "a\nb", "/f"},
        {"query", kKey},
        {"delete", kKey, "/v", "ProxyServer"},  // without /f
        {"export", kKey, "/v", "X"},
    };
    for (const auto& a : refused)
        EXPECT_EQ(run("reg", a).code, 1) << a[0];
    EXPECT_EQ(run("reg", {"query", kKey, "/v", "ProxyServer"}).code, 0);  // untouched by the refusals
}

TEST_F(AppFormsTest, RegWritesThatOverlapAllLand) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([i] {
            run_system_command(
                "reg", {"add", kKey, "/v", "V" + std::to_string(i), "/t", "REG_SZ", "/d", "x", "/f"}, 10s);
        });
    for (auto& t : writers)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(run("reg", {"query", kKey, "/v", "V" + std::to_string(i)}).code, 0) << i;
}

TEST_F(AppFormsTest, WinHttpShowSetReset) {
    const std::string direct =
        "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n";
    EXPECT_EQ(run("netsh", {"winhttp", "show", "proxy"}).out, direct);
    auto set = run(
        "netsh", {"winhttp", "set", "proxy", "proxy-server=127.0.0.1:7890", "bypass-list=localhost;<local>"});
    EXPECT_EQ(set.code, 0);
    const std::string proxied =
        "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Proxy Server(s) :  127.0.0.1:7890\r\n"
        "    Bypass List     :  localhost;<local>\r\n\r\n";
    EXPECT_EQ(set.out, proxied);
    EXPECT_EQ(run("netsh", {"winhttp", "show", "proxy"}).out, proxied);
    EXPECT_EQ(run("netsh", {"winhttp", "reset", "proxy"}).out, direct);
    EXPECT_FALSE(fs::exists(root_ / "ProgramData" / "winhttp.json"));
    EXPECT_EQ(run("netsh", {"winhttp", "set", "proxy", "proxy-server=a b"}).code, 1);
    EXPECT_EQ(run("netsh", {"winhttp", "import", "proxy", "source=ie"}).code, 1);
}

TEST_F(AppFormsTest, RootCheckAndPowerShellScripts) {
    const bool root = ::geteuid() == 0;
    for (const auto& [program, args] :
         {std::pair<std::string, Args>{"net", {"session"}}, {"cmd", {"/c", "net", "session"}}}) {
        auto a = run(program, args);
        EXPECT_EQ(a.code, root ? 0 : 2) << program;
        EXPECT_EQ(a.out, root ? "There are no entries in the list.\r\n\r\n" : "");
    }
    EXPECT_EQ(run("cmd", {"/c", "del", "x"}).code, 1);  // no general shell

    const Args refresh = {
        "-NoProfile", "-WindowStyle", "Hidden", "-Command",
        "Add-Type -TypeDefinition 'using System;using System.Runtime.InteropServices;public class "
        "WI{[DllImport(\"wininet.dll\")]public static extern bool InternetSetOption(IntPtr h,int o,"
        "IntPtr b,int l);}';[WI]::InternetSetOption([IntPtr]::Zero,39,[IntPtr]::Zero,0);"
        "[WI]::InternetSetOption([IntPtr]::Zero,37,[IntPtr]::Zero,0)"};
    EXPECT_EQ(run("powershell", refresh).out, "True\r\nTrue\r\n");
    EXPECT_EQ(run("powershell", {"-NoProfile", "-Command", "Remove-Item C:\\"}).code, 1);
}

TEST_F(AppFormsTest, TaskkillEndsOnlyAChild) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    auto killed = run("taskkill", {"/F", "/PID", std::to_string(child)});
    EXPECT_EQ(killed.code, 0);
    EXPECT_EQ(killed.out,
              "SUCCESS: The process with PID " + std::to_string(child) + " has been terminated.\r\n");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto gone = run("taskkill", {"/F", "/PID", std::to_string(child)});
    EXPECT_EQ(gone.code, 128);
    EXPECT_EQ(gone.err, "ERROR: The process \"" + std::to_string(child) + "\" not found.\r\n");
    // Not a child of the app (its parent, here): refused, and it lives on.
    auto parent = run("taskkill", {"/F", "/PID", std::to_string(::getppid())});
    EXPECT_EQ(parent.code, 1);
    EXPECT_NE(parent.err.find("Reason: Access is denied."), std::string::npos);
    EXPECT_EQ(run("taskkill", {"/F", "/PID", "1;id"}).code, 1);
    EXPECT_EQ(run("taskkill", {"/PID", "123"}).code, 1);  // without /F
}

// The route table, interfaces and resolver of a namespace made for the test.
class AppFormsNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing_support::NetNs::available()) GTEST_SKIP() << "needs root and iproute2";
        a_.emplace(testing_support::NetNs::create("forms-a"));
        b_.emplace(testing_support::NetNs::create("forms-b"));
        a_->link(*b_, "veth-a", "10.77.0.1/24", "veth-b", "10.77.0.2/24");
        a_->must({"ip", "route", "add", "default", "via", "10.77.0.2", "metric", "25"});
    }
    Answer inside(const std::string& program, const Args& args) {
        auto r = testing_support::inside(*a_, [&] { return run_system_command(program, args, 10s); });
        EXPECT_TRUE(r) << r.error().text;
        return r ? Answer{r->exit_code, text(r->out), text(r->err)} : Answer{};
    }
    std::optional<testing_support::NetNs> a_, b_;
};

TEST_F(AppFormsNetnsTest, RoutePrintAndInterfacesInTheWindowsLayout) {
    auto all = inside("route", {"print"});
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_NE(all.out.find("Interface List\r\n"), std::string::npos);
    EXPECT_NE(all.out.find("...........................lo\r\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Network Destination        Netmask          Gateway       Interface  Metric\r\n"),
              std::string::npos);
    // The row the egress diagnosis looks for.
    const std::regex defaultRow(R"((^|\n)\s*0\.0\.0\.0\s+0\.0\.0\.0\s+10\.77\.0\.2\s+10\.77\.0\.1\s+25\r)");
    EXPECT_TRUE(std::regex_search(all.out, defaultRow)) << all.out;
    EXPECT_NE(all.out.find("IPv6 Route Table"), std::string::npos);

    auto only = inside("route", {"print", "0.0.0.0"});
    EXPECT_TRUE(std::regex_search(only.out, defaultRow)) << only.out;
    EXPECT_EQ(only.out.find("10.77.0.0"), std::string::npos)
        << only.out;  // the filter keeps the default only
    a_->must({"ip", "route", "del", "default"});
    EXPECT_FALSE(std::regex_search(inside("route", {"print", "0.0.0.0"}).out, defaultRow));
    EXPECT_EQ(inside("route", {"print", "; id"}).code, 1);

    auto table = inside("netsh", {"interface", "ipv4", "show", "interfaces"});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_TRUE(
        table.out.starts_with("\r\nIdx     Met         MTU          State                Name\r\n"
                              "---  ----------  ----------  ------------  ---------------------------\r\n"))
        << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(\s+\d+\s+\d+\s+1500\s+connected\s+veth-a\r)")))
        << table.out;
}

TEST_F(AppFormsNetnsTest, DnsServersFromTheResolverFile) {
    // `ip netns exec` puts /etc/netns/<name>/resolv.conf over /etc/resolv.conf for the tool.
    const fs::path etc = fs::path("/etc/netns") / a_->name();
    fs::create_directories(etc);
    std::ofstream(etc / "resolv.conf") << "# test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
                                          "nameserver 198.51.100.7 # second\nsearch example\n";
    const auto tool = SystemPaths::current_exe()->parent_path() / "platform_netsh_tool";
    auto r = a_->run(
        {tool.string(), (etc / "resolv.conf").string(), "run", "powershell", "-NoProfile", "-Command",
         "Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object {$_.ServerAddresses.Count -gt 0} "
         "| Select-Object -ExpandProperty ServerAddresses"});
    std::error_code ec;
    fs::remove_all(etc, ec);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "192.0.2.53\r\n198.51.100.7\r\n");
}

}  // namespace
}  // namespace platform
