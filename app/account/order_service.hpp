#pragma once
// The app's access to the plan and order side of the backend: the plans on sale, the payment
// methods and the user's orders, creating an order for a plan and period, checking it out with a
// payment method, asking for its status and cancelling it. Every call first takes the stored
// Authorization value ("Please log in first" without one). Holds no state between calls.
#include <QString>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <optional>

#include "account/order_records.hpp"
#include "account/panel_request.hpp"
#include "account/session_store.hpp"
#include "foundation/task.hpp"

namespace brenlow::account {

template <class T>
using OrderResult = std::expected<T, AccountError>;

class OrderService {
  public:
    // `panel` carries an endpoint set of this service's own.
    OrderService(PanelService& panel, SessionStore& sessions) : panel_(panel), sessions_(sessions) {}

    foundation::Task<OrderResult<boost::json::array>> fetchPlans();
    foundation::Task<OrderResult<boost::json::array>> fetchPaymentMethods();
    foundation::Task<OrderResult<boost::json::array>> fetchOrders();
    // An object holding `trade_no`.
    foundation::Task<OrderResult<boost::json::object>> createOrder(QString period, qint64 planId);
    // An object with `type` and `data`.
    foundation::Task<OrderResult<boost::json::object>> checkoutOrder(qint64 methodId, QString tradeNo);
    // The order's status code, or none when the reply holds none.
    foundation::Task<OrderResult<std::optional<qint64>>> checkOrder(QString tradeNo);
    foundation::Task<OrderResult<void>> cancelOrder(QString tradeNo);

    // The stored Authorization value, empty when none (the web checkout page takes it).
    QString storedAuthData() { return sessions_.requireAuthData().value_or(QString()); }

  private:
    foundation::Task<OrderResult<boost::json::value>> get(QString path);
    PanelService& panel_;
    SessionStore& sessions_;
};

}  // namespace brenlow::account
