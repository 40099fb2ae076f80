/*
 * Reads the part of a service log that was added since the last scan, picks out the abnormal lines
 * and stores the length it reached. The scan is a free function that shares no state, so
 * checkServiceLog can run it in the background and do its logging after the co_await. The offset
 * file is replaced only after the new bytes were read in full, so after a failed read the next
 * scan begins at the same place.
 */
#include "connection/tessel/service_log_watcher.hpp"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "foundation/background.hpp"

namespace brenlow::connection {

namespace {
constexpr qint64 kFirstScanBytes = 65536;
}

// ERR ABNORMAL and PANIC must be in upper case; the other three phrases match in any case.
bool isAbnormalServiceLine(const QString& line) {
    if (line.contains(QLatin1String("ERR ABNORMAL")) || line.contains(QLatin1String("PANIC"))) return true;
    const QString lower = line.toLower();
    return lower.contains(QLatin1String("run_service err")) || lower.contains(QLatin1String("http bind fail")) ||
           lower.contains(QLatin1String("http serve exit"));
}

ServiceLogScan scanServiceLog(const QString& logPath, const QString& offsetPath) {
    ServiceLogScan scan;
    if (!QFileInfo::exists(logPath)) return scan;
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly)) {
        scan.error = log.errorString();
        return scan;
    }
    // Taken once: bytes the service appends during the scan lie past this length and are left for
    // the next one.
    const qint64 length = log.size();
    qint64 start = 0;
    if (QFile offsetFile(offsetPath); offsetFile.exists()) {
        if (!offsetFile.open(QIODevice::ReadOnly)) {
            scan.error = offsetFile.errorString();
            return scan;
        }
        bool ok = false;
        start = QString::fromUtf8(offsetFile.readAll()).trimmed().toLongLong(&ok);
        // Text that is no number means a scan from the very start; the 64 KiB limit applies only
        // when there is no offset file.
        if (!ok) start = 0;
    } else if (length > kFirstScanBytes) {
        start = length - kFirstScanBytes;
    }
    // An offset past the end: the log was replaced or cut.
    if (start < 0 || start > length) start = 0;
    if (start == length) return scan;

    if (!log.seek(start)) {
        scan.error = log.errorString();
        return scan;
    }
    const QByteArray bytes = log.read(length - start);
    if (bytes.size() != length - start) {
        scan.error = log.errorString();
        return scan;
    }
    log.close();
    for (const auto& raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!line.isEmpty() && isAbnormalServiceLine(line)) scan.abnormal.append(line);
    }
    // QSaveFile puts the new content in place at commit, so a failed write keeps the old offset.
    // The lines found are still returned beside the error, and the next scan finds them again.
    QSaveFile out(offsetPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::number(length)) < 0 || !out.commit()) {
        scan.error = out.errorString();
        return scan;
    }
    scan.newOffset = length;
    return scan;
}

foundation::Task<void> ServiceLogWatcher::checkServiceLog() {
    foundation::Callback<ServiceLogScan> call([this](foundation::Callback<ServiceLogScan>::Resolve resolve) {
        // The job gets copies of both paths and so does not touch the watcher from the background.
        foundation::runInBackground<ServiceLogScan>(
            [logPath = logPath_, offsetPath = offsetPath_] { return scanServiceLog(logPath, offsetPath); },
            std::move(resolve));
    });
    const ServiceLogScan scan = co_await call;
    for (const auto& line : scan.abnormal)
        log_.logError(QStringLiteral("Core"), QStringLiteral("Windows service disconnected abnormally: ") + line);
    if (!scan.error.isEmpty())
        log_.logWarn(QStringLiteral("Core"), QStringLiteral("Failed to read Windows service abnormal log: ") + scan.error);
}

}  // namespace brenlow::connection
