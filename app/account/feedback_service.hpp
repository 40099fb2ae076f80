#pragma once
// Support tickets with the client's diagnostics: the recent log ring, a digest of recent errors
// and the node in use. The panel bases are tried in ranked order; a server that refuses the
// full log (413/422) gets a compacted tail instead.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/http_client.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::account {

using foundation::Clock;
using foundation::LogEntry;
using foundation::LogService;
using foundation::PreferenceStore;

struct FeedbackResult {
    bool ok = false;
    QString message;
    std::optional<int> statusCode;
    QString base;
    std::optional<qint64> ticketId;
};

struct FeedbackRequest {
    QString deviceText;
    QString message;
    QString host;
    QStringList hosts;
    QString nodeTag;
    bool includeLogs = true;
};

// Pure pieces, exposed for their rules.
QStringList feedbackHostList(const QString& host, const QStringList& hosts);
// The ring oldest first; the 2-hour window ends at `monotonicNowMs`, on the entries' monotonic
// stamps, so a wall clock set forward does not empty it.
QString buildDiagnosticText(const std::vector<LogEntry>& ring, qint64 monotonicNowMs);
QString fallbackLogs(const FeedbackResult& failed, const QString& diagnostics);
std::optional<qint64> readTicketId(const QJsonObject& reply);
QString uploadFailureMessage(const QString& errorText);

class FeedbackService {
  public:
    FeedbackService(PreferenceStore& prefs, platform::SecretStore& secrets, Clock& clock);

    // Never fails: every failure comes back as ok false with a user message.
    void submitFeedback(const FeedbackRequest& request, std::function<void(FeedbackResult)> done);

    // Where the diagnostics come from: the process's log ring unless replaced (as
    // installDiagnosticsUpload does for the log service it serves).
    std::function<QString()> diagnostics;

  private:
    void postTicketCreate(const QString& base, const QString& auth, const QByteArray& body, bool compacted,
                          std::function<void(FeedbackResult)> done);

    PreferenceStore& prefs_;
    platform::SecretStore& secrets_;
    Clock& clock_;
};

// Makes the log service's diagnostics uploads (support page and automatic tickets) go through a
// new FeedbackService each, with the ring's text and the node it last recorded.
void installDiagnosticsUpload(LogService& log, PreferenceStore& prefs, platform::SecretStore& secrets,
                              Clock& clock);

}  // namespace brenlow::account
