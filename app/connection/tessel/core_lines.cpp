/*
 * Turns text from tessel and from the system's DNS query into values, with no state kept between
 * calls. Output lines become either an API base or a CoreLine with its level and its fatal and
 * error marks, and the DNS text becomes a server list.
 */
#include "connection/tessel/core_lines.hpp"

#include <QRegularExpression>

namespace brenlow::connection {

using foundation::LogLevel;

std::optional<QString> apiBaseOfLine(const QString& line) {
    if (!line.startsWith(QLatin1String("API:"))) return std::nullopt;
    const QString rest = line.mid(4).trimmed();
    static const QRegularExpression re(QStringLiteral("^127\\.0\\.0\\.1:(\\d{1,5})$"));
    const auto m = re.match(rest);
    if (!m.hasMatch()) return std::nullopt;
    const int port = m.captured(1).toInt();
    if (port < 1 || port > 65535) return std::nullopt;
    return QStringLiteral("http://127.0.0.1:") + QString::number(port);
}

namespace {

bool isFatalText(const QString& msg) {
    const QString lower = msg.toLower();
    // The bare word counts in these two spellings; the phrases below count in any letter case.
    // "Fatal: x" is therefore not fatal, while "Fatal error: x" is.
    return msg.contains(QLatin1String("FATAL")) || msg.contains(QLatin1String("fatal")) ||
           lower.contains(QLatin1String("fatal error:")) || lower.contains(QLatin1String("panic:")) ||
           lower.contains(QLatin1String("failed to create new os thread"));
}

void classifyAsError(CoreLine& out) {
    // Lowered to a warning without the error mark, so this message cannot become the run's last
    // error line.
    if (out.message.contains(QLatin1String("find matching adapter"))) {
        out.level = LogLevel::warn;
    } else {
        out.level = LogLevel::error;
        out.error = true;
    }
}

}  // namespace

CoreLine classifyCoreLine(const QString& line) {
    // tessel's own lines carry their time and level: the level is taken as tessel gave it, so a
    // warning that mentions an error stays a warning. Other output (a crash, a sanitiser report,
    // a start failure before logging is up) is judged by its words.
    static const QRegularExpression tesselHead(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\S+\\s+(ERROR|WARN|INFO|DEBUG|TRACE)\\s+"));
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "));
    CoreLine out;
    out.message = line;
    if (const auto head = tesselHead.match(line); head.hasMatch()) {
        out.message = line.mid(head.capturedLength());
        const QString level = head.captured(1);
        if (level == QLatin1String("ERROR")) {
            // Of tessel's own lines only those at ERROR can be fatal; a WARN line that contains
            // "fatal" stays a warning.
            if (isFatalText(out.message)) {
                out.level = LogLevel::error;
                out.fatal = true;
            } else {
                classifyAsError(out);
            }
        } else if (level == QLatin1String("WARN")) {
            out.level = LogLevel::warn;
        }
        // INFO, DEBUG and TRACE leave CoreLine's default level, info.
        return out;
    }
    if (const auto m = stamp.match(line); m.hasMatch()) out.message = line.mid(m.capturedLength());
    const QString& msg = out.message;
    // The order matters: "fatal error: x" also contains "error" and would lose its fatal mark if
    // that were asked first. A line with none of the words stays info.
    if (isFatalText(msg)) {
        out.level = LogLevel::error;
        out.fatal = true;
    } else if (msg.contains(QLatin1String("ERROR")) || msg.contains(QLatin1String("error"))) {
        classifyAsError(out);
    } else if (msg.contains(QLatin1String("WARN")) || msg.contains(QLatin1String("warn"))) {
        out.level = LogLevel::warn;
    }
    return out;
}

QStringList parseSystemDnsServers(const QString& text) {
    static const QRegularExpression ipv4(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    QStringList out;
    for (const auto& raw : text.split(QLatin1Char('\n'))) {
        // Trimming takes off the carriage return of Windows line ends, which would otherwise fail
        // the pattern. Blank lines and other text are skipped.
        const QString line = raw.trimmed();
        if (!ipv4.match(line).hasMatch()) continue;
        const QString server = line + QStringLiteral(":53");
        if (!out.contains(server)) out.append(server);
    }
    return out;
}

QString missingCoreErrorText(bool chinese) {
    // The code in front is the same in both languages, so the error can be recognised without its
    // translation.
    return QStringLiteral("INSTALL_INTEGRITY_MISSING_CORE: ") +
           (chinese ? QStringLiteral("核心组件缺失，请重新安装") : QStringLiteral("Core component missing, please reinstall"));
}

}  // namespace brenlow::connection
