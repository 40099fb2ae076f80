/*
 * Fetches tessel's log lines as a JSON array and copies the ones that pass a filter into the app
 * log. coreDiagLine selects and shortens a line, and coreDiagIsWarning chooses its level from the
 * shortened text. A poll that gets no usable array copies nothing.
 */
#include "connection/tessel/core_log_tail.hpp"

#include <QRegularExpression>

#include <boost/json/parse.hpp>

#include "foundation/json_text.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace json = boost::json;

std::optional<QString> coreDiagLine(const QString& line) {
    static const QRegularExpression filter(
        QStringLiteral(
            "(WinTunTCP].*(dial_timeout|dial_err|direct_.*fallback|first-byte|peeked_write_err)|TunDialFn].*"
            "(slow|err|ok)|TunEgress].*|AnyTLSPool.*(reuse_slow|failed|err)|URLTest].*ovra_v2.*(probe|open_"
            "ms|"
            "read_ms)|Relay].*first-byte|Service].*(dialer swapped|pipeline initialized|TUN routes))"),
        QRegularExpression::CaseInsensitiveOption);
    // Matches the first two fields: "12:00:01 INFO [Service] TUN routes set" is copied as
    // "[Service] TUN routes set". A line without such a start is copied whole.
    static const QRegularExpression head(QStringLiteral("^\\S+\\s+\\w+\\s+"));
    if (line.isEmpty() || !filter.match(line).hasMatch()) return std::nullopt;
    QString out = line;
    const auto m = head.match(out);
    if (m.hasMatch()) out.remove(m.capturedStart(), m.capturedLength());
    return out;
}

bool coreDiagIsWarning(const QString& copied) {
    const QString t = copied.toLower();
    // Plain substrings in any letter case, so a dial_timeout or dial_err line goes out as a
    // warning and an "ok" line as info.
    return t.contains("timeout") || t.contains("error") || t.contains("failed") || t.contains("err");
}

Task<void> CoreLogTail::pollDesktopCoreLogs() {
    const QString tag = QStringLiteral("CoreDiag");
    auto pending = api_.get(QStringLiteral("/logs"), 2000);
    ApiResult reply = co_await pending;
    if (!reply) {
        // Without a base there is no API to ask yet; a warning for that would repeat with each
        // poll until a core runs.
        if (reply.error().kind != ApiFailure::Kind::noBase)
            log_.logWarn(tag, QStringLiteral("pollDesktopCoreLogs error: ") + reply.error().text);
        co_return;
    }
    if (reply->status != 200 || reply->body.isEmpty()) co_return;
    std::error_code ec;
    const json::value v = json::parse(reply->body.toStdString(), ec);
    // An empty array is an ordinary answer; a body that does not parse or is no array is passed
    // over without a log line.
    if (ec || !v.is_array() || v.as_array().empty()) co_return;
    for (const auto& item : v.as_array()) {
        if (item.is_null()) continue;
        const auto copied = coreDiagLine(jsontext::textOf(item));
        if (!copied) continue;
        if (coreDiagIsWarning(*copied))
            log_.logWarn(tag, *copied);
        else
            log_.logInfo(tag, *copied);
    }
}

}  // namespace brenlow::connection
