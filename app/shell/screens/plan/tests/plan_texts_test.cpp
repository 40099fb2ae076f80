/*
 * Pins the exact wording that the plan and order screens show, in English and in Chinese: prices,
 * billing periods, feature chips, payment methods, order lines and expiry. The tests run small
 * tables or hand-filled records through free functions and compare whole strings, so a changed
 * space or fallback word fails here. Dates are built from local time and expected back as local
 * text, which keeps the results the same in different time zones.
 */
#include "shell/screens/plan/plan_texts.hpp"

#include <gtest/gtest.h>

#include <QDateTime>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::screens::plan {
namespace {

// The flag tells whether Chinese is chosen, so false selects the English wording.
const AppLanguage kEnglish{false};
const AppLanguage kChinese{true};

TEST(PlanTexts, PricesAndPeriods) {
    // Amounts are in fen, a hundredth of a yuan. Whole yuan drop the decimals (2000 gives 20), the
    // others keep two places (1990 gives 19.90, 5 gives 0.05), and a minus sign stays in front
    // (-150 gives -1.50).
    for (const auto& [fen, text] : std::vector<std::pair<qint64, QString>>{
             {2000, "20"}, {1990, "19.90"}, {5, "0.05"}, {0, "0"}, {100001, "1000.01"}, {-150, "-1.50"}})
        EXPECT_EQ(formatYuan(fen), text) << fen;
    EXPECT_EQ(priceText(1990), QString::fromUtf8("¥19.90"));

    struct Period {
        const char* key;
        const char* en;
        const char* zh;
    };
    // The last two rows fix the fallbacks: a key without a label comes back unchanged in both
    // languages, and an empty key becomes a dash.
    for (const Period& p :
         {Period{"month_price", "Monthly", "月付"}, Period{"quarter_price", "Quarterly", "季付"},
          Period{"half_year_price", "Half-year", "半年付"}, Period{"year_price", "Yearly", "年付"},
          Period{"two_year_price", "Two years", "两年付"},
          Period{"three_year_price", "Three years", "三年付"}, Period{"onetime_price", "One-time", "一次性"},
          Period{"reset_price", "reset_price", "reset_price"}, Period{"", "-", "-"}}) {
        EXPECT_EQ(periodLabel(p.key, kEnglish), QString::fromUtf8(p.en));
        EXPECT_EQ(periodLabel(p.key, kChinese), QString::fromUtf8(p.zh));
    }

    account::PlanRecord plan;
    plan.prices = {{"month_price", 2000}, {"year_price", 19900}};
    EXPECT_EQ(planPriceSummary(plan, kEnglish), QString::fromUtf8("From ¥20"));
    EXPECT_EQ(planPriceSummary(plan, kChinese), QString::fromUtf8("¥20 起"));
    // A null price stands for no period chosen yet and gives the plain label; with a price the
    // amount joins it, 19900 fen reading as ¥199.
    EXPECT_EQ(buyButtonLabel(nullptr, kEnglish), "Buy Now");
    EXPECT_EQ(buyButtonLabel(&plan.prices[1], kChinese), QString::fromUtf8("立即支付 ¥199"));
    EXPECT_EQ(buyButtonLabel(&plan.prices[0], kEnglish), QString::fromUtf8("Pay ¥20"));
}

TEST(PlanTexts, PlanFeaturesAndPaymentMethodNames) {
    account::PlanRecord plan;
    plan.content = "Fast & stable";
    plan.speed_limit = 300;
    plan.device_limit = 3;
    // The order of the chips is part of the check: the plan's own text, then speed, then devices.
    EXPECT_EQ(planFeatureTexts(plan, kEnglish), (QStringList{"Fast & stable", "300Mbps", "3 devices"}));
    EXPECT_EQ(
        planFeatureTexts(plan, kChinese),
        (QStringList{"Fast & stable", QString::fromUtf8("300Mbps 速率"), QString::fromUtf8("3 台设备")}));
    plan.content = QString::fromUtf8("说明内容");  // no English words for it: no chip in English
    // A limit of zero adds no chip, so neither 0Mbps nor 0 devices is expected.
    plan.speed_limit = plan.device_limit = 0;
    EXPECT_TRUE(planFeatureTexts(plan, kEnglish).isEmpty());
    EXPECT_EQ(planFeatureTexts(plan, kChinese), QStringList{QString::fromUtf8("说明内容")});

    struct Method {
        const char* name;
        const char* en;
    };
    // 支付宝当面付 begins with 支付宝 yet has a label of its own, so matching the shorter name must not
    // win. A Chinese name without a translation becomes the general Payment, a Latin name is kept
    // but trimmed, and a blank one stays empty.
    for (const Method& m :
         {Method{"支付宝当面付", "Alipay F2F"}, Method{"支付宝", "Alipay"}, Method{"微信", "WeChat Pay"},
          Method{"微信支付", "WeChat Pay"}, Method{"余额支付", "Balance"},
          Method{"银行卡支付", "Bank Card Pay"}, Method{"人工充值", "Manual"}, Method{"神秘", "Payment"},
          Method{" USDT ", "USDT"}, Method{"  ", ""}}) {
        EXPECT_EQ(paymentMethodLabel(QString::fromUtf8(m.name), kEnglish), QString::fromUtf8(m.en)) << m.name;
    }
    EXPECT_EQ(paymentMethodLabel(QString::fromUtf8("支付宝"), kChinese), QString::fromUtf8("支付宝"));
}

TEST(PlanTexts, OrderLinesAndBadges) {
    struct Status {
        qint64 code;
        const char* en;
        const char* zh;
        QRgb color;
    };
    using kit::AppPalette;
    // Codes 7 and -1 stand for values outside the known 0 to 4: they must give the Unknown text
    // and the muted colour instead of failing.
    for (const Status& s : {Status{0, "Pending", "待支付", AppPalette::warning},
                            Status{1, "Processing", "开通中", AppPalette::accentBright},
                            Status{2, "Cancelled", "已取消", AppPalette::textFaint},
                            Status{3, "Completed", "已完成", AppPalette::success},
                            Status{4, "Offset", "已折抵", AppPalette::textMuted},
                            Status{7, "Unknown", "未知", AppPalette::textMuted},
                            Status{-1, "Unknown", "未知", AppPalette::textMuted}}) {
        EXPECT_EQ(orderStatusText(s.code, kEnglish), QString::fromUtf8(s.en));
        EXPECT_EQ(orderStatusText(s.code, kChinese), QString::fromUtf8(s.zh));
        EXPECT_EQ(orderStatusColor(s.code), s.color);
    }
    // Half past eleven at night is already the next day in UTC for zones west of it, so formatting
    // in UTC would show 2024-03-08 there.
    const qint64 at = QDateTime(QDate(2024, 3, 7), QTime(23, 30), Qt::LocalTime).toMSecsSinceEpoch();
    EXPECT_EQ(orderDateText(at), "2024-03-07");
    // Zero milliseconds means that no date is set, not a day in 1970.
    EXPECT_EQ(orderDateText(0), "-");
    account::OrderRecord order;
    order.period = "year_price";
    order.createdAtMs = at;
    EXPECT_EQ(orderSubline(order, kEnglish), QString::fromUtf8("Yearly · 2024-03-07"));
    // The plan name is still empty here, which brings the general word; once it is set below, the
    // name itself is shown.
    EXPECT_EQ(orderPlanName(order, kEnglish), "Subscription");
    EXPECT_EQ(orderPlanName(order, kChinese), QString::fromUtf8("订阅套餐"));
    order.planName = "Pro";
    EXPECT_EQ(orderPlanName(order, kEnglish), "Pro");
}

TEST(PlanTexts, ExpiryText) {
    EXPECT_EQ(expiryText(std::nullopt, kEnglish), "Unlimited");
    EXPECT_EQ(expiryText(std::nullopt, kChinese), QString::fromUtf8("不限"));
    // Expiry is counted in seconds, while the order date above takes milliseconds; mixing the two
    // would shift the date by a factor of 1000.
    const qint64 at = QDateTime(QDate(2030, 1, 2), QTime(3, 4), Qt::LocalTime).toSecsSinceEpoch();
    EXPECT_EQ(expiryText(at, kEnglish), "2030-01-02 03:04");
}

}  // namespace
}  // namespace brenlow::shell::screens::plan
