/*
 * Builds the senders that perform a request and runs the account calls over the panel bases.
 * postAccountJson wraps its body in a sender and passes it to accountRequest, which collects the
 * candidate bases, awaits their ranking and tries them in that order. Replies are decoded
 * leniently, so a body that is no JSON object ends in the same failure path as an object without a
 * success status. The sender is kept apart from the walk, which lets the same loop serve GET and
 * POST.
 */
#include "account/panel_request.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "account/api_bases.hpp"
#include "foundation/language.hpp"

namespace brenlow::account {

namespace json = boost::json;
using foundation::AppLanguage;
using foundation::Callback;
using foundation::HttpResult;
using foundation::Task;

namespace {

QString networkMessage() {
    return AppLanguage::system().pick(QStringLiteral("网络请求失败，请检查网络"),
                                      QStringLiteral("Request failed, please check your network"));
}

// Strings come out without their JSON quotes, null as empty text, and other types in serialized
// form, so the number 42 gives 42 and true gives true.
QString jsonText(const json::value& v) {
    if (v.is_string()) return QString::fromUtf8(v.get_string().data(), static_cast<qsizetype>(v.get_string().size()));
    if (v.is_null()) return {};
    return QString::fromStdString(json::serialize(v));
}

// Bridges the callback style of the HTTP client to co_await: `start` receives the resolver as its
// completion handler, and the task continues with the result once that handler is called.
Task<HttpResult> sendWith(std::function<void(foundation::HttpDone)> start) {
    Callback<HttpResult> call([start = std::move(start)](Callback<HttpResult>::Resolve resolve) { start(resolve); });
    co_return co_await call;
}

}  // namespace

// The URL and headers are captured by value, since the start function may not refer to the
// arguments of a sender call that has already returned.
Sender getSender() {
    return [](QUrl url, foundation::HttpHeaders headers) {
        return sendWith([url, headers](foundation::HttpDone done) { foundation::apiGet(url, headers, std::move(done)); });
    };
}

Sender guestGetSender() {
    return [](QUrl url, foundation::HttpHeaders headers) {
        return sendWith([url, headers](foundation::HttpDone done) {
            // A running request finishes on its own after its client is dropped.
            foundation::createApiHttpClient()->get(url, headers, 8000, std::move(done));
        });
    };
}

// Serializes once and captures the bytes, so each base tried gets the same body and `body` need
// not outlive this call.
Sender jsonPostSender(const json::object& body) {
    const QByteArray bytes = QByteArray::fromStdString(json::serialize(body));
    return [bytes](QUrl url, foundation::HttpHeaders headers) {
        return sendWith([url, headers, bytes](foundation::HttpDone done) {
            foundation::apiPost(url, headers, bytes, std::move(done));
        });
    };
}

// Empty text means "not a usable base", and panelBaseCandidates relies on that to skip it.
QString normalizePanelBase(const QString& text) {
    const QString s = normalizeBaseUrl(text);
    if (s.isEmpty()) return {};
    const QUrl url(s, QUrl::StrictMode);
    if (!url.isValid()) return {};
    const QString scheme = url.scheme().toLower();
    // The default applies when the text names no port, so such a base never equals 8443 and is
    // returned as normalized. An https base on port 8443 comes back as scheme and host alone.
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    if (port == 8443) return scheme + QStringLiteral("://") + url.host();
    return s;
}

// Never reports a parse failure: an empty body, an HTML page and a JSON array all give an empty
// object. Callers then find no status and treat the reply as failed.
json::object decodeJsonObject(const QByteArray& body) {
    boost::system::error_code ec;
    json::value v = json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), ec);
    if (ec || !v.is_object()) return {};
    return std::move(v.as_object());
}

// `message` wins over `error` and may have any JSON type, while `error` counts only as a string. A
// blank text is passed over, so a `message` of spaces with the `error` "Expired" gives "Expired".
std::optional<QString> extractServerError(const json::object& reply) {
    if (const auto* m = reply.if_contains("message")) {
        const QString text = jsonText(*m).trimmed();
        if (!text.isEmpty()) return text;
    }
    if (const auto* e = reply.if_contains("error"); e && e->is_string()) {
        const QString text = jsonText(*e).trimmed();
        if (!text.isEmpty()) return text;
    }
    return std::nullopt;
}

// The order is the build setting, the stored preference, then the default. Comparing after
// normalizing drops duplicates, so a preference equal to the default is listed once; the list is
// empty when none of the three is usable.
QStringList PanelService::panelBaseCandidates() const {
    QStringList out;
    for (const QString& raw : {buildPanelBase, prefs.getString(QStringLiteral("panel_base")).value_or(QString()),
                               defaultPanelBase}) {
        const QString base = normalizePanelBase(raw);
        if (!base.isEmpty() && !out.contains(base)) out << base;
    }
    return out;
}

// Uses this object across its awaits, so the PanelService and what it refers to must outlive the
// task. The returned error is that of the last base tried, not the first.
Task<PanelResult> PanelService::accountRequest(Sender sender, QString path, std::optional<QString> authorization) {
    const AppLanguage lang = AppLanguage::system();
    const QStringList candidates = panelBaseCandidates();
    if (candidates.isEmpty())
        co_return std::unexpected(AccountError{
            AccountError::Kind::request,
            lang.pick(QStringLiteral("服务器地址未配置，请联系客服"), QStringLiteral("Server not configured, please contact support"))});
    Callback<QList<ApiProbeResult>> rank([this, candidates](Callback<QList<ApiProbeResult>>::Resolve resolve) {
        endpoints.fetchRankedApiBases(candidates, QStringLiteral("panel"), RankOptions{}, std::move(resolve));
    });
    const QList<ApiProbeResult> ranked = co_await rank;
    if (ranked.isEmpty())
        co_return std::unexpected(AccountError{
            AccountError::Kind::request, lang.pick(QStringLiteral("服务器暂时不可用，请稍后重试"),
                                                   QStringLiteral("Server temporarily unavailable, please try later"))});
    std::optional<AccountError> last;
    for (const auto& entry : ranked) {
        foundation::HttpHeaders headers{{"Content-Type", "application/json"}};
        for (const auto& h : commonRequestHeaders()) headers.push_back(h);
        // A missing or blank value leaves the header out altogether, which lets calls without a
        // session use the same wrapper.
        if (authorization && !authorization->trimmed().isEmpty())
            headers.push_back({"Authorization", authorization->trimmed().toUtf8()});
        const QUrl url(entry.base + path);
        auto sending = sender(url, headers);
        const HttpResult reply = co_await sending;
        // No answer and a refusal share one branch: both are logged with the base and move on to
        // the next. `last` has to be set first, because the log line reads its message.
        if (!reply || reply->status == 401 || reply->status == 403) {
            if (!reply)
                last = AccountError{AccountError::Kind::request, reply.error().message};
            else
                last = AccountError{AccountError::Kind::sessionExpired,
                                    lang.pick(QStringLiteral("登录已过期，请重新登录"),
                                              QStringLiteral("Session expired, please log in again"))};
            log.logWarn(QStringLiteral("Account"),
                        QStringLiteral("API failed, trying next: ") + entry.base + QStringLiteral(" (") + last->message +
                            QStringLiteral(")"));
            continue;
        }
        const json::object body = decodeJsonObject(reply->text().toUtf8());
        const auto* st = body.if_contains("status");
        const QString status = st ? jsonText(*st).toLower() : QString();
        if (reply->status == 200 && status == QLatin1String("success")) {
            endpoints.rememberApiBase(entry.base, QStringLiteral("panel"), entry.latencyMs);
            const auto* data = body.if_contains("data");
            // PanelResult can hold only an object, so other data is mapped: true becomes an object
            // with `ok` set, and an array, a string, false or null becomes an empty object. The
            // call still counts as a success.
            if (data && data->is_object()) co_return data->as_object();
            if (data && data->is_bool() && data->get_bool()) co_return json::object{{"ok", true}};
            co_return json::object{};
        }
        last = AccountError{AccountError::Kind::request, extractServerError(body).value_or(networkMessage()) +
                                                             QStringLiteral(" (HTTP ") + QString::number(reply->status) +
                                                             QStringLiteral(")")};
    }
    // `ranked` is not empty here and each pass that does not return sets `last`, so the fallback
    // is only a guard.
    co_return std::unexpected(last.value_or(AccountError{AccountError::Kind::request, networkMessage()}));
}

Task<PanelResult> PanelService::postAccountJson(QString path, json::object body, std::optional<QString> authorization) {
    auto request = accountRequest(jsonPostSender(body), std::move(path), std::move(authorization));
    co_return co_await request;
}

}  // namespace brenlow::account
