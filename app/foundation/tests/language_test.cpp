/*
 * Checks the texts a user sees in Chinese and English: the language picked from a locale, messages
 * for raw errors, translated region and plan names, expiry times and account names. Most cases are
 * tables of input and expected text run through one call. A shared pattern is the fallback: what
 * cannot be translated or is blank gives way to a generic text, a caller's text or the next best
 * value.
 */
#include "foundation/language.hpp"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "testing/qt_gtest.hpp"

namespace brenlow::foundation {
namespace {

// The flag says whether the interface is Chinese; the tests below run the same inputs through
// both.
const AppLanguage zh{true};
const AppLanguage en{false};

TEST(Language, LocaleGivesUiLanguageAndRequestTag) {
    struct Case {
        QLocale locale;
        bool chinese;
        const char* tag;
    } cases[] = {
        {QLocale(QLocale::Chinese, QLocale::China), true, "zh-CN"},
        {QLocale(QLocale::Chinese, QLocale::Taiwan), true, "zh-TW"},
        {QLocale(QLocale::Chinese, QLocale::HongKong), true, "zh-TW"},
        {QLocale(QLocale::Chinese, QLocale::Macao), true, "zh-TW"},
        {QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Singapore), true, "zh-TW"},
        {QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::Singapore), true, "zh-CN"},
        {QLocale(QLocale::English, QLocale::UnitedStates), false, "en-US"},
        {QLocale("iw_IL"), false, "en-US"},
        {QLocale(QLocale::Japanese, QLocale::Japan), false, "en-US"},
    };
    // Within Chinese, the region decides between the two tags unless a script is given: Singapore
    // appears once with each script and gets a different tag. The languages without a translation,
    // Japanese among them, fall back to en-US.
    for (const auto& c : cases) {
        EXPECT_EQ(isChineseLocale(c.locale), c.chinese) << c.locale.name();
        EXPECT_EQ(languageTagFor(c.locale), c.tag) << c.locale.name();
    }
}

TEST(Language, UserMessages) {
    struct Case {
        AppLanguage lang;
        QString error;
        QString shown;
    } cases[] = {
        {en, "Exception: connect timeout after 12s", "Request timed out, please retry"},
        {zh, "Exception: connect timeout after 12s", "请求超时，请重试"},
        {en, "  ", "Request failed, please check your network"},
        {zh, "", "网络请求失败，请检查网络"},
        {en, "Exception:   ", "Request failed, please check your network"},
        {en, "PlatformException(io, No space left on device, null)",
         "Device storage is full. Free up space and try again"},
        {en, "PlatformException(io, , null)", "PlatformException(io, , null)"},
        {en, "CERTIFICATE_VERIFY_FAILED: unable to get local issuer certificate",
         "Server certificate verification failed. Check system time and Windows root certificates"},
        // timeout together with password falls through to the password rows.
        {en, "password timeout: incorrect password", "Incorrect account or password"},
        {zh, "password timeout: incorrect password", "账号或密码错误"},
        {en, "核心组件缺失", "Core component missing, please reinstall"},
        {zh, "Email code is invalid", "验证码错误，请重新获取"},
        {en, "Email code is invalid", "Email code is invalid"},
        {en, "token 无效", "Session expired, please log in again"},
        {en, "服务器开小差了", "Request failed, please check your network"},
        {zh, "服务器开小差了", "服务器开小差了"},
        {en, "Something odd", "Something odd"},
    };
    // The "Exception:" prefix does not count as content, so a message with nothing after it is
    // treated like a blank one. Unknown Chinese text is replaced by the generic message in English
    // but shown unchanged in Chinese; unknown English text passes through.
    for (const auto& c : cases)
        EXPECT_EQ(c.lang.userMessageFor(c.error), c.shown) << c.error;
    // A text supplied by the caller takes the place of the generic network message.
    EXPECT_EQ(en.errorTextFor("服务器开小差了", QString("Login failed")), "Login failed");
}

TEST(Language, RegionAndSubscriptionNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"香港 高级 月付", "Hong Kong Premium Monthly"},
        {"印度尼西亚01", "Indonesia 01"},
        {"低倍率专线", "Low Rate Dedicated"},
        {"【美国】洛杉矶 / 原生", "[United States] / Native"},
        {"日本（大阪）｜01", "Japan ()｜01"},
        {"  - 新加坡 -  ", "Singapore"},
        {"某某某", "FALLBACK"},
    };
    // Longer names have to win over their own beginnings: 印度尼西亚 starts with 印度, the name of
    // another country. Words without a translation are dropped, so 洛杉矶 vanishes and 大阪 leaves
    // empty parentheses; when nothing remains, the fallback is returned.
    for (const auto& c : cases)
        EXPECT_EQ(translateRegionName(QString::fromUtf8(c.in), "FALLBACK"), QString::fromUtf8(c.out)) << c.in;
    EXPECT_EQ(en.displaySubscriptionName(" 香港 高级 月付 "), "Hong Kong Premium Monthly");
    EXPECT_EQ(en.displaySubscriptionName("某某"), "Subscription");
    EXPECT_EQ(zh.displaySubscriptionName(" 香港 高级 "), "香港 高级");
    EXPECT_EQ(en.displaySubscriptionName("  "), "");
    // 月 is also the start of 月付, so the longer key must come first or "月付" would be matched as
    // "Month" with a character left over.
    const WordPairs plans = sortedMapEntries({{"月", "Month"}, {"月付", "Monthly"}});
    EXPECT_EQ(plans.front().first, "月付");
    EXPECT_EQ(translateRegionName("香港月付", "F", plans), "Monthly");
    EXPECT_TRUE(containsCjk("a香b"));
    // The full-width bar is not counted as CJK, which fits the row above where it survives
    // translation.
    EXPECT_FALSE(containsCjk("abc ｜"));
}

TEST(Language, ExpiryAndAccountName) {
    // Built in local time, so the expected text does not depend on the machine's time zone.
    const qint64 secs = QDateTime(QDate(2025, 3, 7), QTime(9, 5)).toSecsSinceEpoch();
    EXPECT_EQ(formatExpiry(secs), "2025-03-07 09:05");
    EXPECT_EQ(formatExpiry(8'640'000'000'001LL), std::nullopt);
    // A trial account is named by its kind even though it has an id. Other accounts use the
    // trimmed id, then the e-mail address when the id is blank, then the word for unknown.
    EXPECT_EQ(accountDisplayName(AccountKind::trial, QString("T-123"), std::nullopt, en), "Trial account");
    EXPECT_EQ(accountDisplayName(AccountKind::trial, QString("T-123"), std::nullopt, zh), "试用账号");
    EXPECT_EQ(accountDisplayName(AccountKind::account, QString(" id7 "), QString("a@b.c"), en), "id7");
    EXPECT_EQ(accountDisplayName(AccountKind::account, QString(" "), QString("a@b.c"), en), "a@b.c");
    EXPECT_EQ(accountDisplayName(AccountKind::account, std::nullopt, std::nullopt, zh), "未知");
}

}  // namespace
}  // namespace brenlow::foundation
