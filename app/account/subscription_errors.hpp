#pragma once
// What a subscription fetch can fail with, how the service's failure answers are read, and the
// redaction every subscription log line goes through (no tokens, grants or host names).

#include <QString>
#include <optional>

#include "foundation/http_client.hpp"

namespace brenlow::account {

using foundation::HttpError;
using foundation::HttpResponse;
using foundation::HttpError;

// A failure the service reported for the session: status, error code and message.
struct SubscriptionError {
    int status = 0;
    QString code;
    QString message;
    bool isSessionExpiredText() const;
    QString sessionErrorMessage() const;
    QString displayText() const;
};

// A failure the service tied to the account; the message is already in the display language.
struct SubscriptionAccountError {
    QString message;
};

struct SubscriptionFailure {
    enum class Kind { Plain, Format, Session, Account };
    Kind kind = Kind::Plain;
    QString message;            // plain, format and account failures
    SubscriptionError session;  // Kind::Session
    QString text() const { return kind == Kind::Session ? session.displayText() : message; }
};

QString accountErrorText(const QString& code, const QString& serverMessage);
QString serverBusyText(int status);
std::optional<SubscriptionAccountError> accountErrorFromResponse(const HttpResponse& response);
SubscriptionError sessionErrorFromResponse(const HttpResponse& response);
QString responseSummaryForLog(const HttpResponse& response);

QString redactUrlForLog(const QString& url);
QString endpointSummary(const QString& url);
QString redactErrorForLog(const HttpError& error);
QString collapseForLog(const QString& text);

}  // namespace brenlow::account
