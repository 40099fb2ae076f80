/*
 * Supplies the wording of the privacy notice in the chosen language. The two long bodies are fixed
 * lists of lines, built once and joined with newlines on each call, while the short labels are
 * picked from pairs. The result is a plain value, so callers may keep it; it does not follow a
 * later change of language.
 */
#include "shell/screens/privacy/privacy_texts.hpp"

#include <QStringList>

namespace brenlow::shell::screens {

namespace {

// Each entry is one paragraph, and literals that touch without a comma form a single entry. An
// empty entry becomes the blank line between sections once the lines are joined.
const QStringList& englishBody() {
    static const QStringList lines{
        QStringLiteral("To provide VPN service and account authentication, the app processes only necessary "
                       "information:"),
        QStringLiteral(
            "• Device identifier (hashed/encrypted, for anti-abuse, trial control, and account security)"),
        QStringLiteral("• Account and subscription data (expiry, next reset time, used/total traffic)"),
        QStringLiteral(
            "• Connection state, basic error codes, and performance metrics (for reliability diagnostics)"),
        QStringLiteral("• VPN configuration parameters (only to establish the tunnel)"),
        QString(),
        QStringLiteral("We do NOT collect or upload:"),
        QStringLiteral("• Browsing content, visited URLs, or detailed DNS queries"),
        QStringLiteral(
            "• Contacts, messages, photos, files, location, microphone, camera, or unrelated personal data"),
        QString(),
        QStringLiteral("Data is used only for service delivery, billing, fraud prevention, and "
                       "troubleshooting. It is not used for ad targeting or data selling."),
        QStringLiteral("If you decline, connection features will remain unavailable."),
        QString(),
        QStringLiteral("By tapping “Agree & Continue”, you acknowledge and agree to the Terms of Service and "
                       "Privacy Policy."),
    };
    return lines;
}

// Keeps the sections and their order in step with the English list: four items that are processed,
// two that are not, then use, refusal and consent. A change of meaning belongs in both.
const QStringList& chineseBody() {
    static const QStringList lines{
        QStringLiteral("为提供 VPN 服务与账号鉴权，应用仅处理必要信息："),
        QStringLiteral("• 设备标识（加密/哈希，仅用于防滥用、试用限制与账号安全）"),
        QStringLiteral("• 账号与订阅信息（到期时间、下次重置时间、已用/总流量）"),
        QStringLiteral("• 连接状态、基础错误码和性能指标（用于稳定性排障）"),
        QStringLiteral("• VPN 配置参数（仅用于建立连接）"),
        QString(),
        QStringLiteral("我们不会收集或上传："),
        QStringLiteral("• 浏览内容、访问网址、DNS 查询明细"),
        QStringLiteral("• 通讯录、短信、照片、文件、定位、麦克风、相机等与服务无关的数据"),
        QString(),
        QStringLiteral("数据仅用于服务提供、计费、防欺诈和故障排查，不用于广告定向或数据售卖。"),
        QStringLiteral("不同意本声明将无法启用连接功能。"),
        QString(),
        QStringLiteral("点击“同意并继续”即表示你已阅读并同意《服务条款》与《隐私政策》。"),
    };
    return lines;
}

}  // namespace

PrivacyTexts privacyTexts(foundation::AppLanguage language) {
    // Chinese comes first, then English. Both are plain character pointers, so swapped arguments
    // would compile and show the wrong language.
    const auto pick = [&](const char* zh, const char* en) {
        return language.pick(QString::fromUtf8(zh), QString::fromUtf8(en));
    };
    // The last body line quotes the agree label in both languages, so renaming that button means
    // editing both lists too. The dialog recognises its terms link by comparing with viewTerms,
    // which must stay different from viewPrivacy.
    return PrivacyTexts{
        .title = pick("隐私与服务声明", "Privacy & Service Notice"),
        .body = (language.chinese ? chineseBody() : englishBody()).join(QLatin1Char('\n')),
        .viewTerms = pick("查看服务条款", "View Terms"),
        .viewPrivacy = pick("查看隐私政策", "View Privacy Policy"),
        .decline = pick("不同意", "Decline"),
        .agree = pick("同意并继续", "Agree & Continue"),
        .refusal = pick("请先同意隐私与服务声明后再继续使用",
                        "Please agree to the privacy and service notice before continuing"),
        .linkFailure = pick("无法打开链接，请稍后重试", "Unable to open the link, please try again later"),
    };
}

}  // namespace brenlow::shell::screens
