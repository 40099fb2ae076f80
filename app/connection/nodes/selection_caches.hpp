#pragma once
// The three node-selection caches in the preference store: the node last connected or picked,
// the winner of the last fast-path start and the measured latency per node. Each entry carries
// the wall time it was written and is trusted for 30 minutes; the winner and the latencies also
// carry the selection scope (engine and routing mode) they were measured under, so a mode change
// makes them unusable until they are written again. Readers check freshness themselves: nothing
// expires an entry actively. Also the selected region and the region probe's cursor per region.
// The connect flow and the node list controller both read and write through this one class.

#include <QString>

#include <optional>

#include "connection/ports/latency_map.hpp"
#include "foundation/clock.hpp"
#include "foundation/preference_store.hpp"

namespace brenlow::connection {

inline constexpr qint64 kSelectionCacheFreshMs = 1'800'000;

class SelectionCaches {
  public:
    SelectionCaches(foundation::PreferenceStore& prefs, foundation::Clock& clock)
        : prefs_(prefs), clock_(clock) {}

    // Empty unless the cache is fresh, of this scope and a JSON object; members that are not
    // numbers are skipped.
    LatencyMap readLatencyCache(const QString& scope) const;
    // An empty map writes nothing, so the previous cache stays.
    void saveLatencyCache(const LatencyMap& latencies, const QString& scope);
    // Removes one node; the rest is written back with a new time. An undecodable cache goes whole.
    void forgetCachedLatency(const QString& tag);

    std::optional<QString> readFastPathWinner(const QString& scope) const;
    void saveFastPathWinner(const QString& tag, const QString& scope);
    void clearFastPathWinner();
    // Only when `tag` is the stored winner.
    void forgetFastPathWinner(const QString& tag);

    std::optional<QString> readLastSelectedNode() const;
    void saveLastSelectedNode(const QString& tag);
    void clearLastSelectedNode();
    // Only when `tag` is the stored node.
    void forgetLastSelectedNode(const QString& tag);

    QString getSelectedRegion() const;
    // Trimmed; an empty region removes the key. False when the store could not keep it.
    bool saveSelectedRegion(const QString& region);

    // The region selector's place in a region's node list; nothing for an empty region.
    void saveRegionProbeCursor(const QString& region, int cursor);
    // 0 for an empty region or when none is stored.
    std::optional<int> loadRegionProbeCursor(const QString& region) const;

  private:
    bool fresh(std::optional<qint64> writtenAtMs) const;

    foundation::PreferenceStore& prefs_;
    foundation::Clock& clock_;
};

}  // namespace brenlow::connection
