/*
 * Turns raw account values (amounts in fen, period keys, status codes, millisecond timestamps)
 * into the strings and colours that a plan screen shows. The functions build on each other:
 * amounts pass through formatYuan() on their way into the price summary and the buy button, and an
 * order's second line joins periodLabel() with orderDateText(). The caller passes the language on
 * each call, and lang.pick() takes the Chinese text first and the English second. Nothing is kept
 * between calls except the payment word table, which is built on first use.
 */
#include "shell/screens/plan/plan_texts.hpp"

#include <QDateTime>
#include <algorithm>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::screens::plan {

using kit::AppPalette;

QString formatYuan(qint64 fen) {
    const bool negative = fen < 0;
    // Adding 1 before negating keeps the smallest qint64 from overflowing, since its positive
    // value does not fit the type; the unsigned + 1 then restores the amount. For -1990 this gives
    // 1989 + 1 = 1990, shown as "-19.90".
    const quint64 abs = negative ? quint64(-(fen + 1)) + 1 : quint64(fen);
    QString text = QString::number(abs / 100);
    // The remainder is padded to two digits: 1905 fen leaves 5 and becomes "19.05", not "19.5".
    if (abs % 100 != 0) text += QStringLiteral(".%1").arg(abs % 100, 2, 10, QLatin1Char('0'));
    return negative ? QStringLiteral("-") + text : text;
}

QString priceText(qint64 fen) {
    return QStringLiteral("¥") + formatYuan(fen);
}

QString periodLabel(const QString& key, AppLanguage lang) {
    struct Label {
        const char* key;
        const char* en;
        const char* zh;
    };
    static constexpr Label labels[] = {
        {"month_price", "Monthly", "月付"},         {"quarter_price", "Quarterly", "季付"},
        {"half_year_price", "Half-year", "半年付"}, {"year_price", "Yearly", "年付"},
        {"two_year_price", "Two years", "两年付"},  {"three_year_price", "Three years", "三年付"},
        {"onetime_price", "One-time", "一次性"},
    };
    // Keys must match exactly, including case.
    for (const Label& l : labels)
        if (key == QLatin1String(l.key)) return lang.pick(QString::fromUtf8(l.zh), QString::fromUtf8(l.en));
    // An unknown key is shown as it came, so an order with a period missing from the table still
    // has a label.
    return key.isEmpty() ? QStringLiteral("-") : key;
}

QStringList planFeatureTexts(const account::PlanRecord& plan, AppLanguage lang) {
    QStringList out;
    QString content = plan.content.trimmed();
    // Content is translated only when the reader's language is not Chinese and the text contains
    // CJK characters; other content passes through trimmed.
    if (!lang.chinese && foundation::containsCjk(content))
        content = foundation::translateRegionName(content, QString());
    // Tested after the translation, so neither blank content nor an empty result adds an entry.
    if (!content.isEmpty()) out << content;
    // A limit of zero or less adds no entry, here and for devices below.
    if (plan.speed_limit > 0)
        out << lang.pick(QStringLiteral("%1Mbps 速率"), QStringLiteral("%1Mbps")).arg(plan.speed_limit);
    if (plan.device_limit > 0)
        out << lang.pick(QStringLiteral("%1 台设备"), QStringLiteral("%1 devices")).arg(plan.device_limit);
    return out;
}

QString planPriceSummary(const account::PlanRecord& plan, AppLanguage lang) {
    // Without this return, min_element() would yield end() and reading its amount below would be
    // undefined.
    if (plan.prices.isEmpty()) return {};
    const auto cheapest = std::min_element(plan.prices.begin(), plan.prices.end(),
                                           [](const auto& a, const auto& b) { return a.amount < b.amount; });
    // Prices of 5400 and 1990 fen give "From ¥19.90".
    return lang.pick(QStringLiteral("%1 起"), QStringLiteral("From %1")).arg(priceText(cheapest->amount));
}

// Some keys contain others: 支付宝当面付 contains 支付宝, which contains 支付. Replacing a shorter key first
// would break up the longer one, so mind the order of matching when adding entries. The returned
// reference stays valid until the program ends.
const foundation::WordPairs& paymentWordTable() {
    static const foundation::WordPairs table = foundation::sortedMapEntries({
        {QStringLiteral("支付宝当面付"), QStringLiteral("Alipay F2F")},
        {QStringLiteral("支付宝"), QStringLiteral("Alipay")},
        {QStringLiteral("微信支付"), QStringLiteral("WeChat Pay")},
        {QStringLiteral("微信"), QStringLiteral("WeChat Pay")},
        {QStringLiteral("银行卡"), QStringLiteral("Bank Card")},
        {QStringLiteral("信用卡"), QStringLiteral("Credit Card")},
        {QStringLiteral("余额支付"), QStringLiteral("Balance")},
        {QStringLiteral("余额"), QStringLiteral("Balance")},
        {QStringLiteral("人工"), QStringLiteral("Manual")},
        {QStringLiteral("手动"), QStringLiteral("Manual")},
        {QStringLiteral("支付"), QStringLiteral("Pay")},
    });
    return table;
}

QString paymentMethodLabel(const QString& name, AppLanguage lang) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return {};
    // Names without CJK characters, such as a brand already in Latin letters, are returned trimmed
    // but otherwise unchanged.
    if (!lang.chinese && foundation::containsCjk(trimmed))
        return foundation::translateRegionName(trimmed, QStringLiteral("Payment"), paymentWordTable());
    return trimmed;
}

QString orderPlanName(const account::OrderRecord& order, AppLanguage lang) {
    if (!order.planName.isEmpty()) return lang.displaySubscriptionName(order.planName);
    return lang.pick(QStringLiteral("订阅套餐"), QStringLiteral("Subscription"));
}

QString orderDateText(qint64 createdAtMs) {
    // Zero and negative timestamps count as no date.
    if (createdAtMs < 1) return QStringLiteral("-");
    // The conversion uses the local time zone, so an order placed near midnight can show a
    // different day on a machine in another zone.
    const QDate d = QDateTime::fromMSecsSinceEpoch(createdAtMs).date();
    return QStringLiteral("%1-%2-%3")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'));
}

QString orderStatusText(qint64 status, AppLanguage lang) {
    switch (status) {
        case account::order_status::pending:
            return lang.pick(QStringLiteral("待支付"), QStringLiteral("Pending"));
        case account::order_status::processing:
            return lang.pick(QStringLiteral("开通中"), QStringLiteral("Processing"));
        case account::order_status::cancelled:
            return lang.pick(QStringLiteral("已取消"), QStringLiteral("Cancelled"));
        case account::order_status::completed:
            return lang.pick(QStringLiteral("已完成"), QStringLiteral("Completed"));
        case account::order_status::offset:
            return lang.pick(QStringLiteral("已折抵"), QStringLiteral("Offset"));
        default:
            return lang.pick(QStringLiteral("未知"), QStringLiteral("Unknown"));
    }
}

QRgb orderStatusColor(qint64 status) {
    switch (status) {
        case account::order_status::pending:
            return AppPalette::warning;
        case account::order_status::processing:
            return AppPalette::accentBright;
        case account::order_status::cancelled:
            return AppPalette::textFaint;
        case account::order_status::completed:
            return AppPalette::success;
        // Offset orders have no case of their own and share the muted colour with unknown codes.
        default:
            return AppPalette::textMuted;
    }
}

QString orderSubline(const account::OrderRecord& order, AppLanguage lang) {
    return periodLabel(order.period, lang) + QStringLiteral(" · ") + orderDateText(order.createdAtMs);
}

// A null `price` means there is no amount to show; the pointer is read only during the call.
QString buyButtonLabel(const account::PlanPrice* price, AppLanguage lang) {
    if (!price) return lang.pick(QStringLiteral("立即购买"), QStringLiteral("Buy Now"));
    return lang.pick(QStringLiteral("立即支付 %1"), QStringLiteral("Pay %1")).arg(priceText(price->amount));
}

QString expiryText(std::optional<qint64> expiredAt, AppLanguage lang) {
    // A missing expiry means unlimited, while a value that formatExpiry() returns no text for
    // becomes "-", so the two cases stay distinguishable.
    if (!expiredAt) return lang.pick(QStringLiteral("不限"), QStringLiteral("Unlimited"));
    return foundation::formatExpiry(*expiredAt).value_or(QStringLiteral("-"));
}

}  // namespace brenlow::shell::screens::plan
