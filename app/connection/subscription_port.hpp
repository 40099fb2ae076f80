#pragma once
// The connect flow's view of the subscription over the account library: the fetch, the cache,
// the session token store and the ranking of the subscription API bases.

#include "account/api_endpoint_set.hpp"
#include "account/subscription_cache.hpp"
#include "account/subscription_client.hpp"
#include "connection/ports/connection_ports.hpp"
#include "foundation/secure_values.hpp"

namespace brenlow::connection {

class AccountSubscriptionPort final : public SubscriptionPort {
  public:
    AccountSubscriptionPort(account::SubscriptionClient& client, account::SubscriptionCache& cache,
                            foundation::SecureValues& secure, account::ApiEndpointSet& endpoints)
        : client_(client), cache_(cache), secure_(secure), endpoints_(endpoints) {}

    foundation::Task<account::FetchResult> fetchNodeConfig(QString token) override;
    std::optional<QString> readConfigCache() override { return cache_.loadConfigCache(); }
    std::optional<qint64> readConfigCacheTime() override { return cache_.readConfigCacheTime(); }
    void writeSecureToken(const QString& token) override { secure_.writeSecureToken(token); }
    foundation::Task<account::ParsedSubscription> parseSubscriptionConfig(QString text) override;
    void extractRuleSetsInBackground(QString text, QString workDir) override;
    foundation::Task<void> rankSubscriptionBases(bool force) override;

  private:
    account::SubscriptionClient& client_;
    account::SubscriptionCache& cache_;
    foundation::SecureValues& secure_;
    account::ApiEndpointSet& endpoints_;
};

}  // namespace brenlow::connection
