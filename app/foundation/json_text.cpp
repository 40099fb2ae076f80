/*
 * Turns loosely typed JSON values into text and reads integers back out of that text. integerOf
 * takes an int64 directly and sends other kinds through textOf and parseInteger, so the exact form
 * textOf gives a number decides whether it counts as an integer.
 */
#include "foundation/json_text.hpp"

#include <QLocale>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cmath>

namespace brenlow::foundation::jsontext {

QString textOf(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::string:
            return qstr(v.as_string());
        case boost::json::kind::int64:
            return QString::number(v.as_int64());
        case boost::json::kind::uint64:
            return QString::number(v.as_uint64());
        case boost::json::kind::double_: {
            const double d = v.as_double();
            // Answered first, since the ".0" rule below would also add its suffix to "nan" or
            // "inf".
            if (std::isnan(d)) return QStringLiteral("NaN");
            if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
            QString s = QString::number(d, 'g', QLocale::FloatingPointShortest);
            // The double 8443.0 prints as "8443" and becomes "8443.0", which parseInteger then
            // refuses; 1e+30 keeps its exponent form.
            if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e'))) s += QStringLiteral(".0");
            return s;
        }
        case boost::json::kind::bool_:
            return v.as_bool() ? QStringLiteral("true") : QStringLiteral("false");
        case boost::json::kind::null:
            return QStringLiteral("null");
        default:
            return QString::fromStdString(boost::json::serialize(v));
    }
}

std::optional<qint64> parseInteger(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    qsizetype i = (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    // Only ASCII digits pass here, which leaves toLongLong to decide the range:
    // 9223372036854775808 gives nothing.
    for (qsizetype j = i; j < t.size(); ++j)
        if (t[j] < QLatin1Char('0') || t[j] > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

std::optional<qint64> integerOf(const boost::json::value& v) {
    if (v.is_int64()) return v.as_int64();
    return parseInteger(textOf(v));
}

const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
}

}  // namespace brenlow::foundation::jsontext
