/*
 * Turns backend replies into account or session failures with text for the user, and turns
 * replies, URLs and errors into short log text with secrets masked. The classifiers and the log
 * summary read bodies through the same two helpers, readBody and memberText, so they agree on what
 * counts as JSON and how a member becomes text. The race over the subscribe URLs asks for an
 * account error first on a 403 and falls back to the session error when there is none. The URL
 * masking is also the base of the error masking, which applies it to each address found in a
 * message.
 */
#include "account/subscription_errors.hpp"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "foundation/language.hpp"
#include "foundation/log_service.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

// A JSON member as text: strings as they are, numbers and flags in their JSON form.
QString memberText(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString()) return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Whole numbers are printed as integers, because the default format for doubles keeps six
        // significant digits: 1000000 would come out as 1e+06. A fraction such as 1.5 takes the
        // other branch.
        return d == static_cast<double>(static_cast<qint64>(d)) ? QString::number(static_cast<qint64>(d))
                                                                : QString::number(d);
    }
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isObject() || v.isArray()) {
        return QString::fromUtf8(v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)
                                              : QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    }
    // A missing member and a null one both give an empty string; hasMember exists for callers that
    // must tell absent from empty.
    return {};
}

// Null counts as absent, so the caller's fallback applies. An empty string counts as present and
// blocks the fallback.
bool hasMember(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return !v.isUndefined() && !v.isNull();
}

// Separates three kinds of body: an object whose members can be read, other JSON, which carries no
// usable message, and text that isn't JSON, which callers take as the message itself.
struct BodyRead {
    bool isJson = false;
    bool isObject = false;
    QJsonObject object;
};

BodyRead readBody(const QByteArray& trimmed) {
    BodyRead r;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed, &err);
    if (err.error != QJsonParseError::NoError) {
        // Top-level scalars are JSON too, though QJsonDocument refuses them.
        const QJsonDocument wrapped = QJsonDocument::fromJson("[" + trimmed + "]", &err);
        // The size check rejects text that becomes valid only through the added brackets: 404
        // turns into [404] and counts as JSON, while 1,2 turns into an array of two and doesn't.
        r.isJson = err.error == QJsonParseError::NoError && wrapped.array().size() == 1;
        return r;
    }
    r.isJson = true;
    r.isObject = doc.isObject();
    r.object = doc.object();
    return r;
}

}  // namespace

// The status stays visible in the text: 502 gives "Server busy (502), please try later".
QString serverBusyText(int status) {
    return isChineseLocale(QLocale::system())
               ? QStringLiteral("服务器繁忙(%1)，请稍后重试").arg(status)
               : QStringLiteral("Server busy (%1), please try later").arg(status);
}

// The codes named here have fixed, translated texts that win over whatever the server wrote.
QString accountErrorText(const QString& code, const QString& serverMessage) {
    if (code == QLatin1String("ACCOUNT_BANNED"))
        return AppLanguage::system().pick(QStringLiteral("账号已被暂停使用，请联系客服"),
                                          QStringLiteral("Account suspended. Contact support."));
    if (code == QLatin1String("SUBSCRIPTION_NO_ACTIVE_PLAN")) {
        return AppLanguage::system().pick(QStringLiteral("账号暂无有效套餐，请购买套餐后再连接"),
                                          QStringLiteral("No active plan. Buy a plan before connecting."));
    }
    if (code == QLatin1String("SUBSCRIPTION_EXPIRED")) {
        return AppLanguage::system().pick(QStringLiteral("订阅已过期，请续费后再连接"),
                                          QStringLiteral("Subscription expired. Renew before connecting."));
    }
    // An unlisted code shows the server's message if there is one. SUBSCRIPTION_UNAVAILABLE skips
    // that message and gets the general text, as does an unlisted code without a message.
    if (code != QLatin1String("SUBSCRIPTION_UNAVAILABLE") && !serverMessage.isEmpty()) return serverMessage;
    return AppLanguage::system().pick(
        QStringLiteral("账号暂无可用订阅，请购买或续费后再连接"),
        QStringLiteral("No available subscription. Buy or renew before connecting."));
}

// Returns nothing when the reply carries no account code, which tells the caller to treat it as a
// session problem instead.
std::optional<SubscriptionAccountError> accountErrorFromResponse(const HttpResponse& response) {
    QString code = QString::fromUtf8(response.header("x-ovra-error-code")).trimmed();
    QString message;
    const QByteArray body = response.body.trimmed();
    if (!body.isEmpty()) {
        const BodyRead read = readBody(body);
        if (read.isObject) {
            // The body's code replaces the one from the header, even with an empty string; only a
            // missing or null member leaves the header's code standing.
            if (hasMember(read.object, "error_code")) code = memberText(read.object, "error_code").trimmed();
            message = memberText(read.object, "message").trimmed();
        } else if (!read.isJson) {
            message = QString::fromUtf8(response.body);
        }
    }
    // Any code with the SUBSCRIPTION_ prefix is accepted, so a new one from the server is shown as
    // an account error without a change here.
    if (code.isEmpty() ||
        !(code.startsWith(QLatin1String("SUBSCRIPTION_")) || code == QLatin1String("ACCOUNT_BANNED"))) {
        return std::nullopt;
    }
    return SubscriptionAccountError{accountErrorText(code, message)};
}

// Always yields an error with at least the status filled in. The code comes from error_code, then
// code, then the header.
SubscriptionError sessionErrorFromResponse(const HttpResponse& response) {
    SubscriptionError e;
    e.status = response.status;
    e.code = QString::fromUtf8(response.header("x-ovra-error-code")).trimmed();
    const QByteArray body = response.body.trimmed();
    if (body.isEmpty()) return e;
    const BodyRead read = readBody(body);
    if (read.isObject) {
        if (hasMember(read.object, "error_code")) {
            e.code = memberText(read.object, "error_code").trimmed();
        } else if (hasMember(read.object, "code")) {
            e.code = memberText(read.object, "code").trimmed();
        }
        // The error member is read only when message is missing or null. An empty message is taken
        // as it is and later leads to the server busy text.
        e.message = (hasMember(read.object, "message") ? memberText(read.object, "message")
                                                       : memberText(read.object, "error"))
                        .trimmed();
    } else if (!read.isJson) {
        e.message = QString::fromUtf8(response.body);
    }
    return e;
}

// A 401 is enough by itself; other statuses need a known phrase. The English phrases are sought in
// code and message regardless of case, so a code of UNAUTHORIZED matches, while the Chinese ones
// are sought in the message alone.
bool SubscriptionError::isSessionExpiredText() const {
    if (status == 401) return true;
    const QString lower = (code + ' ' + message).toLower();
    for (const char* needle : {"token is error", "token is null", "session expired", "unauthorized"}) {
        if (lower.contains(QLatin1String(needle))) return true;
    }
    for (const char* needle : {"未登录", "登陆已过期", "登录已过期"}) {
        if (message.contains(QString::fromUtf8(needle))) return true;
    }
    return false;
}

// An expired session comes first because the user can act on it by logging in. Otherwise the
// server's message is shown in its user form, and without one the text falls back to the status.
QString SubscriptionError::sessionErrorMessage() const {
    if (isSessionExpiredText())
        return AppLanguage::system().pick(QStringLiteral("未登录或登录已过期"),
                                          QStringLiteral("Session expired, please log in again"));
    if (!message.trimmed().isEmpty()) return AppLanguage::system().userMessageFor(message);
    return serverBusyText(status);
}

QString SubscriptionError::displayText() const {
    const QString m = message.trimmed();
    return m.isEmpty() ? serverBusyText(status) : m;
}

// Folding line breaks into spaces keeps an entry on one line. Text over 120 characters is cut and
// marked, so the result has at most 123.
QString collapseForLog(const QString& text) {
    static const QRegularExpression ws(QStringLiteral("\\s+"));
    QString t = QString(text).replace(ws, QStringLiteral(" ")).trimmed();
    if (t.size() > 120) t = t.left(120) + QLatin1String("...");
    return t;
}

QString responseSummaryForLog(const HttpResponse& response) {
    // A successful body holds the subscription itself, so nothing of it goes into the summary.
    if (response.status == 200) return QStringLiteral("ok");
    const QByteArray body = response.body.trimmed();
    if (body.isEmpty()) return QStringLiteral("empty");
    const BodyRead read = readBody(body);
    if (read.isObject) {
        const QString code = hasMember(read.object, "error_code") ? memberText(read.object, "error_code")
                                                                  : memberText(read.object, "code");
        const QString message =
            collapseForLog(hasMember(read.object, "message") ? memberText(read.object, "message")
                                                             : memberText(read.object, "error"));
        QStringList parts;
        if (!code.isEmpty()) parts << "code=" + code;
        if (!message.isEmpty()) parts << "message=" + message;
        // An object with neither a code nor a message still leaves a trace in the log.
        return parts.isEmpty() ? QStringLiteral("json_error") : parts.join(' ');
    }
    return collapseForLog(QString::fromUtf8(response.body));
}

QString redactUrlForLog(const QString& url) {
    QUrl u(url, QUrl::StrictMode);
    if (!u.isValid()) return QStringLiteral("<invalid-url>");
    QUrlQuery q(u);
    QList<std::pair<QString, QString>> items = q.queryItems(QUrl::FullyEncoded);
    bool changed = false;
    for (auto& [k, v] : items) {
        if (k == QLatin1String("token") || k == QLatin1String("app_grant")) {
            v = QStringLiteral("*");
            changed = true;
        }
    }
    // The query is rebuilt only when something was masked, so other URLs are logged with their
    // query as it was.
    if (changed) {
        QUrlQuery redacted;
        redacted.setQueryItems(items);
        u.setQuery(redacted.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    QStringList segs = u.path(QUrl::FullyEncoded).split('/');
    // Starts at 1 because each segment is judged by the one before it: /s/abc splits into an empty
    // part, s and abc, and abc is masked at index 2. Only the first such segment is masked.
    for (qsizetype i = 1; i < segs.size(); ++i) {
        if (segs[i - 1] == QLatin1String("s") && !segs[i].isEmpty()) {
            segs[i] = QStringLiteral("*");
            u.setPath(segs.join('/'), QUrl::StrictMode);
            break;
        }
    }
    return u.toString(QUrl::FullyEncoded);
}

// Describes a URL without naming its host or path, so entries about the same server can be matched
// through the hash alone.
QString endpointSummary(const QString& url) {
    const QUrl u(url);
    if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return QStringLiteral("invalid");
    const QString scheme = u.scheme().toLower();
    const QString host = u.host().trimmed().toLower();
    static const QRegularExpression ipv4(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    const QString kind = ipv4.match(host).hasMatch() ? QStringLiteral("ipv4")
                         : host.contains(':')        ? QStringLiteral("ipv6")
                                                     : QStringLiteral("domain");
    // Six bytes of the digest give 12 hex digits. The host is lowercased first, so its spelling
    // doesn't change the hash.
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(host.toUtf8(), QCryptographicHash::Sha256).left(6).toHex());
    // QUrl reports -1 when no port is written, so the scheme's usual port is filled in; 0 stands
    // for a scheme without one here.
    const int port = u.port() >= 0                      ? u.port()
                     : scheme == QLatin1String("https") ? 443
                     : scheme == QLatin1String("http")  ? 80
                                                        : 0;
    const QStringList segs = u.path().split('/', Qt::SkipEmptyParts);
    // A fixed class name is logged in place of the path, because the part after /s/ is itself a
    // secret.
    const QString cls = segs.isEmpty()                       ? QStringLiteral("root")
                        : segs.first() == QLatin1String("s") ? QStringLiteral("s")
                        : segs.join('/') == QLatin1String("api/v1/client/subscribe")
                            ? QStringLiteral("api_v1_client_subscribe")
                            : QStringLiteral("other");
    return QStringLiteral("scheme=%1 hostKind=%2 hostHash=%3 port=%4 path=%5")
        .arg(scheme, kind, hash)
        .arg(port)
        .arg(cls);
}

// Masks in passes: targets after uri=, then http and https addresses, then loose fragments. A
// later pass sees the earlier output, and masking an already masked URL leaves it masked.
QString redactErrorForLog(const HttpError& error) {
    QString t = error.message;
    static const QRegularExpression uriRe(QStringLiteral("uri=(\\S+)"));
    QString out;
    qsizetype last = 0;
    for (auto it = uriRe.globalMatch(t); it.hasNext();) {
        const auto m = it.next();
        QString target = m.captured(1);
        QString tail;
        // The pattern runs up to the next space and so takes in a closing bracket. It is set aside
        // before the URL is parsed and put back after it.
        if (target.endsWith(')')) {
            target.chop(1);
            tail = QStringLiteral(")");
        }
        out += t.mid(last, m.capturedStart() - last) + "uri=" + redactUrlForLog(target) + tail;
        last = m.capturedEnd();
    }
    t = out + t.mid(last);
    static const QRegularExpression urlRe(QStringLiteral("https?://[^\\s,\\)\\]]+"));
    // Both are reset because the positions of the first pass belong to the old text.
    out.clear();
    last = 0;
    for (auto it = urlRe.globalMatch(t); it.hasNext();) {
        const auto m = it.next();
        out += t.mid(last, m.capturedStart() - last) + redactUrlForLog(m.captured(0));
        last = m.capturedEnd();
    }
    t = out + t.mid(last);
    // Catches what isn't part of a complete URL, in any letter case: token=abc&x=1 becomes
    // token=*&x=1.
    static const QRegularExpression keyRe(QStringLiteral("(token|app_grant)=[^&\\s,\\)\\]]*"),
                                          QRegularExpression::CaseInsensitiveOption);
    t.replace(keyRe, QStringLiteral("\\1=*"));
    static const QRegularExpression sRe(QStringLiteral("(/s/)[A-Za-z0-9._~+%=-]+"),
                                        QRegularExpression::CaseInsensitiveOption);
    t.replace(sRe, QStringLiteral("\\1*"));
    // Shortening comes after the masking, so the patterns above work on the full text and not on
    // an address cut in half.
    return error.typeName + ':' + collapseForLog(t);
}

}  // namespace brenlow::account
