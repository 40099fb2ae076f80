/*
 * Turns loosely typed JSON members into plain numbers, flags and text without ever reporting an
 * error. The *Member functions look a key up with find and pass the pointer to the matching
 * reader, which tests the stored kind and falls back to 0, false or empty text. A caller therefore
 * cannot tell a missing member from an unreadable one.
 */
#include "connection/tessel/json_members.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "foundation/json_text.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using foundation::jsontext::qstr;

namespace {

const json::value* find(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

// Drops the fraction toward zero, so -2.7 gives -2. Casting a value outside the qint64 range is
// undefined, hence the clamps. The largest qint64 rounds up to 2^63 as a double, which no longer
// fits, so the comparison must include equality.
qint64 truncated(double d) {
    if (!std::isfinite(d)) return 0;
    if (d >= static_cast<double>(std::numeric_limits<qint64>::max())) return std::numeric_limits<qint64>::max();
    if (d <= static_cast<double>(std::numeric_limits<qint64>::min())) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

}  // namespace

qint64 toIntValue(const json::value* v) {
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) {
        const auto u = v->get_uint64();
        return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                  : static_cast<qint64>(u);
    }
    if (v->is_double()) return truncated(v->get_double());
    // Text must be a whole integer: " 42 " gives 42, but "3.5" gives 0, although the number 3.5
    // gives 3. Text beyond the range also gives 0 instead of being clamped.
    if (v->is_string()) {
        bool ok = false;
        const qint64 n = qstr(v->get_string()).trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

double toRealValue(const json::value* v) {
    if (!v) return 0;
    if (v->is_number()) return v->to_number<double>();
    if (v->is_string()) {
        bool ok = false;
        const double d = qstr(v->get_string()).trimmed().toDouble(&ok);
        return ok && std::isfinite(d) ? d : 0;
    }
    return 0;
}

bool parseFlag(const json::value* v) {
    if (!v) return false;
    if (v->is_bool()) return v->get_bool();
    if (v->is_number()) return v->to_number<double>() != 0;
    // Text is not trimmed here, and only "1" or "true" in any case counts: "2" is false while the
    // number 2 is true.
    if (v->is_string()) {
        const QString s = qstr(v->get_string());
        return s == QLatin1String("1") || s.toLower() == QLatin1String("true");
    }
    return false;
}

QString trimmedText(const json::value* v) {
    if (!v || v->is_null()) return {};
    return foundation::jsontext::textOf(*v).trimmed();
}

qint64 intMember(const json::object& o, std::string_view key) { return toIntValue(find(o, key)); }
double realMember(const json::object& o, std::string_view key) { return toRealValue(find(o, key)); }
bool flagMember(const json::object& o, std::string_view key) { return parseFlag(find(o, key)); }
QString textMember(const json::object& o, std::string_view key) { return trimmedText(find(o, key)); }

}  // namespace brenlow::connection
