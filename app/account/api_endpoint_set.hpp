#pragma once
// Ranks backend bases per purpose ("panel", "sub", "update") by a timed probe and keeps the
// fastest reachable one locked in the preferences for five minutes; a stale lock still answers
// at once while one background re-rank per key refreshes it.

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "account/api_bases.hpp"
#include "foundation/clock.hpp"
#include "foundation/preference_store.hpp"

namespace brenlow::account {

using foundation::Clock;
using foundation::PreferenceStore;

struct RankOptions {
    bool forceRefresh = false;
    bool includeDefaults = true;
    QString probePath = QStringLiteral("/api/v1/guest/comm/config");
};

using RankDone = std::function<void(QList<ApiProbeResult>)>;

class ApiEndpointSet {
  public:
    ApiEndpointSet(PreferenceStore& prefs, Clock& clock);

    QStringList defaultApiBases() const;
    void fetchRankedApiBases(const QStringList& candidates, const QString& kind, const RankOptions& options,
                             RankDone done);
    void rememberApiBase(const QString& base, const QString& kind,
                         std::optional<qint64> latencyMs = std::nullopt);

    // One base: the probe path, then the bare base when that did not answer.
    static void probeApiBase(const QString& base, const QString& probePath,
                             std::function<void(ApiProbeResult)> done);

    // Keys of the background re-ranks running now (process-wide).
    static int rerunsInFlight();

  private:
    void probeAllApiBases(const QString& kind, const QString& lockedBase, const QStringList& bases,
                          const QString& probePath, RankDone done);
    void scheduleApiRerank(const QString& kind, const QString& lockedBase, const QStringList& bases,
                           const QString& probePath);

    PreferenceStore& prefs_;
    Clock& clock_;
};

}  // namespace brenlow::account
