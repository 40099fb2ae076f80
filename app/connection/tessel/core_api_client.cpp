/*
 * Reads tessel's statistics over ControlApi and watches for a run of failures. getStats sends a
 * failed or busy reading to recordStatsFailure, while a good one sets the count back to zero and
 * marks the core live. On a live core the third failure in a row calls the callback given to
 * reset, once per outage. The switch methods share their flag and start time with that count, so
 * failures during a switch and shortly after its start are not counted. waitCoreReady polls
 * getStats and judges the readings with isCoreReady.
 */
#include "connection/tessel/core_api_client.hpp"

#include <boost/json/parse.hpp>

#include "connection/tessel/json_members.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using foundation::Task;

namespace {

const QString kCoreLog = QStringLiteral("Core");
const QString kTessel = QStringLiteral("Tessel");

std::optional<json::value> parseJson(const QByteArray& body) {
    boost::system::error_code ec;
    // The overload with an error code reports bad syntax through ec instead of throwing it into
    // the awaiting coroutine.
    auto v = json::parse(std::string_view(body.constData(), static_cast<size_t>(body.size())), ec);
    if (ec) return std::nullopt;
    return v;
}

}  // namespace

CoreApiClient::CoreApiClient(ControlApi& api, foundation::Clock& clock, foundation::LogService& log)
    : api_(api), clock_(clock), log_(log) {}

Task<std::optional<json::object>> CoreApiClient::getStats(int timeoutMs) {
    auto request = api_.get(QStringLiteral("/stats"), timeoutMs);
    const ApiResult r = co_await request;
    if (!r) {
        recordStatsFailure(QStringLiteral("exception: ") + r.error().text);
        co_return std::nullopt;
    }
    if (r->status != 200) {
        recordStatsFailure(QStringLiteral("HTTP ") + QString::number(r->status));
        co_return std::nullopt;
    }
    const auto v = parseJson(r->body);
    if (!v) {
        recordStatsFailure(QStringLiteral("exception: FormatException: statistics are not JSON"));
        co_return std::nullopt;
    }
    if (!v->is_object()) co_return std::nullopt;
    checkStatsBusy(v->get_object());
    co_return v->get_object();
}

void CoreApiClient::checkStatsBusy(const json::object& stats) {
    // A busy reading counts as a failure, yet getStats still hands the object to its caller;
    // isCoreReady turns it down by the same flag.
    if (flagMember(stats, "statsBusy")) {
        const QString busy = textMember(stats, "serviceBusy");
        recordStatsFailure(QStringLiteral("service busy: ") + (busy.isEmpty() ? QStringLiteral("unknown") : busy));
        return;
    }
    failureCount_ = 0;
    // Arms the reconnect again, so the next outage can fire it once more.
    reconnectFired_ = false;
    live_ = true;
}

bool CoreApiClient::isCoreReady(const std::optional<json::object>& stats) {
    if (!stats) return false;
    const auto& s = *stats;
    if (flagMember(s, "statsBusy")) return false;
    auto isTrue = [&s](const char* key) {
        auto it = s.find(key);
        return it != s.end() && it->value().is_bool() && it->value().get_bool();
    };
    if (isTrue("coreReady") || isTrue("ready")) return true;
    // A "ready" member that is present but not true settles the answer, and "running" is asked
    // only without it: {"ready":false,"running":1} is not ready, {"running":1} is.
    if (s.contains("ready")) return false;
    auto running = s.find("running");
    if (running == s.end()) return false;
    const auto& r = running->value();
    return (r.is_bool() && r.get_bool()) || (r.is_int64() && r.get_int64() == 1) ||
           (r.is_uint64() && r.get_uint64() == 1) || (r.is_double() && r.get_double() == 1.0);
}

Task<bool> CoreApiClient::waitCoreReady() {
    const qint64 deadline = clock_.monotonicMs() + 20'000;
    for (;;) {
        auto reading = getStats();
        const auto stats = co_await reading;
        if (isCoreReady(stats)) co_return true;
        // Gives up when the next pause would reach the deadline: a reading that ends at 19,400 ms
        // is followed by one more at 19,900 ms, one that ends at 19,500 ms is the last. The time a
        // reading takes is not cut short here.
        if (clock_.monotonicMs() + 500 >= deadline) co_return false;
        co_await foundation::sleepFor(clock_, 500);
    }
}

void CoreApiClient::recordStatsFailure(const QString& reason) {
    const qint64 now = clock_.monotonicMs();
    // The 15 s run from switchStartedAt_, the start of the switch, not from its end. A switch that
    // takes 20 s has its failures counted again as soon as the flag falls.
    if (switchInProgress_ || (switchStartedAt_ && now - *switchStartedAt_ < 15'000)) return;
    // Reached only from 15 s on, so in effect this covers the second half of the 30 s, and only
    // for reasons that name session_lock.
    if (reason.toLower().contains(QLatin1String("session_lock")) && switchStartedAt_ &&
        now - *switchStartedAt_ < 30'000) {
        log_.logWarn(kCoreLog, QStringLiteral("desktop session_lock suppressed after switch: ") + reason);
        return;
    }
    ++failureCount_;
    if (live_) {
        if (failureCount_ == 3 || failureCount_ % 10 == 0)
            log_.logError(kCoreLog, QStringLiteral("desktop core abnormal disconnect: consecutive stats failures=") +
                                     QString::number(failureCount_) + QStringLiteral(" (") + reason + QLatin1Char(')'));
        // The flag keeps the fourth and later failures of the same outage from calling back again.
        if (failureCount_ > 2 && !reconnectFired_) {
            reconnectFired_ = true;
            log_.logWarn(kCoreLog, QStringLiteral("desktop core stats kept failing, triggering automatic reconnect (failures=") +
                                    QString::number(failureCount_) + QLatin1Char(')'));
            // The callback may reset this client; call a copy.
            if (auto cb = onReconnect_) cb();
        }
    } else if (failureCount_ % 10 == 0) {
        // Before the first good reading there is no connection to restore: failures are logged at
        // every tenth and do not reconnect.
        log_.logWarn(kCoreLog, QStringLiteral("desktop stats not live yet: failures=") + QString::number(failureCount_) +
                                QStringLiteral(" (") + reason + QLatin1Char(')'));
    }
}

void CoreApiClient::suppressStatsFailureWatch() {
    switchInProgress_ = true;
    switchStartedAt_ = clock_.monotonicMs();
    log_.logDebug(kTessel, QStringLiteral("stats failure watch suppressed: engine_mode_switch"));
}

void CoreApiClient::settleStatsFailureWatch() {
    switchInProgress_ = false;
    // Keeps the start of a switch that was announced; without one the window opens now.
    if (!switchStartedAt_) switchStartedAt_ = clock_.monotonicMs();
    log_.logDebug(kTessel, QStringLiteral("stats failure watch suppression settled: engine_mode_switch"));
}

void CoreApiClient::beginSwitch() {
    switchInProgress_ = true;
    switchStartedAt_ = clock_.monotonicMs();
}

void CoreApiClient::reset(std::function<void()> onReconnect) {
    onReconnect_ = std::move(onReconnect);
    failureCount_ = 0;
    reconnectFired_ = false;
    // Until a good reading makes the core live again, failures under the new callback cannot
    // trigger it.
    live_ = false;
    switchInProgress_ = false;
    switchStartedAt_.reset();
}

}  // namespace brenlow::connection
