/*
 * Pins down the text rules for lines the core process prints, and for a few settings around it. A
 * printed line can yield an API base through apiBaseOfLine, or a level, two flags and a bare
 * message through classifyCoreLine. The remaining tests cover the DNS server list, the text shown
 * for a missing core, and the choice of the work folder from environment variables. Each test
 * passes plain strings or a small lookup function, so no core is started and the real environment
 * is not read.
 */
#include "connection/core_lines.hpp"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "connection/core_launch_settings.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using foundation::LogLevel;

TEST(CoreLines, ApiLineGivesALoopbackBaseOnly) {
    EXPECT_EQ(apiBaseOfLine("API:127.0.0.1:41234"), "http://127.0.0.1:41234");
    EXPECT_EQ(apiBaseOfLine("API:  127.0.0.1:8  "), "http://127.0.0.1:8");
    for (const char* refused : {"API:10.0.0.5:9090", "API:127.0.0.1", "API:127.0.0.1:0", "API:127.0.0.1:70000",
                                "API:evil.example:80", "API:127.0.0.1:80/x", "APIx"})
        EXPECT_FALSE(apiBaseOfLine(refused).has_value()) << refused;
}

TEST(CoreLines, LevelsComeFromTheMessageWithoutItsTime) {
    struct Case {
        const char* line;
        LogLevel level;
        bool fatal;
        bool error;
        const char* message;
    };
    // A slash-dated stamp is cut but its level word stays in the message, while tessel's own stamp
    // and level are both cut. The slash stamp needs its seconds: "10:00 INFO" is left whole. The
    // missing adapter line drops from error to warn in both forms. A fatal line does not set the
    // error flag as well, even when it contains "Error".
    const Case cases[] = {
        {"2024/05/01 10:00:00 WARN slow dial", LogLevel::warn, false, false, "WARN slow dial"},
        {"2024/05/01 10:00:00 ERROR cannot find matching adapter", LogLevel::warn, false, false,
         "ERROR cannot find matching adapter"},
        {"ERROR dial failed", LogLevel::error, false, true, "ERROR dial failed"},
        {"thread panic: oops", LogLevel::error, true, false, "thread panic: oops"},
        {"Fatal Error: out of memory", LogLevel::error, true, false, "Fatal Error: out of memory"},
        {"an error in lower case", LogLevel::error, false, true, "an error in lower case"},
        {"INFO listening", LogLevel::info, false, false, "INFO listening"},
        {"2024/05/01 10:00 INFO short stamp", LogLevel::info, false, false,
         "2024/05/01 10:00 INFO short stamp"},
        // tessel's own lines: its level holds, whatever words the message uses.
        {"2026-12-17T10:00:00.123456Z  WARN dial error: Connection refused (os error 111)", LogLevel::warn,
         false, false, "dial error: Connection refused (os error 111)"},
        {"2026-12-17T10:00:00.123456Z  INFO retry after error", LogLevel::info, false, false,
         "retry after error"},
        {"2026-12-17T10:00:00.123456Z DEBUG fatal-looking text", LogLevel::info, false, false,
         "fatal-looking text"},
        {"2026-12-17T10:00:00.123456Z ERROR listen 127.0.0.1:7890: Address in use", LogLevel::error, false,
         true, "listen 127.0.0.1:7890: Address in use"},
        {"2026-12-17T10:00:00.123456Z ERROR panic: worker gone", LogLevel::error, true, false,
         "panic: worker gone"},
        {"2026-12-17T10:00:00.123456Z ERROR cannot find matching adapter", LogLevel::warn, false, false,
         "cannot find matching adapter"},
    };
    for (const auto& c : cases) {
        const CoreLine got = classifyCoreLine(c.line);
        EXPECT_EQ(got.level, c.level) << c.line;
        EXPECT_EQ(got.fatal, c.fatal) << c.line;
        EXPECT_EQ(got.error, c.error) << c.line;
        EXPECT_EQ(got.message, c.message);
    }
}

TEST(CoreLines, DnsServersAreIpv4OnceInOrder) {
    EXPECT_EQ(parseSystemDnsServers("192.168.1.1\r\n  192.168.1.1  \nfe80::1\n\ndns.example\n10.0.0.2\n"),
              (QStringList{"192.168.1.1:53", "10.0.0.2:53"}));
    EXPECT_TRUE(parseSystemDnsServers("").isEmpty());
}

TEST(CoreLines, MissingCoreTextAndWorkFolder) {
    EXPECT_EQ(missingCoreErrorText(false), "INSTALL_INTEGRITY_MISSING_CORE: Core component missing, please reinstall");
    EXPECT_EQ(missingCoreErrorText(true), "INSTALL_INTEGRITY_MISSING_CORE: 核心组件缺失，请重新安装");

    QTemporaryDir dir;
    // An absent variable gives nullopt and a present one its value, even if empty. The cases below
    // depend on that difference.
    auto envOf = [](std::map<std::string, QString> vars) {
        return [vars](const char* name) -> std::optional<QString> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    const QString local = dir.filePath("local"), roaming = dir.filePath("roaming");
    EXPECT_EQ(appDataDir(envOf({{"LOCALAPPDATA", local}, {"APPDATA", roaming}}), "/exe"), local + "/Brenlow");
    // The folder did not exist before the call, so appDataDir must create it, parent included, and
    // not just name it.
    EXPECT_TRUE(QDir(local + "/Brenlow").exists());
    EXPECT_EQ(appDataDir(envOf({{"APPDATA", roaming}}), "/exe"), roaming + "/Brenlow");
    // Present but empty: the executable's folder, APPDATA is not looked at.
    EXPECT_EQ(appDataDir(envOf({{"LOCALAPPDATA", ""}, {"APPDATA", roaming}}), "/exe"), "/exe");
    EXPECT_EQ(appDataDir(envOf({}), "/exe"), "/exe");
}

}  // namespace
}  // namespace brenlow::connection
