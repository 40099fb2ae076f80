/*
 * Sends a routing configuration to the running core and reduces the reply to yes or no.
 * setRoutingMode clears the unsupported mark and hands over to setRoutingProfile, which checks the
 * text, wraps it, posts it through the injected function and then judges transport, status and
 * body in that order. A caller that gets false has to read the mark before the next change to tell
 * an unknown route from a refusal.
 */
#include "connection/modes/routing_profile_client.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace brenlow::connection {

namespace json = boost::json;
using foundation::Task;

namespace {
const QString kProfileTag = QStringLiteral("Tessel");
}

Task<bool> RoutingProfileClient::setRoutingMode(QString modeText, QString profileConfig) {
    (void)modeText;  // the profile itself carries the mode
    // Cleared here and not in setRoutingProfile, so a direct call of that method keeps the mark of
    // an earlier 404.
    unsupported_ = false;
    const bool ok = co_await setRoutingProfile(std::move(profileConfig));
    co_return ok;
}

Task<bool> RoutingProfileClient::setRoutingProfile(QString profileConfig) {
    if (profileConfig.trimmed().isEmpty()) {
        log_.logError(kProfileTag, QStringLiteral("setRoutingMode failed: missing routing profile config"));
        co_return false;
    }
    std::error_code ec;
    json::value config = json::parse(profileConfig.toStdString(), ec);
    if (ec || !config.is_object()) {
        log_.logError(kProfileTag, QStringLiteral("setRoutingMode error: invalid routing profile config"));
        co_return false;
    }
    json::object body;
    // Embedded as a JSON value, not as quoted text: `{"mode":"proxy"}` goes out as
    // `{"config":{"mode":"proxy"}}`.
    body["config"] = std::move(config);
    Task<ApiResult> request =
        post_(QStringLiteral("/set-routing-profile"), QByteArray::fromStdString(json::serialize(body)), 6000);
    const ApiResult result = co_await request;
    if (!result) {
        log_.logError(kProfileTag, QStringLiteral("setRoutingMode error: ") + result.error().text);
        co_return false;
    }
    const QString text = QString::fromUtf8(result->body);
    // Has to come before the general status test, which would log a 404 as a plain failure and
    // leave the mark unset.
    if (result->status == 404) {
        unsupported_ = true;
        log_.logWarn(kProfileTag, QStringLiteral("setRoutingMode hot API unsupported by current core"));
        co_return false;
    }
    if (result->status != 200) {
        log_.logError(kProfileTag, QStringLiteral("setRoutingMode failed: HTTP ") +
                                       QString::number(result->status) + QLatin1Char(' ') + text);
        co_return false;
    }
    json::value reply = json::parse(result->body.toStdString(), ec);
    if (ec || !reply.is_object()) {
        log_.logError(kProfileTag, QStringLiteral("setRoutingMode failed: unexpected response ") + text);
        co_return false;
    }
    const auto& obj = reply.as_object();
    // A 200 can still carry a refusal. `"error":null` counts as no error, and an error that is not
    // a string is logged as its JSON text.
    if (const auto* err = obj.if_contains("error"); err && !err->is_null()) {
        const QString e = err->is_string() ? QString::fromStdString(std::string(err->as_string()))
                                           : QString::fromStdString(json::serialize(*err));
        log_.logError(kProfileTag, QStringLiteral("setRoutingMode failed: ") + e);
        co_return false;
    }
    // Needs a boolean true: a missing `ok`, `false` or `1` gives false, without a log line.
    const auto* ok = obj.if_contains("ok");
    co_return ok && ok->is_bool() && ok->as_bool();
}

// The function keeps a reference to `api`, which must outlive it and its copies.
RoutingProfileClient::Post controlApiPost(ControlApi& api) {
    return [&api](QString path, QByteArray body, int limitMs) {
        return api.post(std::move(path), std::move(body), limitMs);
    };
}

}  // namespace brenlow::connection
