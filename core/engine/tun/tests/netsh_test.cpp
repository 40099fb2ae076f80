/*
 * Checks how run_netsh turns the outcome of a command into a result, using a fake system that
 * returns prepared exit codes and output bytes. The first test covers commands that ran to an end,
 * where exit code 0 gives the output text and any other code tried gives an error naming the
 * command. The second covers commands that gave no exit code at all. The fake also keeps the
 * arguments and the time limit it was handed, so the call itself is checked too.
 */
#include <gtest/gtest.h>

#include "engine/tun/netsh.hpp"
#include "fake_system.hpp"

namespace {

using namespace tun_test;
using tessel::engine::tun::run_netsh;

// Output is handed over as raw bytes so that a case can hold text that is not valid UTF-8.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Netsh, OutputsAndStatusTexts) {
    struct Case {
        const char* name;
        int exit_code;
        std::string out, err;
        bool ok;
        std::string text;
    };
    // On success standard output wins, and standard error is used only when the former is blank
    // after trimming. A failure shows both. Exit codes with the top bit set are negative as an int
    // and are written in hex, so 0x80070005 keeps its usual form, while 0x7fffffff stays decimal.
    const std::vector<Case> cases{
        {"trimmed output", 0, "  Ok.\r\n\r\n", "warning\n", true, "Ok."},
        {"only standard error", 0, " \r\n", "  done on stderr\n", true, "done on stderr"},
        {"both empty", 0, "", "", true, ""},
        {"exit code 1", 1, "No rules match.\r\n", " denied \n", false,
         "netsh advfirewall firewall delete rule name=BrenlowCore SystemTCP failed status=exit code: 1 "
         "stdout=No rules match. stderr=denied"},
        {"top bit set in hex", static_cast<int>(0x80070005u), "", "", false,
         "netsh advfirewall firewall delete rule name=BrenlowCore SystemTCP failed status=exit code: "
         "0x80070005 "
         "stdout= stderr="},
        {"just below the top bit in decimal", 0x7fffffff, "x", "", false,
         "netsh advfirewall firewall delete rule name=BrenlowCore SystemTCP failed status=exit code: "
         "2147483647 "
         "stdout=x stderr="},
        {"invalid UTF-8 becomes U+FFFD", 0, "caf\xE9", "", true, "caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // A new system for each case, so that exactly one command is on record below.
        FakeSystem system;
        system.netsh = [&](const std::vector<std::string>&) {
            return tessel::Result<platform::CommandOutput>(
                platform::CommandOutput{c.exit_code, bytes(c.out), bytes(c.err)});
        };
        const std::vector<std::string> args{"advfirewall", "firewall", "delete", "rule",
                                            "name=BrenlowCore SystemTCP"};
        auto r = run_netsh(system, args);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        EXPECT_EQ(r ? *r : r.error().text, c.text) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().kind, tessel::ErrorKind::Other) << c.name;
        }
        ASSERT_EQ(system.commands.size(), 1u);
        EXPECT_EQ(system.commands[0], args) << "each argument passed as one, blanks included";
        EXPECT_EQ(system.last_limit, std::chrono::milliseconds(10000)) << "every command has a time limit";
    }
}

TEST(Netsh, HungCommandIsReportedAndOtherFailuresPassThrough) {
    FakeSystem system;
    system.netsh = [](const std::vector<std::string>&) {
        return tessel::Result<platform::CommandOutput>(
            tessel::fail(tessel::ErrorKind::TimedOut, "netsh timed out after 10000 ms"));
    };
    auto hung = run_netsh(system, {"interface", "ipv4", "show"});
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, tessel::ErrorKind::TimedOut);
    // The command's arguments are worked into the time-out text, while the error kind stays
    // TimedOut so that callers can still tell it apart.
    EXPECT_EQ(hung.error().text, "netsh interface ipv4 show timed out after 10000 ms");

    system.netsh = [](const std::vector<std::string>&) {
        return tessel::Result<platform::CommandOutput>(tessel::fail(tessel::IoError::from_errno(ENOENT)));
    };
    auto missing = run_netsh(system, {"x"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, tessel::IoError::from_errno(ENOENT).text)
        << "the system's error unchanged";
}

}  // namespace
