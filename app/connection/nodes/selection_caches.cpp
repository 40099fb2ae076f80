/*
 * Keeps node choices and measurements in the preferences store between runs. The latency map and
 * the fast-path winner are each stored with a write time and a scope, and a reader gets them only
 * if the scope matches and the time is fresh. The last selected node has a time but no scope,
 * while the chosen region and its probe cursor have neither and do not expire. Values that belong
 * together sit under separate keys, so saving and clearing must treat them as a group.
 */
#include "connection/nodes/selection_caches.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brenlow::connection {

namespace json = boost::json;

namespace {

const QString kLatencyKey = QStringLiteral("node_latency_cache_v1");
const QString kLatencyAtKey = QStringLiteral("node_latency_cache_at_ms_v1");
const QString kLatencyScopeKey = QStringLiteral("node_latency_cache_scope_v1");
const QString kWinnerKey = QStringLiteral("fast_path_winner_tag_v2");
const QString kWinnerAtKey = QStringLiteral("fast_path_winner_at_ms_v2");
const QString kWinnerScopeKey = QStringLiteral("fast_path_winner_scope_v2");
const QString kLastKey = QStringLiteral("last_selected_node_tag_v1");
const QString kLastAtKey = QStringLiteral("last_selected_node_tag_at_ms_v1");
const QString kRegionKey = QStringLiteral("selected_region_v1");
const QString kCursorPrefix = QStringLiteral("region_probe_cursor_v1_");

// The flag reports only text that does not parse. Valid JSON of another kind, such as an array,
// also gives nullopt but leaves the flag unset, so a caller can tell the two apart.
std::optional<json::object> decodeObject(const QString& text, bool* decodeFailed = nullptr) {
    std::error_code ec;
    const std::string raw = text.toStdString();
    // The overload with an error code reports malformed text through ec instead of throwing.
    json::value v = json::parse(raw, ec);
    if (ec) {
        if (decodeFailed) *decodeFailed = true;
        return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    return std::move(v.as_object());
}

// Fractions are rounded: the writers store whole numbers, anything else came from elsewhere.
std::optional<qint64> wholeMs(const json::value& v) {
    if (v.is_int64()) return v.as_int64();
    // Values above the signed maximum are clamped to it, since a plain cast would turn them
    // negative.
    if (v.is_uint64()) return static_cast<qint64>(std::min<std::uint64_t>(v.as_uint64(), INT64_MAX));
    if (v.is_double()) {
        const double d = v.as_double();
        // The limit lies just below 2^63, about 9.22e18, so llround cannot leave the range of the
        // result. Infinity and NaN are refused first.
        if (!std::isfinite(d) || std::abs(d) > 9.0e18) return std::nullopt;
        return static_cast<qint64>(std::llround(d));
    }
    return std::nullopt;
}

}  // namespace

bool SelectionCaches::fresh(std::optional<qint64> writtenAtMs) const {
    // A time in the future counts as fresh.
    return writtenAtMs && clock_.wallMs() - *writtenAtMs <= kSelectionCacheFreshMs;
}

LatencyMap SelectionCaches::readLatencyCache(const QString& scope) const {
    const auto text = prefs_.getString(kLatencyKey);
    const auto at = prefs_.getInt(kLatencyAtKey);
    if (!text || !at) return {};
    // A scope that was never stored differs from every requested scope, even an empty one, so such
    // a cache is not used.
    if (prefs_.getString(kLatencyScopeKey) != scope || !fresh(at)) return {};
    const auto obj = decodeObject(*text);
    if (!obj) return {};
    LatencyMap out;
    for (const auto& kv : *obj) {
        // An entry whose value is not a usable number is skipped on its own; the rest of the map
        // is still returned.
        if (const auto ms = wholeMs(kv.value()))
            out[QString::fromUtf8(kv.key().data(), static_cast<qsizetype>(kv.key().size()))] = *ms;
    }
    return out;
}

// Replaces the whole stored map rather than merging into it. An empty map is ignored, so a run
// without results does not wipe the earlier cache.
void SelectionCaches::saveLatencyCache(const LatencyMap& latencies, const QString& scope) {
    if (latencies.empty()) return;
    json::object obj;
    for (const auto& [tag, ms] : latencies)
        obj[tag.toStdString()] = ms;
    prefs_.setString(kLatencyKey, QString::fromStdString(json::serialize(obj)));
    prefs_.setString(kLatencyScopeKey, scope);
    prefs_.setInt(kLatencyAtKey, clock_.wallMs());
}

// Removes one node whatever the stored scope or age. Text that cannot be parsed is dropped
// together with its time and scope, while a non-object or an absent tag leaves the store
// untouched.
void SelectionCaches::forgetCachedLatency(const QString& tag) {
    if (tag.isEmpty()) return;
    const auto text = prefs_.getString(kLatencyKey);
    if (!text || text->isEmpty()) return;
    bool undecodable = false;
    auto obj = decodeObject(*text, &undecodable);
    if (undecodable) {
        prefs_.removeAll({kLatencyKey, kLatencyAtKey, kLatencyScopeKey});
        return;
    }
    const std::string key = tag.toStdString();
    if (!obj || !obj->contains(key)) return;
    obj->erase(key);
    // When the last entry goes, all three keys go with it, so no time or scope is left behind
    // without a map.
    if (obj->empty()) {
        prefs_.removeAll({kLatencyKey, kLatencyAtKey, kLatencyScopeKey});
        return;
    }
    prefs_.setString(kLatencyKey, QString::fromStdString(json::serialize(*obj)));
    prefs_.setInt(kLatencyAtKey, clock_.wallMs());
}

// An empty result covers every reason not to use the winner: none stored, another scope, or too
// old.
std::optional<QString> SelectionCaches::readFastPathWinner(const QString& scope) const {
    const auto tag = prefs_.getString(kWinnerKey);
    if (!tag || tag->isEmpty()) return std::nullopt;
    if (prefs_.getString(kWinnerScopeKey) != scope || !fresh(prefs_.getInt(kWinnerAtKey)))
        return std::nullopt;
    return tag;
}

void SelectionCaches::saveFastPathWinner(const QString& tag, const QString& scope) {
    if (tag.isEmpty()) return;
    prefs_.setString(kWinnerKey, tag);
    prefs_.setString(kWinnerScopeKey, scope);
    prefs_.setInt(kWinnerAtKey, clock_.wallMs());
}

void SelectionCaches::clearFastPathWinner() {
    prefs_.removeAll({kWinnerKey, kWinnerAtKey, kWinnerScopeKey});
}

// Clears the winner only if it is this very tag, without regard to scope or age, so that a stale
// entry is forgotten as well.
void SelectionCaches::forgetFastPathWinner(const QString& tag) {
    if (!tag.isEmpty() && prefs_.getString(kWinnerKey) == tag) clearFastPathWinner();
}

// No scope is checked here, so the returned tag may not be in the current node list and the caller
// has to look it up.
std::optional<QString> SelectionCaches::readLastSelectedNode() const {
    const auto tag = prefs_.getString(kLastKey);
    if (!tag || tag->isEmpty() || !fresh(prefs_.getInt(kLastAtKey))) return std::nullopt;
    return tag;
}

void SelectionCaches::saveLastSelectedNode(const QString& tag) {
    if (tag.isEmpty()) return;
    prefs_.setString(kLastKey, tag);
    prefs_.setInt(kLastAtKey, clock_.wallMs());
}

void SelectionCaches::clearLastSelectedNode() {
    prefs_.removeAll({kLastKey, kLastAtKey});
}

void SelectionCaches::forgetLastSelectedNode(const QString& tag) {
    if (!tag.isEmpty() && prefs_.getString(kLastKey) == tag) clearLastSelectedNode();
}

QString SelectionCaches::getSelectedRegion() const {
    return prefs_.getString(kRegionKey).value_or(QString());
}

// A blank region removes the key, which getSelectedRegion then reports as an empty string meaning
// no region. The result is that of the store operation.
bool SelectionCaches::saveSelectedRegion(const QString& region) {
    const QString r = region.trimmed();
    return r.isEmpty() ? prefs_.remove(kRegionKey) : prefs_.setString(kRegionKey, r);
}

// The region is trimmed here and on loading, so both sides build the same key. A blank region is
// not stored.
void SelectionCaches::saveRegionProbeCursor(const QString& region, int cursor) {
    const QString r = region.trimmed();
    if (!r.isEmpty()) prefs_.setInt(kCursorPrefix + r, cursor);
}

// A blank region or a missing entry yields 0, the start of the rotation. The stored number is not
// checked against the size of the group; pickProbeTags wraps it.
std::optional<int> SelectionCaches::loadRegionProbeCursor(const QString& region) const {
    const QString r = region.trimmed();
    if (r.isEmpty()) return 0;
    return static_cast<int>(prefs_.getInt(kCursorPrefix + r).value_or(0));
}

}  // namespace brenlow::connection
