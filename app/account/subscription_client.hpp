#pragma once
// Fetches the user's subscription: a short-lived grant link from a panel base first (reused for
// 8 minutes, for the same account only), then a race of the subscribe URLs, failures told apart
// for the connect flow, the winning body decrypted and parsed (off the event loop when large)
// and cached. Every step logs under "SubDiag" with tokens, grants and hosts redacted.

#include <QString>
#include <QStringList>
#include <expected>
#include <functional>
#include <optional>

#include "account/api_endpoint_set.hpp"
#include "platform/secret_store.hpp"
#include "account/subscribe_urls.hpp"
#include "account/subscription_errors.hpp"

namespace brenlow::account {

using foundation::Clock;
using foundation::HttpHeaders;
using foundation::HttpResponse;
using foundation::HttpHeaders;
using foundation::PreferenceStore;

inline constexpr qint64 kGrantReuseMs = 480000;
inline constexpr qsizetype kBackgroundBodyBytes = 122880;

// A grant link and whether the service itself issued it (only then is its host trusted with
// the session's credentials).
struct ResolvedGrant {
    QString value;
    bool fromService = false;
};

using FetchResult = std::expected<QString, SubscriptionFailure>;

class SubscriptionClient {
  public:
    SubscriptionClient(PreferenceStore& prefs, platform::SecretStore& secrets, Clock& clock);

    void fetchNodeConfig(const QString& input, std::function<void(FetchResult)> done);
    void resolveSubscribeGrant(const QString& input, std::function<void(ResolvedGrant)> done);
    void buildSubscribeCandidates(const QString& grantOrInput, std::function<void(QStringList)> done);

    // The cached configuration while it is fresh (24 hours), else nothing.
    std::optional<QString> readConfigCache();

    QStringList panelBases() const;
    void subscribeBases(std::function<void(QStringList)> done);
    void grantBases(std::function<void(QStringList)> done);

    // The origins that may receive the session's Authorization value.
    QStringList trustedOrigins() const;

    // Asked at every build of the candidates: the offset moves with daylight saving time.
    std::function<SubscribeQueryContext()> queryContext = &SubscribeQueryContext::system;

  private:
    void race(const QStringList& candidates, const HttpHeaders& headers, const QStringList& trusted,
              std::function<void(std::expected<std::pair<int, HttpResponse>, SubscriptionFailure>)> done);
    void finishWithBody(int index, const QString& url, const HttpResponse& response, const QString& token,
                        std::function<void(FetchResult)> done);
    QString authData();

    PreferenceStore& prefs_;
    platform::SecretStore& secrets_;
    Clock& clock_;
    ApiEndpointSet endpoints_;
};

}  // namespace brenlow::account
