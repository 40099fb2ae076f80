/*
 * Picks a title and advice for a connection error by searching the lower-cased text for known
 * substrings, and returns them with the error text as detail. mapErrorHint fills the detail first,
 * then walks the ordered table from rules(); containsNeedle judges each needle, and the first
 * match ends the search. A text that fits no rule, an empty one included, gets the general title
 * and advice.
 */
#include "shell/kit/error_hint.hpp"

#include <QStringList>
#include <algorithm>
#include <array>

namespace brenlow::shell::kit {

namespace {

// Needles have to be lower case, since they are compared with lower-cased text, and not empty,
// since containsNeedle reads their first and last characters.
struct Rule {
    QStringList needles;
    const char* titleEn;
    const char* titleZh;
    const char* hintEn;
    const char* hintZh;
};

// "tunnel handshake timed out" fits both the network and the core rule and gets the network advice
// because that rule stands first. mapErrorHint skips the VPN rule by its index 1, so moving that
// rule means changing the test there too.
const std::array<Rule, 5>& rules() {
    // Order matters: the first rule with a matching substring decides.
    static const std::array<Rule, 5> table{{
        {{"local_storage_full", "no space left on device", "errno = 28", "errno=28", "存储空间不足"},
         "Device storage is full", "设备存储空间不足", "Free up device storage, then connect again.",
         "请清理设备存储空间后再连接。"},
        {{"permission", "vpn permission", "vpn 权限", "allow vpn", "授权"}, "VPN permission required",
         "需要系统 VPN 权限", "Allow the system VPN permission, then connect again.", "请允许系统 VPN 权限后再连接。"},
        {{"401", "403", "token", "subscription", "subscribe", "no active", "expired", "订阅", "节点", "登录", "套餐"},
         "Account or subscription needs attention", "账号或订阅需要处理",
         "Make sure you are logged in and your subscription is active.", "请确认账号已登录且订阅仍有效。"},
        {{"timeout", "timed out", "socketexception", "network is unreachable", "connection refused",
          "connection reset", "handshake", "certificate", "tls", "网络"},
         "Network connection issue", "网络连接异常", "Check the network and try again, or switch nodes later.",
         "请检查网络后重试，或稍后切换节点。"},
        {{"core", "tessel", "startcore", "not ready", "ne ", "tunnel", "核心"}, "Core startup issue", "核心启动异常",
         "Try connecting again; if it still fails, restart the device.", "请重试连接；如果仍失败，重启设备后再试。"},
    }};
    return table;
}

bool isAsciiAlnum(QChar c) { return c.unicode() < 128 && c.isLetterOrNumber(); }
bool isDigit(QChar c) { return c.unicode() < 128 && c.isDigit(); }

// Status codes and words match whole: "1401" is not "401", "scored" is not "core". A needle that
// ends in a blank ("ne ") is meant as a word ending and keeps its plain match.
bool containsNeedle(const QString& text, const QString& needle) {
    const bool numeric = std::all_of(needle.begin(), needle.end(), isDigit);
    // A Chinese needle sets neither flag, as its ends are not ASCII, and so matches anywhere in
    // the text.
    const bool wordStart = isAsciiAlnum(needle.front()) && !needle.endsWith(QLatin1Char(' '));
    const bool wordEnd = isAsciiAlnum(needle.back());
    // A rejected hit does not end the search: in "scored core" the first "core" fails and the
    // second matches. At the ends of the text the null QChar counts as a boundary.
    for (qsizetype i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + 1)) {
        const QChar before = i > 0 ? text.at(i - 1) : QChar();
        const qsizetype end = i + needle.size();
        const QChar after = end < text.size() ? text.at(end) : QChar();
        if (numeric) {
            // Letters may touch a number, so "http401" still matches "401".
            if (!isDigit(before) && !isDigit(after)) return true;
            continue;
        }
        if (wordStart && isAsciiAlnum(before)) continue;
        if (wordEnd && isAsciiAlnum(after)) continue;
        return true;
    }
    return false;
}

// The administrator-rights failure of a TUN start mentions permission but is not the system's VPN
// permission; its own advice comes with the administrator dialog.
bool isAdministratorRightsText(const QString& lower) {
    return lower.contains(QLatin1String("administrator")) || lower.contains(QStringLiteral("管理员"));
}

}  // namespace

ErrorHint mapErrorHint(const QString& errorText, foundation::AppLanguage language) {
    const QString trimmed = errorText.trimmed();
    const QString defaultHint = language.pick(QStringLiteral("请重试；如果仍失败，请提交工单并附带日志。"),
                                              QStringLiteral("Try again; if it still fails, submit a ticket with logs."));
    ErrorHint out;
    if (!trimmed.isEmpty()) {
        if (language.chinese)
            out.detail = trimmed;
        else if (foundation::containsCjk(trimmed))
            out.detail = language.errorTextFor(trimmed, defaultHint);
        else
            out.detail = trimmed;
    }
    const QString lower = trimmed.toLower();
    const bool adminRights = isAdministratorRightsText(lower);
    for (std::size_t r = 0; r < rules().size(); ++r) {
        const auto& rule = rules()[r];
        // The later rules still apply: an administrator text that names the tunnel ends up with
        // the core advice.
        if (r == 1 && adminRights) continue;
        for (const auto& needle : rule.needles) {
            if (!containsNeedle(lower, needle)) continue;
            // pick takes the Chinese text first, the reverse of the field order in Rule.
            out.title = language.pick(QString::fromUtf8(rule.titleZh), QString::fromUtf8(rule.titleEn));
            out.hint = language.pick(QString::fromUtf8(rule.hintZh), QString::fromUtf8(rule.hintEn));
            return out;
        }
    }
    out.title = language.pick(QStringLiteral("连接失败"), QStringLiteral("Connection failed"));
    out.hint = defaultHint;
    return out;
}

}  // namespace brenlow::shell::kit
