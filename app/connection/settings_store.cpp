/*
 * Keeps the routing and engine choices in the preference store as one of two fixed words each.
 * Reads and writes treat an unknown word differently: a read gives nothing, so the caller picks
 * the default, while a write stores a fallback word.
 */
#include "connection/settings_store.hpp"

namespace brenlow::connection {

namespace {
const QString kRoutingKey = QStringLiteral("routing_mode_v1");
const QString kEngineKey = QStringLiteral("engine_mode_v1");
}  // namespace

foundation::EngineMode engineModeFromText(const QString& text) {
    return text.trimmed().toLower() == QLatin1String("tun") ? foundation::EngineMode::tun
                                                            : foundation::EngineMode::systemProxy;
}

std::optional<QString> SettingsStore::readChoice(const QString& key, const QString& a,
                                                 const QString& b) const {
    const auto raw = prefs_.getString(key);
    if (!raw) return std::nullopt;
    const QString v = raw->trimmed().toLower();
    // Only the stored text is normalised, so a and b must be passed trimmed and in lower case; a
    // stored " TUN " then comes back as "tun".
    if (v == a || v == b) return v;
    return std::nullopt;
}

std::optional<QString> SettingsStore::readRoutingMode() const {
    return readChoice(kRoutingKey, QStringLiteral("rule"), QStringLiteral("global"));
}

void SettingsStore::persistRoutingMode(const QString& text) {
    // Any other text, the empty one included, is stored as "global", and a later readRoutingMode
    // returns that word, not nothing.
    prefs_.setString(kRoutingKey, text.trimmed().toLower() == QLatin1String("rule")
                                      ? QStringLiteral("rule")
                                      : QStringLiteral("global"));
}

std::optional<QString> SettingsStore::readEngineMode() const {
    return readChoice(kEngineKey, QStringLiteral("tun"), QStringLiteral("proxy"));
}

void SettingsStore::saveEngineMode(const QString& text) {
    prefs_.setString(kEngineKey, engineModeFromText(text) == foundation::EngineMode::tun
                                     ? QStringLiteral("tun")
                                     : QStringLiteral("proxy"));
}

}  // namespace brenlow::connection
