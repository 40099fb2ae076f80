/*
 * Adapts callback-style account and rule set functions to awaitable tasks. Each coroutine wraps
 * the call in a Callback, hands its resolver on as the completion handler and resumes with the
 * delivered result.
 */
#include "connection/subscription_port.hpp"

#include "connection/config/rule_set_files.hpp"

namespace brenlow::connection {

using foundation::Callback;
using foundation::Task;

Task<account::FetchResult> AccountSubscriptionPort::fetchNodeConfig(QString token) {
    Callback<account::FetchResult> call([this, token](Callback<account::FetchResult>::Resolve done) {
        client_.fetchNodeConfig(token, std::move(done));
    });
    co_return co_await call;
}

Task<account::ParsedSubscription> AccountSubscriptionPort::parseSubscriptionConfig(QString text) {
    Callback<account::ParsedSubscription> call([text](Callback<account::ParsedSubscription>::Resolve done) {
        account::parseSubscriptionConfig(text, std::move(done));
    });
    co_return co_await call;
}

void AccountSubscriptionPort::extractRuleSetsInBackground(QString text, QString workDir) {
    // The qualifier is needed because this method hides the free function of the same name. The
    // empty handler means completion goes unnoticed.
    connection::extractRuleSetsInBackground(text, workDir, [] {});
}

Task<void> AccountSubscriptionPort::rankSubscriptionBases(bool force) {
    const QStringList bases = client_.panelBases();
    if (bases.isEmpty()) co_return;
    account::RankOptions options;
    options.forceRefresh = force;
    Callback<QList<account::ApiProbeResult>> call(
        [this, bases, options](Callback<QList<account::ApiProbeResult>>::Resolve done) {
            endpoints_.fetchRankedApiBases(bases, QStringLiteral("sub"), options, std::move(done));
        });
    // The ranked list is discarded; awaiting it only makes the task end after the ranking has
    // finished.
    co_await call;
}

}  // namespace brenlow::connection
