#pragma once
// Subscription links, tokens, grant links and subscribe URLs: pure text functions.

#include <QString>
#include <QStringList>

namespace brenlow::account {

QString tokenFromInput(const QString& text);
bool isGrantUrl(const QString& text);
QString originOf(const QString& url);
QString port8443Variant(const QString& base);
bool isSubscribeBase(const QString& base, const QString& directApiHost);
QString panelBaseOf(const QString& base);

struct SubscribeQueryContext {
    int utcOffsetHours = 0;  // truncated toward zero
    QString localeName;      // the operating system's, e.g. "zh_CN"
    static SubscribeQueryContext system();
};
QString subscribePath(const QString& base, const QString& token, const SubscribeQueryContext& ctx);
QString withDefaultFlag(const QString& url);
QString withSkipSrs(const QString& url);
QString subscribeUrlFromGrant(const QString& url, const QString& firstSubscribeBase,
                              const QString& directApiHost);

// The subscribe bases candidates: built-in and saved bases with their port-8443 forms,
// only those that serve subscriptions.
QStringList panelBasesFrom(const QString& firstSubscribeBase, const QString& savedPanelBase,
                           const QString& secondSubscribeBase, const QString& directApiHost);

}  // namespace brenlow::account
