/*
 * Assembles the service settings from compiled-in values and environment overrides and keeps them
 * in one static object. The first call to backendSettings builds it; later changes to the
 * environment show only after reloadBackendSettings. That assigns into the same object, so
 * references already handed out stay valid and see the new values.
 */
#include "foundation/backend_settings.hpp"

#include <QProcessEnvironment>

#include <cctype>

#include "foundation/stored_values.hpp"

namespace brenlow::foundation {
namespace {

// Compiled-in values, scrambled with the built-in key so they do not show as plain text.
constexpr const char* kScramblerKey = "Br3nl0w-k3y-2026";
constexpr const char* kDefaultApiBases[] = {
    "2a06471e1f0a58020a431003504257582e1d4440094816401b5f1c",
    "2a06471e1f0a58020a43101f1c5240532c1e5c1942550f4c06431548",
    "2a06471e1f0a58020a43101e1c5240532c1e5c1942550f4c06431548",
};
constexpr const char* kFirstSubscribeBase = "2a06471e1f0a580218461b03504257582e1d4440094816401b5f1c";
constexpr const char* kSecondSubscribeBase = "2a06471e1f0a580218461b1f1c5240532c1e5c1942550f4c06431548";
constexpr const char* kDirectApiHost = "261b410b0f44594f195617415d471c533a135e1e0055";
constexpr const char* kOrderPageBase = "2a06471e1f0a58021c440e03504257582e1d4440094816401b5f1c";
constexpr const char* kSubscribeKeyMaterial =
    "9bf98a5d60193a0230045a2dd7fe9d21d15548a44e2607bf2fe35d7c09ac245f";

QString restore(const StringUnscrambler& u, const char* hex) {
    return u.unscramble(QString::fromLatin1(hex)).value_or(QString());
}

BackendSettings build() {
    const auto env = QProcessEnvironment::systemEnvironment();
    BackendSettings s;
    s.scramblerKey = env.value("BRENLOW_SCRAMBLER_KEY", QString::fromLatin1(kScramblerKey)).toUtf8();
    // Compiled-in values are restored with the compiled-in key even when BRENLOW_SCRAMBLER_KEY is
    // set; the override reaches only s.scramblerKey.
    const StringUnscrambler builtIn{QByteArray(kScramblerKey)};
    // A variable that is set but empty gives an empty list, not the built-in bases.
    if (env.contains("BRENLOW_API_BASES")) {
        s.defaultApiBases = env.value("BRENLOW_API_BASES").split(',', Qt::SkipEmptyParts);
    } else {
        for (const char* hex : kDefaultApiBases)
            s.defaultApiBases << restore(builtIn, hex);
    }
    // Overrides are taken as plain text; only the built-in defaults are unscrambled.
    s.firstSubscribeBase = env.value("BRENLOW_SUBSCRIBE_BASE_1", restore(builtIn, kFirstSubscribeBase));
    s.secondSubscribeBase = env.value("BRENLOW_SUBSCRIBE_BASE_2", restore(builtIn, kSecondSubscribeBase));
    s.directApiHost = env.value("BRENLOW_DIRECT_API_HOST", restore(builtIn, kDirectApiHost));
    s.orderPageBase = env.value("BRENLOW_ORDER_PAGE_BASE", restore(builtIn, kOrderPageBase));
    bool portOk = false;
    const int port = env.value("BRENLOW_SUBSCRIBE_PORT").toInt(&portOk);
    // An unset variable, "abc", 0 or 70000 leaves the default 8443 in place.
    if (portOk && port > 0 && port < 65536) s.subscribePort = port;
    // A malformed override yields empty key material and does not fall back to the built-in one.
    s.subscribeKeyMaterial = subscribeKeyMaterialFromHex(
        env.value("BRENLOW_SUB_KEY_MATERIAL", QString::fromLatin1(kSubscribeKeyMaterial)));
    return s;
}

BackendSettings& current() {
    static BackendSettings settings = build();
    return settings;
}

}  // namespace

const BackendSettings& backendSettings() {
    return current();
}

void reloadBackendSettings() {
    // Call this while no other thread is reading the settings, since they are overwritten in
    // place.
    current() = build();
}

QString restoreBuiltInValue(const char* hex) {
    return restore(StringUnscrambler{QByteArray(kScramblerKey)}, hex);
}

QByteArray subscribeKeyMaterialFromHex(const QString& hex) {
    const QString t = hex.trimmed();
    if (t.size() != 64) return {};
    // The digits are checked first because fromHex skips invalid characters and would return a
    // shorter key.
    for (QChar c : t) {
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1()))) return {};
    }
    return QByteArray::fromHex(t.toLatin1());
}

}  // namespace brenlow::foundation
