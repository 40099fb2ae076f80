/*
 * Checks the text handling round the core process: its API line, the level and message of its log
 * lines, the system's DNS list, the text for a core that is not there and the choice of the data
 * folder. The tests pass strings in and compare what comes out, without starting a process. The
 * last one also changes environment variables, which other tests in the same process would see,
 * and so puts them back at its end.
 */
#include "connection/tessel/core_lines.hpp"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "connection/tessel/core_launch_settings.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using foundation::LogLevel;

// Besides the host the port is checked: 0 and 70000 are refused, as are an address without a port
// and one with a path behind it. Spaces round the address are dropped.
TEST(CoreLines, ApiLineGivesALoopbackBaseOnly) {
    EXPECT_EQ(apiBaseOfLine("API:127.0.0.1:41234"), "http://127.0.0.1:41234");
    EXPECT_EQ(apiBaseOfLine("API:  127.0.0.1:8  "), "http://127.0.0.1:8");
    for (const char* refused : {"API:10.0.0.5:9090", "API:127.0.0.1", "API:127.0.0.1:0", "API:127.0.0.1:70000",
                                "API:evil.example:80", "API:127.0.0.1:80/x", "APIx"})
        EXPECT_FALSE(apiBaseOfLine(refused).has_value()) << refused;
}

// Lines with a slashed date lose the time but keep the level word in the message; tessel's own
// lines lose both. The text about a matching adapter is lowered to a warning in either form.
TEST(CoreLines, LevelsComeFromTheMessageWithoutItsTime) {
    struct Case {
        const char* line;
        LogLevel level;
        // A case has at most one of fatal and error set: a panic at level ERROR is fatal and not
        // also an error.
        bool fatal;
        bool error;
        const char* message;
    };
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

// The second line repeats the first once trimmed, fe80::1 is IPv6 and dns.example is a name, so
// two addresses remain, each with port 53 added.
TEST(CoreLines, DnsServersAreIpv4OnceInOrder) {
    EXPECT_EQ(parseSystemDnsServers("192.168.1.1\r\n  192.168.1.1  \nfe80::1\n\ndns.example\n10.0.0.2\n"),
              (QStringList{"192.168.1.1:53", "10.0.0.2:53"}));
    EXPECT_TRUE(parseSystemDnsServers("").isEmpty());
}

TEST(CoreLines, MissingCoreTextAndWorkFolder) {
    // The flag picks the language; the code before the colon stays the same in both.
    EXPECT_EQ(missingCoreErrorText(false), "INSTALL_INTEGRITY_MISSING_CORE: Core component missing, please reinstall");
    EXPECT_EQ(missingCoreErrorText(true), "INSTALL_INTEGRITY_MISSING_CORE: 核心组件缺失，请重新安装");


    // The user's local application-data folder, made when missing; never the executable's folder.
    QTemporaryDir dir;
    const QByteArray oldLocal = qgetenv("LOCALAPPDATA");
    const QByteArray oldState = qgetenv("BRENLOW_STATE_DIR");
    const QString local = dir.filePath("local");
    qputenv("LOCALAPPDATA", local.toUtf8());
    EXPECT_EQ(appDataDir(), local + "/Brenlow");
    EXPECT_TRUE(QDir(local + "/Brenlow").exists());
    qunsetenv("LOCALAPPDATA");
    // With LOCALAPPDATA unset the folder moves below the state folder, with LocalAppData in
    // between.
    qputenv("BRENLOW_STATE_DIR", dir.filePath("state").toUtf8());
    EXPECT_EQ(appDataDir(), dir.filePath("state/LocalAppData/Brenlow"));
    EXPECT_TRUE(QDir(dir.filePath("state/LocalAppData/Brenlow")).exists());
    for (const auto& [name, value] : {std::pair{"LOCALAPPDATA", oldLocal}, std::pair{"BRENLOW_STATE_DIR", oldState}}) {
        // A null value means the variable was not set before, so it is removed and not set to an
        // empty text.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
}

}  // namespace
}  // namespace brenlow::connection
