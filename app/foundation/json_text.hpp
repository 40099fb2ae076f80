#pragma once
// Reading loose JSON members the way the subscription and tessel write them: a value's text form
// (texts as they are, numbers in decimal, reals always with a fraction or exponent) and integers
// taken from that text form, so "8443" and 8443 read alike while 8443.5 or "x" do not parse.

#include <QString>

#include <boost/json/fwd.hpp>

#include <optional>
#include <string_view>

namespace brenlow::foundation::jsontext {

QString textOf(const boost::json::value& v);
// Decimal digits with an optional sign, blanks around allowed; nothing when it does not fit.
std::optional<qint64> parseInteger(const QString& text);
std::optional<qint64> integerOf(const boost::json::value& v);

// The member `key` of `obj` when present and not null.
const boost::json::value* member(const boost::json::object& obj, std::string_view key);

inline QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace brenlow::foundation::jsontext
