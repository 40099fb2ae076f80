#pragma once
// Where a payment happens: the payment page address a checkout reply carries, and the service's
// web checkout page of an order. Only https addresses are opened (plain http only for loopback
// hosts, and only when the policy allows it, as tests on loopback do), so a reply can never send
// the browser to a script, a local file or an unencrypted page.
#include <QString>
#include <QUrl>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>

#include "platform/url_launcher.hpp"

namespace brenlow::account {

struct PaymentUrlPolicy {
    bool allowLoopbackHttp = false;
    // BRENLOW_PAYMENT_LOOPBACK_HTTP=1 allows http to loopback hosts; production leaves it off.
    static PaymentUrlPolicy fromEnvironment();
};

bool isOpenablePaymentUrl(const QUrl& url, const PaymentUrlPolicy& policy);

// The address in a checkout reply's `data`: the first present, non-null member of url, pay_url,
// checkout_url, checkoutLink, data (or `data` itself when it is no object); "www." gets
// "https://" in front; an HTML form, a text without a scheme or an address the policy refuses
// gives none.
std::optional<QUrl> paymentUrlFrom(const boost::json::value& data, const PaymentUrlPolicy& policy);

// <web base>/order/<trade no>?token=<auth data>, both percent-encoded; none when the base is not
// an address the policy allows. The address carries the session's secret: it is opened, never
// logged.
std::optional<QUrl> webCheckoutUrl(const QString& webBase, const QString& tradeNo, const QString& authData,
                                   const PaymentUrlPolicy& policy);

// The sheet's "open in the browser" through the platform's launcher: true when it started.
std::function<bool(const QUrl&)> browserOpener(platform::UrlLauncher& launcher);

}  // namespace brenlow::account
