#pragma once
// The texts of the PLAN tab and the plans sheet, in both languages: prices and periods, plan
// features, payment method names, order lines and status badges, the expiry line and the rules
// that decide what the tab shows. Pure functions.
#include <QRgb>
#include <QString>
#include <QStringList>
#include <optional>

#include "account/order_records.hpp"
#include "foundation/language.hpp"

namespace brenlow::shell::screens::plan {

using foundation::AppLanguage;

// Fen as yuan: no decimals for whole yuan, else exactly two (2000 -> "20", 1990 -> "19.90").
QString formatYuan(qint64 fen);
// "¥" and formatYuan.
QString priceText(qint64 fen);
QString periodLabel(const QString& priceKey, AppLanguage lang);
// The content, the speed and the device limit, each only when it applies.
QStringList planFeatureTexts(const account::PlanRecord& plan, AppLanguage lang);
// "From ¥<smallest price>".
QString planPriceSummary(const account::PlanRecord& plan, AppLanguage lang);
QString paymentMethodLabel(const QString& name, AppLanguage lang);
const foundation::WordPairs& paymentWordTable();

QString orderPlanName(const account::OrderRecord& order, AppLanguage lang);
// The local calendar date of the order, "-" without one.
QString orderDateText(qint64 createdAtMs);
QString orderStatusText(qint64 status, AppLanguage lang);
QRgb orderStatusColor(qint64 status);
// "<period label> · <date>".
QString orderSubline(const account::OrderRecord& order, AppLanguage lang);

// The buy button: "Buy Now" without a price, else "Pay ¥<amount>".
QString buyButtonLabel(const account::PlanPrice* price, AppLanguage lang);

// "Unlimited" without an expiry, else its local date and time.
QString expiryText(std::optional<qint64> expiredAt, AppLanguage lang);
// The shortcut tiles stand side by side from this width on, else stacked.
inline constexpr int kShortcutsSideBySideWidth = 520;

}  // namespace brenlow::shell::screens::plan
