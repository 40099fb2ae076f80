#pragma once
// Copies the abnormal lines of the tessel service's own log into the app log. Each scan reads
// only what the log gained since the previous one (its length is kept in an offset file of the
// work folder across runs); a first scan looks at no more than the last 64 KiB.

#include <QString>
#include <QStringList>

#include <optional>

#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

// What one scan found: the abnormal lines and the length to store, or the failure text.
struct ServiceLogScan {
    QStringList abnormal;
    std::optional<qint64> newOffset;  // none: nothing new, leave the offset file alone
    QString error;
};

// The file work of one scan (run off the event loop).
ServiceLogScan scanServiceLog(const QString& logPath, const QString& offsetPath);
bool isAbnormalServiceLine(const QString& line);

class ServiceLogWatcher {
  public:
    ServiceLogWatcher(foundation::LogService& log, QString logPath, QString offsetPath)
        : log_(log), logPath_(std::move(logPath)), offsetPath_(std::move(offsetPath)) {}

    // Never fails; a read failure is a warning.
    foundation::Task<void> checkServiceLog();

  private:
    foundation::LogService& log_;
    QString logPath_;
    QString offsetPath_;
};

}  // namespace brenlow::connection
