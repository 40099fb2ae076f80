/*
 * Answers a ranking request from the lock in the preferences while the locked base is still among
 * the candidates; otherwise it probes the bases side by side and answers once the last probe has
 * reported. A round with a reachable base writes a new lock through rememberApiBase, which serves
 * the next request of that kind. The callback can run before fetchRankedApiBases returns, as it
 * does for an empty list or a usable lock. Probes keep pointers to the preferences and the clock,
 * so a temporary set may start them, but both objects must outlive the round.
 */
#include "account/api_endpoint_set.hpp"

#include <QElapsedTimer>
#include <QSet>
#include <memory>

#include "foundation/backend_settings.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/http_client.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

// Shared by all sets in the process, because a set is often a temporary and a member would forget
// a re-rank that is still running.
QSet<QString>& rerankKeys() {
    static QSet<QString> keys;
    return keys;
}

// Gives each kind its own lock: "panel" and "locked_base_v1" make "panel_locked_base_v1".
QString lockKey(const QString& kind, const char* what) {
    return kind + '_' + QLatin1String(what);
}

void probeOnce(const QString& base, const QUrl& url, std::function<void(ApiProbeResult)> done) {
    auto watch = std::make_shared<QElapsedTimer>();
    watch->start();
    auto client = createApiHttpClient();
    client->get(url, {{"User-Agent", "Brenlow/1.0 (Windows)"}, {"Cache-Control", "no-cache"}},
                httpLimits().probeMs, [base, watch, done = std::move(done)](HttpResult r) {
                    // A 401 or 404 still proves that the server answers, so it counts as
                    // reachable; a 5xx status or a transport error does not.
                    if (!r || r->status < 1 || r->status > 499) {
                        done({base, kUnmeasuredLatencyMs, false});
                        return;
                    }
                    // At least 1 ms, because rememberApiBase does not store a latency of 0.
                    done({base, static_cast<int>(std::max<qint64>(1, watch->elapsed())), true});
                });
}

}  // namespace

ApiEndpointSet::ApiEndpointSet(PreferenceStore& prefs, Clock& clock) : prefs_(prefs), clock_(clock) {}

QStringList ApiEndpointSet::defaultApiBases() const {
    return backendSettings().defaultApiBases;
}

int ApiEndpointSet::rerunsInFlight() {
    return static_cast<int>(rerankKeys().size());
}

void ApiEndpointSet::fetchRankedApiBases(const QStringList& candidates, const QString& kind,
                                         const RankOptions& options, RankDone done) {
    // Defaults come first, so a candidate that repeats one keeps the default's place, and that
    // place decides between equal latencies.
    const QStringList bases =
        normalizeApiBases(options.includeDefaults ? defaultApiBases() + candidates : candidates);
    if (bases.isEmpty()) {
        done({});
        return;
    }
    const QString lockedBase =
        normalizeBaseUrl(prefs_.getString(lockKey(kind, "locked_base_v1")).value_or(QString()));
    const qint64 lockedAt = prefs_.getInt(lockKey(kind, "locked_at_ms_v1")).value_or(0);
    const qint64 latency = prefs_.getInt(lockKey(kind, "locked_latency_ms_v1")).value_or(0);
    const bool usable = !lockedBase.isEmpty() && bases.contains(lockedBase);
    // Wall time is used because the stored time must still mean something after a restart. An age
    // of exactly 300000 ms is fresh; a lock without a stored time reads as 0 and so counts as
    // stale.
    const bool fresh = usable && clock_.wallMs() - lockedAt <= kBaseLockFreshMs;
    if (!options.forceRefresh && usable) {
        if (!fresh) {
            scheduleApiRerank(kind, lockedBase, bases, options.probePath);
            logDebug("API", "Using stale locked API (" + kind + "), refresh in background");
        }
        done(lockedBaseFirst(bases, latency, lockedBase));
        return;
    }
    probeAllApiBases(kind, lockedBase, bases, options.probePath, std::move(done));
}

void ApiEndpointSet::probeApiBase(const QString& base, const QString& probePath,
                                  std::function<void(ApiProbeResult)> done) {
    probeOnce(base, joinApiPath(base, probePath),
              [base, done = std::move(done)](ApiProbeResult first) mutable {
                  if (first.ok) {
                      done(first);
                      return;
                  }
                  // The second probe starts its own timer, so the time lost on the probe path does
                  // not count towards the latency.
                  probeOnce(base, QUrl(base), std::move(done));
              });
}

void ApiEndpointSet::probeAllApiBases(const QString& kind, const QString& lockedBase,
                                      const QStringList& bases, const QString& probePath, RankDone done) {
    struct Round {
        QList<ApiProbeResult> results;
        qsizetype pending = 0;
        RankDone done;
    };
    auto round = std::make_shared<Round>();
    // One slot per base lets replies arrive in any order while equal results keep the order of the
    // bases.
    round->results.resize(bases.size());
    // The full count is set before the first probe starts, so a probe that ends at once cannot
    // close the round early.
    round->pending = bases.size();
    round->done = std::move(done);
    // The preferences outlive every probe; the set itself may be gone when the probes end.
    PreferenceStore* prefs = &prefs_;
    Clock* clock = &clock_;
    for (qsizetype i = 0; i < bases.size(); ++i) {
        probeApiBase(bases[i], probePath, [round, i, kind, lockedBase, prefs, clock](ApiProbeResult r) {
            round->results[i] = r;
            if (--round->pending > 0) return;
            QList<ApiProbeResult> results = round->results;
            sortProbeResults(results);
            if (results.first().ok) {
                ApiEndpointSet(*prefs, *clock)
                    .rememberApiBase(results.first().base, kind, results.first().latencyMs);
                logInfo("API", "locked lowest-latency API (" + kind + ", " +
                                   QString::number(results.first().latencyMs) + "ms)");
                logInfo("API", "probe result: " + probeSummary(results));
            } else if (!lockedBase.isEmpty()) {
                // No base answered: the old lock stays as it was, and its base moves to the front
                // so that callers walking the list begin with it.
                for (qsizetype j = 0; j < results.size(); ++j) {
                    if (results[j].base == lockedBase) {
                        results.move(j, 0);
                        break;
                    }
                }
            }
            round->done(std::move(results));
        });
    }
}

void ApiEndpointSet::scheduleApiRerank(const QString& kind, const QString& lockedBase,
                                       const QStringList& bases, const QString& probePath) {
    // The key covers everything that shapes the round, so a repeated request joins the running one
    // while another probe path or base list gets its own. It is removed when the round ends,
    // whether or not a base answered.
    const QString key = kind + '|' + probePath + '|' + bases.join(',');
    if (rerankKeys().contains(key)) return;
    rerankKeys().insert(key);
    probeAllApiBases(kind, lockedBase, bases, probePath,
                     [key](const QList<ApiProbeResult>&) { rerankKeys().remove(key); });
}

void ApiEndpointSet::rememberApiBase(const QString& base, const QString& kind,
                                     std::optional<qint64> latencyMs) {
    const QString n = normalizeBaseUrl(base);
    if (n.isEmpty()) return;
    prefs_.setString(lockKey(kind, "locked_base_v1"), n);
    prefs_.setInt(lockKey(kind, "locked_at_ms_v1"), clock_.wallMs());
    // Without a measured latency, only the base and the time are renewed.
    if (latencyMs && *latencyMs > 0) prefs_.setInt(lockKey(kind, "locked_latency_ms_v1"), *latencyMs);
}

}  // namespace brenlow::account
