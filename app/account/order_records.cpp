/*
 * Converts loosely typed JSON from the order service into fixed records and plain integers. Each
 * reader takes a pointer that may be null, which lets the record builders pass member lookups
 * straight in without testing them. Number handling rests on a few range-checked helpers, with
 * amounts rounded and times and status codes truncated. The reply shapers run a step earlier and
 * bring differing forms of the same answer into the one form that the purchase flow reads.
 */
#include "account/order_records.hpp"

#include <QDateTime>
#include <QRegularExpression>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

namespace brenlow::account {

namespace json = boost::json;

namespace {

// Slightly below the qint64 maximum of about 9.223e18, so a double that passes the check can be
// cast without overflow.
constexpr double kInt64Limit = 9.2e18;

// 2.5 gives 3 and -2.5 gives -3; infinities, NaN and values beyond the limit give none.
std::optional<qint64> roundedHalfAway(double d) {
    if (!std::isfinite(d) || std::fabs(d) >= kInt64Limit) return std::nullopt;
    return static_cast<qint64>(std::round(d));  // std::round rounds halves away from zero
}

// Drops the fraction: 1.9 gives 1 and -1.9 gives -1.
std::optional<qint64> truncated(double d) {
    if (!std::isfinite(d) || std::fabs(d) >= kInt64Limit) return std::nullopt;
    return static_cast<qint64>(std::trunc(d));
}

QString orderText(const json::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A number text: an integer first, else a decimal; none for anything else or a non-finite value.
std::optional<double> numberInText(const QString& text, bool* integral, qint64* integer) {
    bool ok = false;
    // The integer reading comes first because a double cannot hold every 64-bit integer:
    // 9007199254740993 would lose its last digit.
    const qint64 i = text.toLongLong(&ok);
    if (ok) {
        *integral = true;
        *integer = i;
        // Here the double only signals success; callers take the exact value from integer.
        return static_cast<double>(i);
    }
    const double d = text.toDouble(&ok);
    // Digits too long for qint64 arrive here as a double and are later refused by the range check.
    if (!ok || !std::isfinite(d)) return std::nullopt;
    *integral = false;
    return d;
}

// Above 1e12 the number is already milliseconds. Below, it is seconds: 1714557600 becomes
// 1714557600000.
qint64 millisFromNumber(qint64 n) {
    if (n > 1'000'000'000'000LL) return n;
    // Keeps the multiplication below from overflowing, which matters for very large negative
    // numbers.
    if (n > std::numeric_limits<qint64>::max() / 1000 || n < std::numeric_limits<qint64>::min() / 1000)
        return 0;
    return n * 1000;
}

}  // namespace

// Built once and shared. readPlanRecord walks this list, so its order decides the order of each
// plan's prices.
const QStringList& planPriceKeys() {
    static const QStringList keys{QStringLiteral("month_price"),     QStringLiteral("quarter_price"),
                                  QStringLiteral("half_year_price"), QStringLiteral("year_price"),
                                  QStringLiteral("two_year_price"),  QStringLiteral("three_year_price"),
                                  QStringLiteral("onetime_price")};
    return keys;
}

qint64 readLenientInt(const json::value* value) {
    if (!value) return 0;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64()) {
        const auto u = value->get_uint64();
        // An unsigned value that does not fit gives 0 instead of wrapping to a negative number.
        return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? 0
                                                                                  : static_cast<qint64>(u);
    }
    if (value->is_double()) return roundedHalfAway(value->get_double()).value_or(0);
    if (value->is_string()) {
        bool integral = false;
        qint64 integer = 0;
        // "1990" takes the exact integer path, "19.5" is rounded to 20, and "abc" gives 0.
        const auto n = numberInText(orderText(value->get_string()).trimmed(), &integral, &integer);
        if (!n) return 0;
        return integral ? integer : roundedHalfAway(*n).value_or(0);
    }
    return 0;
}

// Numbers and number texts go through the same seconds-or-milliseconds rule; only a text that is
// no number is tried as a date.
qint64 readTimeMillis(const json::value* value) {
    if (!value) return 0;
    if (value->is_int64()) return millisFromNumber(value->get_int64());
    if (value->is_uint64()) return 0;  // beyond any time the service sends
    if (value->is_double()) {
        const auto t = truncated(value->get_double());
        return t ? millisFromNumber(*t) : 0;
    }
    if (!value->is_string()) return 0;
    QString text = orderText(value->get_string()).trimmed();
    bool integral = false;
    qint64 integer = 0;
    if (const auto n = numberInText(text, &integral, &integer)) {
        if (integral) return millisFromNumber(integer);
        // "1714557600.9" loses its fraction before scaling, so it equals "1714557600".
        const auto t = truncated(*n);
        return t ? millisFromNumber(*t) : 0;
    }
    // "2024-05-01 10:00:00" is read like "2024-05-01T10:00:00".
    if (text.size() > 10 && text.at(10) == QLatin1Char(' ')) text[10] = QLatin1Char('T');
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    // When the date-time reading fails, a text readable as a date counts from the start of that
    // local day.
    if (!at.isValid()) {
        const QDate day = QDate::fromString(text, Qt::ISODate);
        if (day.isValid()) at = day.startOfDay();
    }
    return at.isValid() ? at.toMSecsSinceEpoch() : 0;
}

QString stripHtml(const QString& html) {
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString s = html;
    // A tag becomes a blank rather than nothing, so "one<br>two" keeps its words apart.
    s.replace(tag, QStringLiteral(" "));
    s.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    // Decoded after &nbsp;, so "&amp;nbsp;" ends as the literal text "&nbsp;" and is not decoded
    // twice.
    s.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    // Runs last, since the steps above add blanks of their own.
    s.replace(spaces, QStringLiteral(" "));
    return s.trimmed();
}

QString lenientText(const json::value* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return orderText(value->get_string()).trimmed();
    if (value->is_bool()) return value->get_bool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value->is_int64()) return QString::number(value->get_int64());
    if (value->is_uint64()) return QString::number(value->get_uint64());
    if (value->is_double()) {
        const double d = value->get_double();
        // Whole values below 1e15 print as integers, so 5.0 gives "5". The bound also keeps the
        // cast in range.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return QString::number(qint64(d));
        return QString::number(d, 'g', 15);
    }
    // Arrays and objects come out as their JSON text.
    return QString::fromStdString(json::serialize(*value)).trimmed();
}

PlanRecord readPlanRecord(const json::object& o) {
    PlanRecord p;
    p.id = readLenientInt(o.if_contains("id"));
    p.name = lenientText(o.if_contains("name"));
    const auto* content = o.if_contains("content");
    p.content =
        stripHtml(content && content->is_string() ? orderText(content->get_string()) : lenientText(content));
    p.speed_limit = readLenientInt(o.if_contains("speed_limit"));
    p.device_limit = readLenientInt(o.if_contains("device_limit"));
    const auto* sell = o.if_contains("sell");
    // Only an explicit false takes a plan off sale; a missing member leaves it on.
    p.sell = !(sell && sell->is_bool() && !sell->get_bool());
    p.sort = readLenientInt(o.if_contains("sort"));
    for (const QString& key : planPriceKeys()) {
        const qint64 amount = readLenientInt(o.if_contains(key.toStdString()));
        // A missing, unreadable or zero price means that the period is not offered. A month_price
        // of 1990 is kept as is.
        if (amount > 0) p.prices.append(PlanPrice{key, amount});
    }
    return p;
}

PaymentMethodRecord readPaymentMethodRecord(const json::object& o) {
    PaymentMethodRecord m;
    m.id = readLenientInt(o.if_contains("id"));
    const auto* name = o.if_contains("name");
    // The payment member is used only when name is missing or null; an empty name stays empty.
    m.name = lenientText(name && !name->is_null() ? name : o.if_contains("payment"));
    return m;
}

OrderRecord readOrderRecord(const json::object& o) {
    OrderRecord r;
    r.trade_no = lenientText(o.if_contains("trade_no"));
    r.period = lenientText(o.if_contains("period"));
    // The plan must be an object before its name is looked up; as_object would throw on another
    // type.
    if (const auto* plan = o.if_contains("plan"); plan && plan->is_object())
        r.planName = lenientText(plan->as_object().if_contains("name"));
    r.total_amount = readLenientInt(o.if_contains("total_amount"));
    r.status = readLenientInt(o.if_contains("status"));
    r.createdAtMs = readTimeMillis(o.if_contains("created_at"));
    return r;
}

// Anything but a list counts as an empty one, so callers can loop without a check.
json::array plainListReply(const json::value& data) {
    return data.is_array() ? data.get_array() : json::array{};
}

// Looks one level deep: a list is taken as it is, an object only through its own data list.
json::array ordersListReply(const json::value& data) {
    if (data.is_array()) return data.get_array();
    if (data.is_object()) {
        if (const auto* inner = data.get_object().if_contains("data"); inner && inner->is_array())
            return inner->get_array();
    }
    return {};
}

// A bare order number is wrapped so that buyNow can always look up trade_no. Null becomes an empty
// text, which buyNow reports as a failed creation.
json::object createOrderReply(const json::value& data) {
    if (data.is_object()) return data.get_object();
    if (data.is_string()) return json::object{{"trade_no", data.get_string()}};
    return json::object{{"trade_no", lenientText(&data).toStdString()}};
}

json::object checkoutReply(const json::value& data) {
    if (data.is_object()) return data.get_object();
    // A bare true means no payment is needed and gets type -1, the mark that handleCheckoutReply
    // tests for.
    if (data.is_bool() && data.get_bool()) return json::object{{"type", -1}, {"data", true}};
    // Other bare values, such as a payment address, are kept under data with type 0.
    return json::object{{"type", 0}, {"data", data}};
}

// No value means that the status could not be read, which differs from 0, a pending order.
std::optional<qint64> checkStatusReply(const json::value& data) {
    const auto scalar = [](const json::value& v) -> std::optional<qint64> {
        if (v.is_int64()) return v.get_int64();
        if (v.is_uint64()) return readLenientInt(&v);
        if (v.is_double()) return truncated(v.get_double());
        if (v.is_string()) {
            static const QRegularExpression integer(QStringLiteral("^[+-]?\\d+$"));
            const QString text = orderText(v.get_string()).trimmed();
            // Only whole-number texts count: "3" gives 3, while "3.0" and an empty text give none.
            if (!integer.match(text).hasMatch()) return std::nullopt;
            bool ok = false;
            const qint64 n = text.toLongLong(&ok);
            return ok ? std::optional<qint64>(n) : std::nullopt;
        }
        return std::nullopt;
    };
    if (data.is_object()) {
        const auto& o = data.get_object();
        const auto* status = o.if_contains("status");
        // A non-null status decides alone, even when it is unreadable; data is not tried after it.
        if (status && !status->is_null()) return scalar(*status);
        // A null status with data 3 gives 3. An object inside data gives none, as the search goes
        // no deeper.
        if (const auto* inner = o.if_contains("data")) return scalar(*inner);
        return std::nullopt;
    }
    return scalar(data);
}

}  // namespace brenlow::account
