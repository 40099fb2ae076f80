/*
 * Maps each plan or order action to one panel path and shapes the reply for the caller. The calls
 * share one pattern: take the stored Authorization value, send the request, pass an error on
 * unchanged, and give a successful value to a reader that turns it into the promised type. Reads
 * go through get, while the calls that change something build a JSON body and post it.
 */
#include "account/order_service.hpp"

#include <QUrl>

#include "account/order_request.hpp"

namespace brenlow::account {

namespace json = boost::json;
using foundation::Task;

// Without a stored Authorization value this returns the session store's error before any base is
// ranked or contacted.
Task<OrderResult<json::value>> OrderService::get(QString path) {
    auto auth = sessions_.requireAuthData();
    if (!auth) co_return std::unexpected(auth.error());
    auto request = orderRequest(panel_, std::move(path), *auth);
    co_return co_await request;
}

Task<OrderResult<json::array>> OrderService::fetchPlans() {
    auto request = get(QStringLiteral("/api/v1/user/plan/fetch"));
    const auto data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    co_return plainListReply(*data);
}

Task<OrderResult<json::array>> OrderService::fetchPaymentMethods() {
    auto request = get(QStringLiteral("/api/v1/user/order/getPaymentMethod"));
    const auto data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    co_return plainListReply(*data);
}

Task<OrderResult<json::array>> OrderService::fetchOrders() {
    auto request = get(QStringLiteral("/api/v1/user/order/fetch"));
    const auto data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    co_return ordersListReply(*data);
}

// Bare replies are off here, so a 200 reply without the success status is an error even if it
// carries `type` and `data`.
Task<OrderResult<json::object>> OrderService::createOrder(QString period, qint64 planId) {
    auto auth = sessions_.requireAuthData();
    if (!auth) co_return std::unexpected(auth.error());
    json::object body;
    body["plan_id"] = planId;
    body["period"] = period.toStdString();
    auto request = orderPostRequest(panel_, QStringLiteral("/api/v1/user/order/save"), body, *auth, false);
    const auto data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    co_return createOrderReply(*data);
}

// Bare replies are on, so checkoutReply may receive either the unwrapped `data` or a whole body
// with `type` and `data`.
Task<OrderResult<json::object>> OrderService::checkoutOrder(qint64 methodId, QString tradeNo) {
    auto auth = sessions_.requireAuthData();
    if (!auth) co_return std::unexpected(auth.error());
    json::object body;
    body["trade_no"] = tradeNo.toStdString();
    body["method"] = methodId;
    auto request = orderPostRequest(panel_, QStringLiteral("/api/v1/user/order/checkout"), body, *auth, true);
    const auto data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    co_return checkoutReply(*data);
}

// The trade number is percent-encoded because it becomes part of the query: "A&B" is sent as
// "A%26B" and cannot start a second parameter.
Task<OrderResult<std::optional<qint64>>> OrderService::checkOrder(QString tradeNo) {
    const QString query = QString::fromLatin1(QUrl::toPercentEncoding(tradeNo));
    auto request = get(QStringLiteral("/api/v1/user/order/check?trade_no=") + query);
    const auto data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    co_return checkStatusReply(*data);
}

// Goes through the panel's own wrapper instead of orderPostRequest. The object it returns is
// dropped, since success alone is the result; a failed base is therefore also logged on the way.
Task<OrderResult<void>> OrderService::cancelOrder(QString tradeNo) {
    auto auth = sessions_.requireAuthData();
    if (!auth) co_return std::unexpected(auth.error());
    json::object body;
    body["trade_no"] = tradeNo.toStdString();
    auto request = panel_.postAccountJson(QStringLiteral("/api/v1/user/order/cancel"), body, *auth);
    const auto reply = co_await request;
    if (!reply) co_return std::unexpected(reply.error());
    co_return OrderResult<void>{};
}

}  // namespace brenlow::account
