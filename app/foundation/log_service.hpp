#pragma once
// The app's one diagnostics log: levelled, tagged lines in a ring of the newest 600 entries.
// Each line passes a drop filter (noise), is sanitised (secrets, addresses and host names go),
// cut to 600 characters unless it is an error, folded into the previous entry when it repeats
// within 10 s, and echoed to the console from warn up. Errors are counted; when they show the
// client is in trouble the ring goes to support as an automatic ticket (at most one per run, plus
// one per failed core start with a 120 s cool-down). Nothing is written to disk.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "foundation/app_version.hpp"
#include "foundation/clock.hpp"

namespace brenlow::foundation {

enum class LogLevel { debug, info, warn, error };

struct LogEntry {
    QDateTime time;
    LogLevel level = LogLevel::info;
    QString tag;
    QString message;
    QString dedupeKey;
    int repeatCount = 1;
    // Monotonic time of acceptance: how old a line is does not move with the wall clock.
    qint64 monotonicMs = 0;
};

struct DiagnosticNode {
    QString host;
    QStringList hosts;
    QString tag;
};

// What a ticket submission reports back (the automatic tickets print it on the console).
struct TicketOutcome {
    bool ok = false;
    std::optional<int> statusCode;
    std::optional<QString> message;
};

class LogService {
  public:
    using ConsoleSink = std::function<void(const QString& line)>;
    // Submits a ticket with the ring and the diagnostic node context; calls `done` once.
    using DiagnosticsSubmitter = std::function<void(const QString& deviceText, const QString& message,
                                                    std::function<void(TicketOutcome)> done)>;
    using VpnPermissionTest = std::function<bool(const QString& detail)>;

    struct Settings {
        int ringSize = 600;
        // Lowest level echoed to the console; BRENLOW_CONSOLE_LEVEL ("info", ...) overrides it.
        LogLevel consoleLevel = LogLevel::warn;
        QString osVersion;
        QString appVersion = QString::fromLatin1(kAppVersion);
    };

    LogService(Clock& clock, ConsoleSink console, Settings settings);
    // Cancels a pending automatic ticket: its timer would otherwise call into a service that is gone.
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;
    // The process's service: system clock, standard output.
    static LogService& instance();

    void log(LogLevel level, const QString& tag, const QString& message);
    void logDebug(const QString& tag, const QString& message) { log(LogLevel::debug, tag, message); }
    void logInfo(const QString& tag, const QString& message) { log(LogLevel::info, tag, message); }
    void logWarn(const QString& tag, const QString& message) { log(LogLevel::warn, tag, message); }
    void logError(const QString& tag, const QString& message) { log(LogLevel::error, tag, message); }
    // A structured event: compacted, its members sanitised, written as compact JSON (in pieces
    // when long) at info.
    void logEvent(const QString& tag, const boost::json::object& fields);

    std::vector<LogEntry> snapshot() const { return ring_; }

    void setDiagnosticNode(const QString& host, const QString& tag, const QStringList& hosts);
    DiagnosticNode diagnosticNode() const { return node_; }

    void setDiagnosticsSubmitter(DiagnosticsSubmitter submitter) { submitter_ = std::move(submitter); }
    void submitDiagnostics(const QString& deviceText, const QString& message,
                           std::function<void(TicketOutcome)> done);
    void setVpnPermissionTest(VpnPermissionTest test) { vpnPermission_ = std::move(test); }
    void reportStartupFailure(const QString& detail, const QString& startTag);

    int countedErrors() const { return countedErrors_; }
    bool autoTicketScheduled() const { return autoTicket_; }

  private:
    struct DedupeRecord {
        qint64 lastSeenMs = 0;
        int count = 1;
    };

    // The pipeline after the drop filter.
    void accept(LogLevel level, const QString& tag, const QString& raw);
    // From the error accounting on, for a message already cut and sanitised.
    void record(LogLevel level, const QString& tag, const QString& message);
    void accountError(const QString& tag, const QString& message);
    bool isRepeatedUpdateNetworkError(const QString& tag, const QString& lower);
    void scheduleAutoTicket(bool critical);
    void submitTicket(const QString& text, const QString& reason);
    void appendOrFold(LogEntry entry);
    void note(const QString& line) { console_(line); }

    Clock& clock_;
    ConsoleSink console_;
    Settings settings_;
    std::vector<LogEntry> ring_;
    int countedErrors_ = 0;
    bool autoTicket_ = false;
    std::optional<qint64> lastStartupTicketMs_;
    std::optional<qint64> updateWindowStartMs_;
    int updateWindowCount_ = 0;
    DiagnosticNode node_;
    QHash<QString, DedupeRecord> dedupe_;
    DiagnosticsSubmitter submitter_;
    VpnPermissionTest vpnPermission_;
    TimerHandle autoTicketTimer_;
};

// The pure rules of the pipeline, exposed for their tables of cases.
namespace logrules {
bool isErrorLike(const QString& message);
bool isNoise(const QString& tag, const QString& message);
bool shouldDrop(LogLevel level, const QString& tag, const QString& message);
QString truncate(LogLevel level, const QString& message);
QString sanitize(const QString& message);
// An event's members with every text (keys too) sanitised and the values of secret keys
// ("password", "token", ...) redacted, so the encoded event stays JSON.
boost::json::object sanitizeEventFields(const boost::json::object& fields);
bool isTicketWorthyError(const QString& tag, const QString& message);
bool isCriticalDataPlaneError(const QString& tag, const QString& message);
bool isUpdateDownloadNetworkError(const QString& tag, const QString& lower);
boost::json::object compactEventFields(const QString& tag, const boost::json::object& fields);
}  // namespace logrules

// Convenience for the process's service.
inline void logInfo(const QString& tag, const QString& message) {
    LogService::instance().logInfo(tag, message);
}
inline void logWarn(const QString& tag, const QString& message) {
    LogService::instance().logWarn(tag, message);
}
inline void logError(const QString& tag, const QString& message) {
    LogService::instance().logError(tag, message);
}
inline void logDebug(const QString& tag, const QString& message) {
    LogService::instance().logDebug(tag, message);
}

}  // namespace brenlow::foundation
