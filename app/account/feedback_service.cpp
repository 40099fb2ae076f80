/*
 * Posts a user's message as a ticket, with device text and, if asked for, an extract of the client
 * log, to the panel bases in turn until one accepts it. submitFeedback checks the stored sign-in,
 * has the bases ranked afresh, builds the body once and walks the list; postTicketCreate makes a
 * single request and turns its reply into a FeedbackResult. A base that rejects the body with 413
 * or 422 gets a second try with a shorter log. The service must stay alive until done has been
 * called, because the walk uses its members; installDiagnosticsUpload arranges that for uploads
 * started by the log service.
 */
#include "account/feedback_service.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <memory>

#include "account/api_endpoint_set.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/secure_values.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

namespace json = boost::json;

const QString kRule = QStringLiteral("═══════════════════════");
// Both limits count the UTF-16 units of a QString, not bytes, so the UTF-8 body can be larger than
// these numbers.
constexpr qsizetype kDiagnosticBudget = 180000;
constexpr qsizetype kFallbackTail = 60000;

QString banner(const char* title) {
    return kRule + ' ' + QLatin1String(title) + ' ' + kRule;
}

// Service notes go to the process console only.
void console(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

// Boost.JSON strings hold UTF-8. The length is passed along so that an embedded null character
// does not cut the text short.
json::string js(const QString& s) {
    const QByteArray u = s.toUtf8();
    return json::string(std::string_view(u.constData(), static_cast<size_t>(u.size())));
}

const char* levelLabel(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DBG";
        case LogLevel::info:
            return "INF";
        case LogLevel::warn:
            return "WRN";
        case LogLevel::error:
            return "ERR";
    }
    return "INF";
}

// A warning seen three times reads "14:05:09 WRN [API] text (×3)"; a repeat count below two adds
// no suffix.
QString entryLine(const LogEntry& e) {
    QString line = e.time.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + ' ' +
                   QLatin1String(levelLabel(e.level)) + QLatin1String(" [") + e.tag + QLatin1String("] ") +
                   e.message;
    if (e.repeatCount >= 2) line += QStringLiteral(" (×%1)").arg(e.repeatCount);
    return line;
}

QByteArray ticketBody(const FeedbackRequest& req, const QString& logs) {
    json::object body;
    body["message"] = js(req.message);
    body["device_info"] = js(req.deviceText);
    if (!logs.isEmpty()) body["logs"] = js(logs);
    // The node fields depend on the request for logs, not on the log text, so they are sent even
    // when that text is empty.
    if (req.includeLogs) {
        const QStringList hosts = feedbackHostList(req.host, req.hosts);
        if (!hosts.isEmpty()) body["current_node_host"] = js(hosts.first());
        // A single host goes out as current_node_host alone. From two hosts on, the list is added
        // and repeats the first one.
        if (hosts.size() >= 2) {
            json::array list;
            for (const QString& h : hosts)
                list.push_back(js(h));
            body["current_node_hosts"] = std::move(list);
        }
        const QString tag = req.nodeTag.trimmed();
        if (!tag.isEmpty()) body["current_node_name"] = js(tag);
    }
    const std::string text = json::serialize(body);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Puts the single host ahead of the list and keeps at most four distinct entries of 1 to 200
// characters after trimming. Host "a" with the list "b", " a ", "" gives "a", "b"; an entry that
// does not qualify takes up no place.
QStringList feedbackHostList(const QString& host, const QStringList& hosts) {
    QStringList out;
    for (const QString& offered : QStringList{host} + hosts) {
        if (out.size() >= 4) break;
        const QString t = offered.trimmed();
        if (t.size() >= 1 && t.size() <= 200 && !out.contains(t)) out << t;
    }
    return out;
}

QString buildDiagnosticText(const std::vector<LogEntry>& ring, qint64 monotonicNowMs) {
    // Two hours are 7200000 ms. The monotonic clock keeps the window right when the system time is
    // changed.
    const qint64 from = monotonicNowMs - 2 * 3600 * 1000;
    // The lists hold pointers into ring, which must stay unchanged until the text is built.
    QList<const LogEntry*> window;
    for (const auto& e : ring) {
        if (e.monotonicMs >= from) window << &e;
    }
    QList<const LogEntry*> errors;
    for (const auto* e : window) {
        if (e->level == LogLevel::error) errors << e;
    }
    QString header;
    // The window banner appears only when older entries were left out, so a short log starts
    // directly with its lines.
    if (window.size() < static_cast<qsizetype>(ring.size())) {
        header += banner("CLIENT LOG WINDOW") + '\n';
        header += QStringLiteral("Showing last 2h client logs (%1/%2 entries).\n")
                      .arg(window.size())
                      .arg(static_cast<qsizetype>(ring.size()));
    }
    if (!errors.isEmpty()) {
        header += banner("RECENT CLIENT ERRORS") + '\n';
        // Takes the newest 20 errors: with 25 of them the loop starts at index 5. They are
        // repeated ahead of the log so that they survive when their own lines are dropped for
        // space below.
        for (qsizetype i = std::max<qsizetype>(0, errors.size() - 20); i < errors.size(); ++i) {
            header += entryLine(*errors[i]) + '\n';
        }
        header += banner("CLIENT LOGS") + '\n';
    }
    // The header is paid for first. If it alone exceeds the limit, the budget is negative and no
    // log line is kept.
    qsizetype budget = kDiagnosticBudget - header.size();
    QStringList kept;
    qsizetype i = window.size() - 1;
    // Walks back from the newest entry and stops at the first that does not fit, so the kept lines
    // form one unbroken run up to the end. The extra unit in the cost is the line break.
    for (; i >= 0; --i) {
        QString line = entryLine(*window[i]);
        const qsizetype cost = line.size() + 1;
        if (cost > budget) break;
        budget -= cost;
        kept.prepend(std::move(line));
    }
    // The index rests on the first entry that did not fit: stopping at 3 means entries 0 to 3,
    // four in all, were dropped. A loop that kept everything ends at -1 and gives 0.
    const qsizetype dropped = i + 1;
    QString text = header;
    if (dropped > 0) text += QStringLiteral("... (%1 earlier entries truncated) ...\n").arg(dropped);
    text += kept.join('\n');
    // Reached only with an empty ring, since older entries alone already produce the window
    // banner. The placeholder keeps the text non-empty, so ticketBody still sends a logs field.
    if (text.isEmpty()) {
        return banner("LOG EXPORT META") +
               QStringLiteral("\nclient_entries=0 client_chars=0 platform_chars=0\n") +
               QStringLiteral("(no local logs available in this process)");
    }
    return text;
}

// Builds the replacement for a log the server refused: one line of facts about the refusal, then
// the end of the original text.
QString fallbackLogs(const FeedbackResult& failed, const QString& diagnostics) {
    QStringList facts{QStringLiteral("full_log_rejected=true")};
    if (failed.statusCode) facts << QStringLiteral("status=%1").arg(*failed.statusCode);
    static const QRegularExpression ws(QStringLiteral("\\s+"));
    // Runs of whitespace, line breaks included, become one space so that a multi-line server
    // message stays within the single line of facts.
    const QString message = QString(failed.message).replace(ws, QStringLiteral(" ")).trimmed();
    if (!message.isEmpty()) facts << "message=" + message;
    if (!failed.base.isEmpty()) facts << "base=" + failed.base;
    facts << QStringLiteral("original_chars=%1").arg(diagnostics.size());
    QString tail = diagnostics.trimmed();
    // The end is kept because the newest entries stand there; in a longer text the header with the
    // recent errors is cut away.
    if (tail.size() > kFallbackTail)
        tail = QStringLiteral("... (local diagnostics truncated) ...\n") + tail.right(kFallbackTail);
    return banner("LOG UPLOAD FALLBACK") + '\n' + facts.join(' ') + '\n' +
           banner("COMPACTED CLIENT LOG TAIL") + '\n' + tail;
}

std::optional<qint64> readTicketId(const QJsonObject& reply) {
    auto read = [](const QJsonValue& v) -> std::optional<qint64> {
        if (v.isDouble()) {
            const double d = v.toDouble();
            // Only whole numbers count as an id: 42.0 gives 42, while 42.5 gives nothing.
            if (d == static_cast<double>(static_cast<qint64>(d))) return static_cast<qint64>(d);
            return std::nullopt;
        }
        if (v.isString()) {
            bool ok = false;
            const qint64 n = v.toString().trimmed().toLongLong(&ok);
            if (ok) return n;
        }
        return std::nullopt;
    };
    auto pick = [](const QJsonObject& o) {
        const QJsonValue a = o.value(QLatin1String("ticket_id"));
        // A null ticket_id is treated like a missing one, so ticketId gets its turn.
        return a.isUndefined() || a.isNull() ? o.value(QLatin1String("ticketId")) : a;
    };
    // An id inside data wins over one at the top level. If it is present but unreadable, the
    // result is empty; the top level is consulted only when data has no id.
    if (reply.value(QLatin1String("data")).isObject()) {
        const QJsonValue v = pick(reply.value(QLatin1String("data")).toObject());
        if (!v.isUndefined() && !v.isNull()) return read(v);
    }
    return read(pick(reply));
}

// Chooses the user's message by searching the error text for known markers, as the transport error
// arrives here only as text. The order matters when several markers occur: timeout first, then
// certificate trouble, then the general socket failure, so the more specific advice wins.
QString uploadFailureMessage(const QString& errorText) {
    if (errorText.contains(QLatin1String("TimeoutException"))) {
        return AppLanguage::system().pick(QStringLiteral("请求超时，请稍后重试"),
                                          QStringLiteral("Request timed out. Please try again later"));
    }
    const QString lower = errorText.toLower();
    for (const char* needle :
         {"certificate_verify_failed", "unable to get local issuer", "handshakeexception", "ssl handshake"}) {
        if (lower.contains(QLatin1String(needle))) {
            return AppLanguage::system().pick(
                QStringLiteral("服务器证书验证失败，请更新系统时间或根证书"),
                QStringLiteral(
                    "Server certificate verification failed. Check system time and root certificates"));
        }
    }
    if (errorText.contains(QLatin1String("SocketException")))
        return AppLanguage::system().pick(QStringLiteral("提交失败，请稍后重试"),
                                          QStringLiteral("Submit failed. Please try again later"));
    return AppLanguage::system().pick(QStringLiteral("网络连接失败，请稍后重试"),
                                      QStringLiteral("Network connection failed. Please try again later"));
}

FeedbackService::FeedbackService(PreferenceStore& prefs, platform::SecretStore& secrets, Clock& clock)
    : diagnostics(
          [&clock] { return buildDiagnosticText(LogService::instance().snapshot(), clock.monotonicMs()); }),
      prefs_(prefs),
      secrets_(secrets),
      clock_(clock) {}

void FeedbackService::submitFeedback(const FeedbackRequest& request,
                                     std::function<void(FeedbackResult)> done) {
    // A sign-in value of nothing but whitespace counts as missing, and done is then called before
    // any request is made.
    const QString auth = SecureValues(prefs_, secrets_).readAuthData().value_or(QString()).trimmed();
    if (auth.isEmpty()) {
        console(QStringLiteral("[Feedback] no auth data, cannot submit"));
        done({false,
              AppLanguage::system().pick(QStringLiteral("未登录或登录已过期"),
                                         QStringLiteral("Session expired, please log in again")),
              std::nullopt,
              {},
              std::nullopt});
        return;
    }
    // An unset panel base may stay empty here, because normalizeApiBases drops empty entries.
    const QString saved = prefs_.getString(QStringLiteral("panel_base")).value_or(QString());
    RankOptions opts;
    // Skips the lock so that the order reflects what is reachable now; an answer from the lock
    // would leave the other bases unmeasured.
    opts.forceRefresh = true;
    ApiEndpointSet(prefs_, clock_)
        .fetchRankedApiBases(
            {saved}, QStringLiteral("panel"), opts,
            [this, request, auth, done = std::move(done)](const QList<ApiProbeResult>& ranked) mutable {
                QStringList bases;
                for (const auto& r : ranked)
                    bases << r.base;
                // Bases that failed their probe remain in the ranking and are still tried, so the
                // list is empty only when no usable base URL was given at all.
                if (bases.isEmpty()) {
                    console(QStringLiteral("[Feedback] no panel base resolved"));
                    done({false,
                          AppLanguage::system().pick(QStringLiteral("没有可用的面板 API"),
                                                     QStringLiteral("No available panel API")),
                          std::nullopt,
                          {},
                          std::nullopt});
                    return;
                }
                // Taken once: the same text serves every base.
                const QString logs = request.includeLogs && diagnostics ? diagnostics() : QString();
                const QByteArray body = ticketBody(request, logs);
                struct Walk {
                    QStringList bases;
                    std::optional<FeedbackResult> last;
                    std::function<void(qsizetype)> next;
                };
                auto walk = std::make_shared<Walk>();
                walk->bases = bases;
                // The walk holds itself weakly; the post in flight holds it strongly.
                walk->next = [this, weak = std::weak_ptr(walk), request, auth, logs, body,
                              done](qsizetype i) {
                    // Whoever calls next holds a strong reference, either the code that starts the
                    // walk or the callback of a post, so the lock succeeds.
                    auto walk = weak.lock();
                    if (i >= walk->bases.size()) {
                        // With every base used up, the user sees the failure of the last attempt;
                        // the general message stands in if none was recorded.
                        done(walk->last.value_or(
                            FeedbackResult{false,
                                           AppLanguage::system().pick(
                                               QStringLiteral("提交失败，请稍后重试"),
                                               QStringLiteral("Submit failed. Please try again later")),
                                           std::nullopt,
                                           {},
                                           std::nullopt}));
                        return;
                    }
                    const QString base = walk->bases[i];
                    postTicketCreate(base, auth, body, false, [=, this](FeedbackResult r) {
                        if (r.ok) {
                            done(r);
                            return;
                        }
                        walk->last = r;
                        // These two statuses can mean that the log is what the server objects to,
                        // so the same base is asked again with the compacted text. If that fails
                        // too, the walk moves on, and the next base gets the full body again.
                        // Without logs there is nothing to shorten and the step is skipped.
                        if (!logs.isEmpty() && r.statusCode &&
                            (*r.statusCode == 413 || *r.statusCode == 422)) {
                            const QByteArray compact = ticketBody(request, fallbackLogs(r, logs));
                            postTicketCreate(base, auth, compact, true, [=](FeedbackResult c) {
                                if (c.ok) {
                                    done(c);
                                    return;
                                }
                                walk->last = c;
                                walk->next(i + 1);
                            });
                            return;
                        }
                        walk->next(i + 1);
                    });
                };
                walk->next(0);
            });
}

void FeedbackService::postTicketCreate(const QString& base, const QString& auth, const QByteArray& body,
                                       bool compacted, std::function<void(FeedbackResult)> done) {
    HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    headers += commonRequestHeaders();
    headers.append({"Authorization", auth.toUtf8()});
    auto client = createApiHttpClient();
    PreferenceStore* prefs = &prefs_;
    Clock* clock = &clock_;
    client->post(
        joinApiPath(base, QStringLiteral("/api/v1/user/ticket/create")), headers, body, httpLimits().ticketMs,
        [base, compacted, prefs, clock, done = std::move(done)](HttpResult r) {
            if (!r) {
                console("[Feedback] submit error via " + base + ": " + r.error().text());
                // No reply means no status code, so submitFeedback goes straight to the next base
                // without a compacted try.
                done({false, uploadFailureMessage(r.error().text()), std::nullopt, base, std::nullopt});
                return;
            }
            // A body that is not a JSON object becomes an empty one, which has no status and so
            // counts as a failure even with HTTP 200.
            const QJsonObject reply = QJsonDocument::fromJson(r->body).object();
            const QString status = reply.value(QLatin1String("status")).toVariant().toString().toLower();
            // Both signs are needed: HTTP 200 with a status of "fail" is a failure and is reported
            // with the reply's own message.
            if (r->status == 200 && (status == QLatin1String("ok") || status == QLatin1String("success"))) {
                // Locks the base that took the ticket, so the next panel request that accepts a
                // lock starts with it.
                ApiEndpointSet(*prefs, *clock).rememberApiBase(base, QStringLiteral("panel"));
                if (compacted) console("[Feedback] submitted with compacted logs via " + base);
                done({true, {}, std::nullopt, base, readTicketId(reply)});
                return;
            }
            QString message;
            // The first non-blank text wins, with message ahead of error.
            for (const char* key : {"message", "error"}) {
                const QJsonValue v = reply.value(QLatin1String(key));
                if (v.isString() && !v.toString().trimmed().isEmpty()) {
                    message = v.toString().trimmed();
                    break;
                }
            }
            // Falls back to the status line, as in "HTTP 502 Bad Gateway"; trimming removes the
            // trailing space when the reason is empty.
            if (message.isEmpty())
                message =
                    QStringLiteral("HTTP %1 %2").arg(r->status).arg(QString::fromUtf8(r->reason)).trimmed();
            console(QStringLiteral("[Feedback] submit failed via %1: HTTP %2 %3")
                        .arg(base)
                        .arg(r->status)
                        .arg(message));
            done({false, message, r->status, base, std::nullopt});
        });
}

// Makes the log service's submitter send its report as a ticket. The submitter keeps references to
// all four arguments, so they must outlive it.
void installDiagnosticsUpload(LogService& log, PreferenceStore& prefs, platform::SecretStore& secrets,
                              Clock& clock) {
    LogService* service = &log;
    log.setDiagnosticsSubmitter([service, &prefs, &secrets, &clock](const QString& deviceText,
                                                                    const QString& message,
                                                                    std::function<void(TicketOutcome)> done) {
        // Shared ownership, because ranking and posting go on after the submitter returns; the
        // completion callback below holds the service until the outcome is known.
        auto feedback = std::make_shared<FeedbackService>(prefs, secrets, clock);
        // Reads the log this submitter was installed on instead of the process-wide instance the
        // constructor chose.
        feedback->diagnostics = [service, &clock] {
            return buildDiagnosticText(service->snapshot(), clock.monotonicMs());
        };
        // Read at submission, so the ticket names the node in use at that moment and not the one
        // at installation.
        const DiagnosticNode node = service->diagnosticNode();
        feedback->submitFeedback(
            {deviceText, message, node.host, node.hosts, node.tag, true},
            [feedback, done = std::move(done)](FeedbackResult r) {
                done(TicketOutcome{r.ok, r.statusCode,
                                   r.ok ? std::nullopt : std::optional<QString>(r.message)});
            });
    });
}

}  // namespace brenlow::account
