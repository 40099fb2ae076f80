/*
 * Decides which payment addresses may be opened and builds or extracts them. paymentUrlFrom reads
 * an address out of a checkout reply and webCheckoutUrl composes one for an order; both end in
 * isOpenablePaymentUrl, so one policy governs them. browserOpener hands over the URL it is given
 * without checking it again.
 */
#include "account/payment_urls.hpp"

#include <QtGlobal>
#include <boost/json/object.hpp>

#include "account/api_bases.hpp"
#include "account/order_records.hpp"

namespace brenlow::account {

// Only the exact value 1 switches this on; an unset variable or "true" leaves it off.
PaymentUrlPolicy PaymentUrlPolicy::fromEnvironment() {
    return PaymentUrlPolicy{qEnvironmentVariable("BRENLOW_PAYMENT_LOOPBACK_HTTP") == QLatin1String("1")};
}

bool isOpenablePaymentUrl(const QUrl& url, const PaymentUrlPolicy& policy) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    return scheme == QLatin1String("http") && policy.allowLoopbackHttp && isLoopbackHost(url.host());
}

std::optional<QUrl> paymentUrlFrom(const boost::json::value& data, const PaymentUrlPolicy& policy) {
    const boost::json::value* candidate = &data;
    if (data.is_object()) {
        candidate = nullptr;
        // The first non-null member decides. If its text is refused below, later keys are not
        // tried.
        for (const char* key : {"url", "pay_url", "checkout_url", "checkoutLink", "data"}) {
            const auto* v = data.get_object().if_contains(key);
            if (v && !v->is_null()) {
                candidate = v;
                break;
            }
        }
    }
    QString text = lenientText(candidate);
    if (text.isEmpty() || text.startsWith(QLatin1Char('<'))) return std::nullopt;
    // Without a scheme the text would parse as a relative address and be refused by the scheme
    // test below.
    if (text.startsWith(QLatin1String("www."))) text.prepend(QStringLiteral("https://"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("javascript") || scheme == QLatin1String("file")) return std::nullopt;
    if (!isOpenablePaymentUrl(url, policy)) return std::nullopt;
    return url;
}

std::optional<QUrl> webCheckoutUrl(const QString& webBase, const QString& tradeNo, const QString& authData,
                                   const PaymentUrlPolicy& policy) {
    QString base = webBase.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // Encoding both values keeps characters such as "/" or "+" inside their own part: "a+b"
    // becomes "a%2Bb". An empty base leaves no scheme or host, so the policy check refuses the
    // result.
    const QByteArray text = base.toUtf8() + "/order/" + QUrl::toPercentEncoding(tradeNo) +
                            "?token=" + QUrl::toPercentEncoding(authData);
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!isOpenablePaymentUrl(url, policy)) return std::nullopt;
    return url;
}

// The launcher is captured by reference and must outlive the returned function.
std::function<bool(const QUrl&)> browserOpener(platform::UrlLauncher& launcher) {
    return [&launcher](const QUrl& url) {
        return launcher.open(url.toString(QUrl::FullyEncoded).toStdString()).has_value();
    };
}

}  // namespace brenlow::account
