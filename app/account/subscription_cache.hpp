#pragma once
// The parsed subscription and its cache: the node list without the bulky rule-set texts, kept
// as a secret for 24 hours after its last write.

#include <QByteArray>
#include <QString>
#include <boost/json/array.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/node_map.hpp"
#include "foundation/node_model.hpp"
#include "foundation/preference_store.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::account {

using foundation::Clock;
using foundation::NodeMap;
using foundation::PreferenceStore;
using foundation::ServerNode;

struct ConfigCacheRecord {
    QString resultJson;  // the node list, rule-set texts included
    QString cacheJson;   // the same without the texts (resultJson when there were none)
    qint64 nodeCount = 0;
    qint64 rawBytes = 0;
    qint64 decodedBytes = 0;
    bool containsSrs = false;
};

inline constexpr qint64 kConfigCacheLifeMs = 86400000;

struct CacheJson {
    QString cacheJson;
    bool containsSrs = false;
};
CacheJson buildCacheJson(const boost::json::array& nodes, const QString& resultJson);

// Decrypts (when needed) and parses a subscription body; the failure text is a format error
// ("invalid_subscription_response_format" or "Subscription decryption failed: ...") or the
// JSON parser's message.
std::expected<ConfigCacheRecord, QString> parseSubscriptionBody(const QByteArray& bodyBytes,
                                                                const QString& token,
                                                                const QByteArray& keyMaterial);

struct ParsedSubscription {
    std::vector<NodeMap> nodeMaps;
    std::vector<ServerNode> nodes;
};

// The node maps and nodes of a configuration text; texts of 122880 characters or more are
// parsed off the event loop. Any failure gives two empty lists.
void parseSubscriptionConfig(const QString& configJson, std::function<void(ParsedSubscription)> done);

class SubscriptionCache {
  public:
    SubscriptionCache(PreferenceStore& prefs, platform::SecretStore& secrets, Clock& clock)
        : prefs_(prefs), secrets_(secrets), clock_(clock) {}

    void saveConfigCache(const QString& cacheJson);
    std::optional<QString> loadConfigCache();
    std::optional<qint64> readConfigCacheTime();
    // Logout: the cache in every form it was ever stored in, and the grant link.
    void clearForLogout();

  private:
    PreferenceStore& prefs_;
    platform::SecretStore& secrets_;
    Clock& clock_;
};

}  // namespace brenlow::account
