/*
 * Sorts error texts by searching them for fixed phrases, without regard to case. The fatal list
 * starts from the VPN-permission list, so a text that isVpnPermissionError accepts also counts as
 * fatal when tested against fatalStartKeywords.
 */
#include "foundation/error_keywords.hpp"

namespace brenlow::foundation {

// One hit is enough and the search is for substrings, so "errno=28" is found inside a longer
// message. An empty list gives false; an empty keyword would match every text.
bool containsAnyKeyword(const QString& text, const QStringList& keywords) {
    const QString lower = text.toLower();
    for (const QString& k : keywords)
        if (lower.contains(k.toLower())) return true;
    return false;
}

// Only texts that name the VPN permission itself: a generic "permission denied" or "permission
// required" also reads the administrator-rights refusal and plain file errors as a VPN prompt.
const QStringList& vpnPermissionKeywords() {
    static const QStringList keywords = {
        QStringLiteral("需要允许 VPN"),
        QStringLiteral("允许 VPN 配置"),
        QStringLiteral("VPN 权限"),
        QStringLiteral("VPN_DENIED"),
        QStringLiteral("VPN_PERMISSION_REQUIRED"),
        QStringLiteral("vpn permission"),
    };
    return keywords;
}

// Built on the first call and kept for the life of the program, so the reference stays valid. A
// phrase added to vpnPermissionKeywords() joins this list too.
const QStringList& fatalStartKeywords() {
    static const QStringList keywords =
        vpnPermissionKeywords() + QStringList{
                                      QStringLiteral("SERVICE_UNAVAILABLE"),
                                      QStringLiteral("服务暂时不可用"),
                                      QStringLiteral("INSTALL_INTEGRITY_MISSING_CORE"),
                                      QStringLiteral("LOCAL_STORAGE_FULL"),
                                      QStringLiteral("核心组件缺失"),
                                      QStringLiteral("core component missing"),
                                      QStringLiteral("存储空间不足"),
                                      QStringLiteral("no space left on device"),
                                      QStringLiteral("errno = 28"),
                                      QStringLiteral("errno=28"),
                                      QStringLiteral("TUN 驱动缺失"),
                                      QStringLiteral("wintun.dll"),
                                  };
    return keywords;
}

bool isVpnPermissionError(const QString& text) {
    return containsAnyKeyword(text, vpnPermissionKeywords());
}

}  // namespace brenlow::foundation
