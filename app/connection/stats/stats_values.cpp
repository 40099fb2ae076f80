/*
 * Pure helpers that turn figures into display text, test command output line by line and derive a
 * changed node list without altering the one given.
 */
#include "connection/stats/stats_values.hpp"

#include <QRegularExpression>
#include <QStringList>


namespace brenlow::connection {

QString formatBytes(qint64 bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1536 is divided once and shows as "1.50 KB"; the bound on unit keeps the index inside the
    // table, so larger values stay in TB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatMbps(double mbps) { return QString::number(mbps, 'f', mbps >= 100 ? 0 : 1); }

bool isDefaultRouteLine(const QString& text) {
    // The multiline option lets ^ match at each line start, so the route may stand anywhere in the
    // output.
    static const QRegularExpression re(QStringLiteral("^\\s*0\\.0\\.0\\.0\\s+0\\.0\\.0\\.0\\s+"),
                                       QRegularExpression::MultilineOption);
    return re.match(text).hasMatch();
}

int countNonEmptyLines(const QString& text) {
    int n = 0;
    for (const auto& line : text.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) ++n;
    return n;
}

// Nodes sharing the name are all marked; an unknown tag yields an equal list.
std::vector<foundation::ServerNode> markNodeTimedOut(const std::vector<foundation::ServerNode>& nodes,
                                                     const QString& tag) {
    std::vector<foundation::ServerNode> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes)
        out.push_back(n.name == tag ? foundation::withLatency(n, foundation::NodeStatus::timeout, -1) : n);
    return out;
}

}  // namespace brenlow::connection
