/*
 * Turns one plan or order call into a series of HTTP attempts and reduces them to a JSON value or
 * a single AccountError. The two public wrappers choose the sender and say whether a bare reply
 * counts; both hand over to sendOrderRequest, which has the panel bases ranked and walks the
 * ranking until a reply counts as success. The base that answered is reported to the endpoint set
 * with its latency, while a failed attempt leaves its error behind for the end of the walk.
 */
#include "account/order_request.hpp"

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

QString orderNetworkMessage(const AppLanguage& lang) {
    return lang.pick(QStringLiteral("网络请求失败，请检查网络"),
                     QStringLiteral("Request failed, please check your network"));
}

// Gives the status in lower case whatever its JSON type: "Success" becomes success, the number 1
// becomes 1, and a missing or null status becomes an empty string, which fails the success test.
QString orderStatusText(const json::object& reply) {
    const auto* st = reply.if_contains("status");
    if (!st || st->is_null()) return {};
    if (st->is_string())
        return QString::fromUtf8(st->get_string().data(), qsizetype(st->get_string().size())).toLower();
    return QString::fromStdString(json::serialize(*st)).toLower();
}

// `panel` is a pointer used across the awaits, so the PanelService must outlive the task; the
// other arguments live by value in the coroutine.
Task<OrderReply> sendOrderRequest(PanelService* panel, Sender sender, QString path, QString authorization,
                                  bool bareReply) {
    const AppLanguage lang = AppLanguage::system();
    const QStringList candidates = panel->panelBaseCandidates();
    if (candidates.isEmpty())
        co_return std::unexpected(
            AccountError{AccountError::Kind::request,
                         lang.pick(QStringLiteral("服务器地址未配置，请联系客服"),
                                   QStringLiteral("Server not configured, please contact support"))});
    ApiEndpointSet& endpoints = panel->endpoints;
    Callback<QList<ApiProbeResult>> rank([&endpoints,
                                          candidates](Callback<QList<ApiProbeResult>>::Resolve resolve) {
        endpoints.fetchRankedApiBases(candidates, QStringLiteral("panel"), RankOptions{}, std::move(resolve));
    });
    const QList<ApiProbeResult> ranked = co_await rank;
    if (ranked.isEmpty())
        co_return std::unexpected(
            AccountError{AccountError::Kind::request,
                         lang.pick(QStringLiteral("服务器暂时不可用，请稍后重试"),
                                   QStringLiteral("Server temporarily unavailable, please try later"))});
    const QByteArray auth = authorization.trimmed().toUtf8();
    std::optional<AccountError> last;
    for (const auto& entry : ranked) {
        foundation::HttpHeaders headers{{"Content-Type", "application/json"}};
        for (const auto& h : commonRequestHeaders())
            headers.push_back(h);
        headers.push_back({"Authorization", auth});
        const QUrl url(entry.base + path);
        auto sending = sender(url, headers);
        const HttpResult reply = co_await sending;
        if (!reply) {
            last = AccountError{AccountError::Kind::request, reply.error().message};
            continue;
        }
        // A refusal does not end the walk. Each failure overwrites `last`, so a 401 from the first
        // base followed by a 500 from the second ends with the kind request, not sessionExpired.
        if (reply->status == 401 || reply->status == 403) {
            last = AccountError{AccountError::Kind::sessionExpired,
                                lang.pick(QStringLiteral("登录已过期，请重新登录"),
                                          QStringLiteral("Session expired, please log in again"))};
            continue;
        }
        const json::object body = decodeJsonObject(reply->text().toUtf8());
        if (reply->status == 200 && orderStatusText(body) == QLatin1String("success")) {
            endpoints.rememberApiBase(entry.base, QStringLiteral("panel"), entry.latencyMs);
            const auto* data = body.if_contains("data");
            // A success without `data` becomes JSON null, so the caller still gets a value and not
            // an error.
            co_return data ? *data : json::value(nullptr);
        }
        // Tested after the success case, so a reply with the success status still has its `data`
        // unwrapped. Here the body stays whole, because the caller needs `type` beside `data`.
        if (bareReply && reply->status == 200 && body.contains("type") && body.contains("data")) {
            endpoints.rememberApiBase(entry.base, QStringLiteral("panel"), entry.latencyMs);
            co_return json::value(body);
        }
        // With status 400 and the message "Sold out" this reads "Sold out (HTTP 400)"; without a
        // server text the network message takes its place.
        last = AccountError{AccountError::Kind::request,
                            extractServerError(body).value_or(orderNetworkMessage(lang)) +
                                QStringLiteral(" (HTTP ") + QString::number(reply->status) +
                                QStringLiteral(")")};
    }
    co_return std::unexpected(
        last.value_or(AccountError{AccountError::Kind::request, orderNetworkMessage(lang)}));
}

}  // namespace

Task<OrderReply> orderRequest(PanelService& panel, QString path, QString authorization) {
    auto sending = sendOrderRequest(&panel, getSender(), std::move(path), std::move(authorization), false);
    co_return co_await sending;
}

Task<OrderReply> orderPostRequest(PanelService& panel, QString path, json::object body, QString authorization,
                                  bool bareReply) {
    // The body is serialized here, once, before the first base is tried.
    auto sending =
        sendOrderRequest(&panel, jsonPostSender(body), std::move(path), std::move(authorization), bareReply);
    co_return co_await sending;
}

}  // namespace brenlow::account
