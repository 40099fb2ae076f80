/*
 * Tests the scan that reads the service's log from a stored offset, and the watcher that turns
 * abnormal lines into entries of the app's log. A case writes a real log, and where needed an
 * offset file, into a fresh temporary directory, runs one scan and compares both the lines found
 * and the offset left on disk. The watcher's check is asynchronous, so its test has to run the Qt
 * event loop until the task is done.
 */
#include "connection/tessel/service_log_watcher.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

// The order of the members matters: both paths are built from `dir`, so it has to be declared, and
// thus constructed, before them.
struct ServiceLogFiles {
    QTemporaryDir dir;
    QString log = dir.filePath("service.log");
    QString offset = dir.filePath("service_event.offset");

    void write(const QString& path, const QByteArray& bytes) const {
        QFile f(path);
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray read(const QString& path) const {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
};

const QByteArray kAbnormalServiceLine = "1700000000 pid=42 ERR ABNORMAL SERVICE HTTP_BIND_FAIL run_service err\n";

TEST(ServiceLogWatcher, ReadsOnlyWhatTheLogGained) {
    struct Case {
        const char* name;
        QByteArray offsetText;  // empty: no offset file
        bool bigLog;
        int abnormal;
        bool rewritten;
    };
    const Case cases[] = {
        // A first scan looks at the last 64 KiB only: the early line is not seen.
        {"first scan of a big log", "", true, 1, true},
        {"offset not a number: the whole log", "abc", true, 2, true},
        {"offset past the end: the whole log", "99999999", true, 2, true},
        {"nothing new", "<len>", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceLogFiles files;
        QByteArray log = kAbnormalServiceLine;
        // The filler puts the first abnormal line about 200 KiB before the end. A scan of the last
        // 64 KiB therefore finds just the PANIC line (1), a scan of the whole log finds both (2).
        log += QByteArray(200 * 1024, 'x') + '\n';
        log += "1700000100 pid=42 started\n1700000200 pid=42 PANIC in worker\n";
        files.write(files.log, log);
        if (!c.offsetText.isEmpty())
            files.write(files.offset, c.offsetText == "<len>" ? QByteArray::number(log.size()) : c.offsetText);
        const ServiceLogScan scan = scanServiceLog(files.log, files.offset);
        EXPECT_TRUE(scan.error.isEmpty()) << scan.error;
        EXPECT_EQ(scan.abnormal.size(), c.abnormal);
        EXPECT_EQ(scan.newOffset.has_value(), c.rewritten);
        if (c.rewritten) {
            EXPECT_EQ(files.read(files.offset), QByteArray::number(log.size()));
        }
    }
}

TEST(ServiceLogWatcher, AbnormalLinesAndTheirLogEntry) {
    EXPECT_TRUE(isAbnormalServiceLine("1 pid=2 PANIC"));
    EXPECT_TRUE(isAbnormalServiceLine("1 pid=2 HTTP Serve Exit"));
    // The match is case sensitive.
    EXPECT_FALSE(isAbnormalServiceLine("1 pid=2 panic in lower case"));
    EXPECT_FALSE(isAbnormalServiceLine("1 pid=2 ERR normal stop"));

    ServiceLogFiles files;
    // The leading blanks must be gone from the entry: the text expected below has the time stamp
    // right after the prefix.
    files.write(files.log, "  " + kAbnormalServiceLine + "\n\n1 pid=2 fine\n");
    foundation::ManualClock clock;
    corekit::TestLog log(clock);
    ServiceLogWatcher watcher(log.log, files.log, files.offset);
    auto scan = watcher.checkServiceLog();
    QElapsedTimer waited;
    waited.start();
    while (!scan.done() && waited.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(scan.done());
    EXPECT_EQ(log.count("Windows service disconnected abnormally: "), 1);
    EXPECT_TRUE(log.has("error Core Windows service disconnected abnormally: 1700000000 pid=42 ERR ABNORMAL SERVICE"));

    // No log file: nothing happens, no offset file appears.
    ServiceLogFiles none;
    EXPECT_FALSE(scanServiceLog(none.log, none.offset).newOffset.has_value());
    EXPECT_FALSE(QFile::exists(none.offset));
}

}  // namespace
}  // namespace brenlow::connection
