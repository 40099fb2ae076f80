/*
 * Wraps a node configuration as {"config": ...}, posts it to /switch and reduces the reply to one
 * yes or no. sendSwitchToCore is the outer call: it clears the two result flags and reports
 * activity around postSwitch, which checks the configuration, has postSwitchWithRetry deliver it
 * and judges the answer. The flags are written deeper down, in the retry loop and in the reply
 * check, so they describe the latest switch only when it came in through sendSwitchToCore.
 */
#include "connection/tessel/core_switch_calls.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "foundation/json_text.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace json = boost::json;

namespace {
const QString kSwitchLogTag = QStringLiteral("Tessel");
}

// Both fragments must be present, in any letter case and order. A probe timeout without
// old_egress_retained=true is an ordinary failure.
bool isKeptCurrentNodeError(const QString& text) {
    const QString t = text.toLower();
    return t.contains("code=pre_swap_probe_timeout") && t.contains("old_egress_retained=true");
}

Task<bool> CoreSwitchCalls::sendSwitchToCore(QString targetTag, QString configText) {
    // A false result with both flags still false means some other failure, which has been logged.
    lastSwitchCoreNotReady_ = false;
    lastSwitchKeptCurrent_ = false;
    if (onSwitchActivity_) onSwitchActivity_(true);
    auto pending = postSwitch(std::move(targetTag), std::move(configText));
    const bool ok = co_await pending;
    if (onSwitchActivity_) onSwitchActivity_(false);
    co_return ok;
}

Task<bool> CoreSwitchCalls::postSwitch(QString targetTag, QString configText) {
    if (configText.isEmpty()) {
        log_.logError(kSwitchLogTag, QStringLiteral("Switch failed: missing node config"));
        co_return false;
    }
    std::error_code ec;
    // With an error code, parse reports bad text through ec instead of throwing out of the
    // coroutine.
    json::value config = json::parse(configText.toStdString(), ec);
    if (ec) {
        log_.logError(kSwitchLogTag, QStringLiteral("Switch failed: missing node config"));
        co_return false;
    }
    const std::string body = json::serialize(json::object{{"config", std::move(config)}});
    auto pending = postSwitchWithRetry(QByteArray::fromStdString(body), targetTag);
    const std::optional<ApiReply> reply = co_await pending;
    if (!reply) co_return false;
    const QString bodyText = QString::fromUtf8(reply->body);
    // The error text is examined only in a 200 reply, so no other status can set the kept-current
    // flag.
    if (reply->status != 200) {
        log_.logError(kSwitchLogTag,
                      QStringLiteral("Switch failed: HTTP %1 %2").arg(reply->status).arg(bodyText));
        co_return false;
    }
    json::value decoded = json::parse(reply->body.toStdString(), ec);
    if (!ec && decoded.is_object()) {
        const auto& obj = decoded.as_object();
        // An error outranks ok: {"ok": true, "error": "x"} counts as a failed switch.
        if (const auto* err = jsontext::member(obj, "error")) {
            const QString text = jsontext::textOf(*err);
            if (isKeptCurrentNodeError(text)) {
                lastSwitchKeptCurrent_ = true;
                log_.logWarn(kSwitchLogTag, QStringLiteral("Switch kept current node: ") + text);
            } else {
                log_.logError(kSwitchLogTag, QStringLiteral("Switch failed: ") + text);
            }
            co_return false;
        }
        // Only the boolean true passes; 1 or "true" falls through to the unexpected-response log.
        if (const auto* ok = obj.if_contains("ok"); ok && ok->is_bool() && ok->as_bool()) co_return true;
    }
    log_.logError(kSwitchLogTag, QStringLiteral("Switch failed: unexpected response ") + bodyText);
    co_return false;
}

Task<std::optional<ApiReply>> CoreSwitchCalls::postSwitchWithRetry(QByteArray body, QString targetTag) {
    const qint64 deadline = clock_.monotonicMs() + limits_.retryWindowMs;
    int attempts = 0;
    for (;;) {
        auto pending = api_.post(QStringLiteral("/switch"), body, limits_.requestMs);
        ApiResult result = co_await pending;
        if (result) {
            if (attempts > 0)
                log_.logInfo(kSwitchLogTag,
                             QStringLiteral("Switch resumed: desktop core API ready for %1 after %2 retries")
                                 .arg(targetTag)
                                 .arg(attempts));
            co_return *result;
        }
        // Only a refused connection is retried, because then the request never reached the core.
        // After another failure the core may already have it, and a resend could switch twice.
        if (!isConnectionRefused(result.error())) {
            log_.logError(kSwitchLogTag, QStringLiteral("Switch error: ") + result.error().text);
            co_return std::nullopt;
        }
        if (attempts == 0)
            log_.logWarn(kSwitchLogTag,
                         QStringLiteral("Switch delayed: desktop core API not ready for ") + targetTag);
        ++attempts;
        // The window is checked after a refusal and never cuts a running request. With the default
        // limits and instant refusals, tries start at about 0, 350, 700 and so on up to 7000 ms,
        // so the 21st is the last.
        if (clock_.monotonicMs() >= deadline) {
            lastSwitchCoreNotReady_ = true;
            log_.logWarn(kSwitchLogTag,
                         QStringLiteral("Switch deferred: desktop core API still not ready for %1 after %2s "
                                        "(attempts=%3, last=%4)")
                             .arg(targetTag)
                             .arg(limits_.retryWindowMs / 1000)
                             .arg(attempts)
                             .arg(result.error().text));
            co_return std::nullopt;
        }
        auto wait = sleepFor(clock_, limits_.retryStepMs);
        co_await wait;
    }
}

}  // namespace brenlow::connection
