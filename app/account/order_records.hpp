#pragma once
// The plan and order side of the backend as the app reads it: plans on sale with their periods,
// payment methods and orders, each read leniently from one JSON object (a missing or mistyped
// member gives 0, false or an empty text, never a failure), and the shaping of each reply's
// `data`. Amounts are integers in fen: 1990 is 19.90 yuan.
#include <QList>
#include <QString>
#include <QStringList>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>

namespace brenlow::account {

// The price keys in their fixed order, which is also the order of a plan's prices.
const QStringList& planPriceKeys();

struct PlanPrice {
    QString period;  // the price key the amount came from
    qint64 amount = 0;
    bool operator==(const PlanPrice&) const = default;
};

struct PlanRecord {
    qint64 id = 0;
    QString name;
    QString content;  // HTML removed
    qint64 speed_limit = 0;
    qint64 device_limit = 0;
    bool sell = true;
    qint64 sort = 0;
    QList<PlanPrice> prices;  // only amounts above 0
    bool operator==(const PlanRecord&) const = default;
};

struct PaymentMethodRecord {
    qint64 id = 0;  // sent as `method` at checkout
    QString name;
    bool operator==(const PaymentMethodRecord&) const = default;
};

// Order status codes as the service sends them.
namespace order_status {
inline constexpr qint64 pending = 0;
inline constexpr qint64 processing = 1;
inline constexpr qint64 cancelled = 2;
inline constexpr qint64 completed = 3;
inline constexpr qint64 offset = 4;
}  // namespace order_status

struct OrderRecord {
    QString trade_no;
    QString planName;  // empty when the order carries no plan object
    QString period;
    qint64 total_amount = 0;
    qint64 status = 0;
    qint64 createdAtMs = 0;  // 0 when the reply gave no usable time

    // Can still be paid or cancelled.
    bool isPending() const { return status == order_status::pending && !trade_no.isEmpty(); }
    bool operator==(const OrderRecord&) const = default;
};

// Paid as far as the payment check is concerned: being activated or completed.
inline bool isPaidStatus(qint64 status) {
    return status == order_status::processing || status == order_status::completed;
}

// An integer as it is; another number rounded half away from zero; a number text likewise;
// anything else (and a value without a finite number) 0.
qint64 readLenientInt(const boost::json::value* value);
// Milliseconds since the epoch from seconds (up to 1e12), milliseconds, their texts, or an ISO
// 8601 date or date-time text (a blank for the "T"; without a zone, local time); else 0.
qint64 readTimeMillis(const boost::json::value* value);
// Tags to blanks, the two entities the service uses decoded, white space collapsed.
QString stripHtml(const QString& html);
// The value's text form, trimmed: empty for null or missing, numbers and flags as written.
QString lenientText(const boost::json::value* value);

PlanRecord readPlanRecord(const boost::json::object& o);
PaymentMethodRecord readPaymentMethodRecord(const boost::json::object& o);
OrderRecord readOrderRecord(const boost::json::object& o);

// Reply shaping of the `data` each request returns.
boost::json::array plainListReply(const boost::json::value& data);   // plans, payment methods
boost::json::array ordersListReply(const boost::json::value& data);  // a list, or one nested in `data`
boost::json::object createOrderReply(const boost::json::value& data);
boost::json::object checkoutReply(const boost::json::value& data);
std::optional<qint64> checkStatusReply(const boost::json::value& data);

}  // namespace brenlow::account
