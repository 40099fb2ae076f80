/*
 * Turns a downloaded subscription body into node lists and keeps a slimmer copy of the list in the
 * secret store. parseSubscriptionBody decodes, decrypts and parses the body, and buildCacheJson
 * derives the copy without rule-set texts, which is the form meant for saveConfigCache. The stored
 * text and its write time live under separate keys, and loadConfigCache needs both.
 * parseSubscriptionConfig goes the other way, from a configuration text to node maps and nodes.
 */
#include "account/subscription_cache.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string_view>

#include "foundation/background.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_map.hpp"
#include "foundation/secure_values.hpp"
#include "foundation/stored_values.hpp"
#include "account/subscription_cipher.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

namespace json = boost::json;

QString toQString(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const QString kSecureCacheKey = QStringLiteral("secure_sub_config_cache_v1");
const QString kCacheAtKey = QStringLiteral("sub_config_cache_at_ms_v1");
const QString kLegacyCacheKey = QStringLiteral("sub_config_cache_v1");

}  // namespace

// Works on copies, so the caller's nodes keep their rule-set texts. Entries that are not objects
// are copied as they are, and when no text was found resultJson is returned without serialising
// again.
CacheJson buildCacheJson(const json::array& nodes, const QString& resultJson) {
    json::array copies;
    copies.reserve(nodes.size());
    bool containsSrs = false;
    for (const auto& node : nodes) {
        if (!node.is_object()) {
            copies.push_back(node);
            continue;
        }
        json::object copy = node.as_object();
        if (auto* routing = copy.if_contains("routing"); routing && routing->is_object()) {
            json::object r = routing->as_object();
            for (const char* member : {"geosite_srs", "geoip_srs"}) {
                // A null member does not count as a text: if there are only nulls, resultJson is
                // returned with them still in it.
                if (auto* v = r.if_contains(member); v && !v->is_null()) containsSrs = true;
                r.erase(member);
            }
            *routing = std::move(r);
        }
        copies.push_back(std::move(copy));
    }
    if (!containsSrs) return {resultJson, false};
    return {toQString(json::serialize(copies)), true};
}

std::expected<ConfigCacheRecord, QString> parseSubscriptionBody(const QByteArray& bodyBytes,
                                                                const QString& token,
                                                                const QByteArray& keyMaterial) {
    // Bytes that are not valid UTF-8 are refused here, before any decryption is tried.
    auto text = decodeUtf8Strict(bodyBytes);
    if (!text) return std::unexpected(QStringLiteral("invalid_subscription_response_format"));
    auto decoded = decodeSubscriptionBody(text->trimmed(), token, keyMaterial);
    if (!decoded) return std::unexpected(decoded.error());
    const QByteArray utf8 = decoded->toUtf8();
    boost::system::error_code ec;
    json::value value = json::parse(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), ec);
    if (ec) return std::unexpected("invalid JSON: " + toQString(ec.message()));
    json::array list;
    // Both accepted shapes become a list of objects, which the as_object() call below relies on.
    // Other array entries are dropped: [{...}, 5] gives one node, and [] succeeds with nodeCount
    // 0. A lone object becomes a list of one.
    if (value.is_array()) {
        for (auto& entry : value.as_array()) {
            if (entry.is_object()) list.push_back(std::move(entry));
        }
    } else if (value.is_object()) {
        list.push_back(std::move(value));
    } else {
        return std::unexpected(QStringLiteral("invalid_subscription_response_format"));
    }
    std::vector<NodeMap> maps;
    maps.reserve(list.size());
    for (auto& entry : list)
        maps.push_back(std::move(entry.as_object()));
    // Names are normalised before serialising, so resultJson and cacheJson carry the same names.
    // The entries are moved into NodeMaps and back for this, which leaves the list unusable in
    // between.
    normalizeNodeNames(maps);
    list.clear();
    for (auto& map : maps)
        list.push_back(std::move(map));
    ConfigCacheRecord record;
    record.resultJson = toQString(json::serialize(list));
    const CacheJson cache = buildCacheJson(list, record.resultJson);
    record.cacheJson = cache.cacheJson;
    record.containsSrs = cache.containsSrs;
    record.nodeCount = static_cast<qint64>(list.size());
    record.rawBytes = bodyBytes.size();
    record.decodedBytes = decoded->size();
    return record;
}

// A short text is parsed on the spot, so done can run before this function returns; a long one
// reports later. Callers must be ready for both orders.
void parseSubscriptionConfig(const QString& configJson, std::function<void(ParsedSubscription)> done) {
    auto finish = [done = std::move(done)](std::expected<std::vector<NodeMap>, QString> maps) {
        if (!maps) {
            done({});
            return;
        }
        ParsedSubscription parsed;
        // The nodes are read before the maps are moved out; the other order would parse an emptied
        // vector.
        parsed.nodes = parseServerNodes(*maps);
        parsed.nodeMaps = std::move(*maps);
        done(std::move(parsed));
    };
    if (configJson.size() < kBackgroundTextChars) {
        finish(nodeMapsFromJson(configJson));
        return;
    }
    runInBackground<std::expected<std::vector<NodeMap>, QString>>(
        [configJson] { return nodeMapsFromJson(configJson); }, std::move(finish));
}

void SubscriptionCache::saveConfigCache(const QString& cacheJson) {
    // A refused write keeps the previous cache; a new time would pass the old list off as fresh.
    if (!SecureValues(prefs_, secrets_).write(kSecureCacheKey, cacheJson)) return;
    prefs_.setInt(kCacheAtKey, clock_.wallMs());
    // The legacy copy goes only after the new one was accepted, because loadConfigCache falls back
    // to it.
    prefs_.remove(kLegacyCacheKey);
}

std::optional<QString> SubscriptionCache::loadConfigCache() {
    const auto at = prefs_.getInt(kCacheAtKey);
    // Without a write time the cache is not used, even if its text exists. An age of exactly
    // 86400000 ms still passes, one millisecond more does not.
    if (!at || clock_.wallMs() - *at > kConfigCacheLifeMs) return std::nullopt;
    std::optional<QString> text = SecureValues(prefs_, secrets_).read(kSecureCacheKey);
    // The older form lies in the preferences as a scrambled text and is read only when the secret
    // is absent; the same write time applies to it.
    if (!text) {
        text = prefs_.getString(kLegacyCacheKey);
        if (text) text = unscrambleStoredValue(*text);
    }
    if (!text || text->isEmpty()) return std::nullopt;
    return text;
}

// Returns an age, not a point in time: written at 1000 and read at 61000 gives 60000. An expired
// cache still reports its age.
std::optional<qint64> SubscriptionCache::readConfigCacheTime() {
    const auto at = prefs_.getInt(kCacheAtKey);
    if (!at) return std::nullopt;
    return clock_.wallMs() - *at;
}

void SubscriptionCache::clearForLogout() {
    // Both stored forms and the write time go. With the time gone, loadConfigCache returns nothing
    // even if one of the texts were left behind.
    SecureValues(prefs_, secrets_).remove(kSecureCacheKey);
    SecureValues(prefs_, secrets_).remove(QStringLiteral("last_subscribe_grant_url"));
    for (const char* key : {"sub_config_cache_at_ms_v1", "sub_config_cache_v1", "last_subscribe_grant_at_ms",
                            "last_subscribe_grant_account"}) {
        prefs_.remove(QLatin1String(key));
    }
}

}  // namespace brenlow::account
