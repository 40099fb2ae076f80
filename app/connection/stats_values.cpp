/*
 * Turns loosely typed JSON members into integers, reals, flags and texts, and formats figures for
 * display. The member readers look a name up once and pass the resulting pointer to the matching
 * value reader, where null stands for a missing member and yields the neutral result. Nothing here
 * reports an error: unusable input becomes 0, false or empty text, so a caller cannot tell it from
 * a real zero.
 */
#include "connection/stats_values.hpp"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <limits>

#include "foundation/json_text.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using foundation::jsontext::qstr;

namespace {

// The pointer refers into the object, so it is valid only while the object lives unchanged.
const json::value* find(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

qint64 truncated(double d) {
    if (!std::isfinite(d)) return 0;
    // The largest qint64 rounds up to 2^63 as a double, so the test must be >= : casting 2^63
    // itself would be undefined. Thus 1e30 gives the maximum.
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
    if (v->is_string()) {
        bool ok = false;
        // The whole text must be an integer, so the text "2.9" gives 0 while the number 2.9 gives
        // 2.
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
        // Qt also parses texts such as "inf" and "nan", which the finite check turns into 0.
        return ok && std::isfinite(d) ? d : 0;
    }
    return 0;
}

bool parseFlag(const json::value* v) {
    if (!v) return false;
    if (v->is_bool()) return v->get_bool();
    if (v->is_number()) return v->to_number<double>() != 0;
    if (v->is_string()) {
        const QString s = qstr(v->get_string());
        // The text is compared untrimmed, and other numeric texts do not count: "42" is false
        // although the number 42 is true.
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

QString formatBytes(qint64 bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stopping at index 4 keeps units[unit] inside the table, so larger values just grow in TB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatMbps(double mbps) { return QString::number(mbps, 'f', mbps >= 100 ? 0 : 1); }

bool isDefaultRouteLine(const QString& text) {
    // The multiline option lets ^ match at each line start, so a route is found below a heading.
    // The final \s+ rejects a longer token such as 0.0.0.0.1.
    static const QRegularExpression re(QStringLiteral("^\\s*0\\.0\\.0\\.0\\s+0\\.0\\.0\\.0\\s+"),
                                       QRegularExpression::MultilineOption);
    return re.match(text).hasMatch();
}

int countNonEmptyLines(const QString& text) {
    int n = 0;
    // Trimming also removes a carriage return, so blank lines ending in CRLF are not counted.
    for (const auto& line : text.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) ++n;
    return n;
}

// Works on a copy and leaves the input alone. Each node with a matching name is changed, and an
// unknown tag returns an equal list.
std::vector<foundation::ServerNode> markNodeTimedOut(const std::vector<foundation::ServerNode>& nodes,
                                                     const QString& tag) {
    std::vector<foundation::ServerNode> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes)
        out.push_back(n.name == tag ? foundation::withLatency(n, foundation::NodeStatus::timeout, -1) : n);
    return out;
}

}  // namespace brenlow::connection
