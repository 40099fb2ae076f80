/*
 * Converts the two mode choices to words in the preference store and back. Both reads go through
 * readChoice, which normalises the raw text and lets through just the two words of that setting,
 * so the conversion after it is a plain choice between two. Writes use the same printers that
 * supply the words for the reads, which keeps both sides in step.
 */
#include "connection/modes/settings_store.hpp"

namespace brenlow::connection {

using foundation::EngineMode;
using foundation::RoutingMode;

namespace {
// Renaming a key would make choices already stored read as absent.
const QString kRoutingKey = QStringLiteral("routing_mode_v1");
const QString kEngineKey = QStringLiteral("engine_mode_v1");
}  // namespace

// Cannot report an unknown text: "wintun" gives systemProxy, where readEngineMode gives nothing.
foundation::EngineMode engineModeFromText(const QString& text) {
    return text.trimmed().toLower() == foundation::engineModeText(EngineMode::tun) ? EngineMode::tun
                                                                                 : EngineMode::systemProxy;
}

// `a` and `b` must be trimmed and lower-case already, as the stored text alone is normalised: "
// TUN " matches "tun".
std::optional<QString> SettingsStore::readChoice(const QString& key, const QString& a,
                                                 const QString& b) const {
    const auto raw = prefs_.getString(key);
    if (!raw) return std::nullopt;
    const QString v = raw->trimmed().toLower();
    if (v == a || v == b) return v;
    return std::nullopt;
}

std::optional<RoutingMode> SettingsStore::readRoutingMode() const {
    const QString global = foundation::routingModeName(RoutingMode::global);
    const auto text = readChoice(kRoutingKey, foundation::routingModeName(RoutingMode::rule), global);
    if (!text) return std::nullopt;
    return *text == global ? RoutingMode::global : RoutingMode::rule;
}

void SettingsStore::persistRoutingMode(RoutingMode mode) {
    prefs_.setString(kRoutingKey, foundation::routingModeName(mode));
}

std::optional<EngineMode> SettingsStore::readEngineMode() const {
    const auto text = readChoice(kEngineKey, foundation::engineModeText(EngineMode::tun),
                                 foundation::engineModeText(EngineMode::systemProxy));
    if (!text) return std::nullopt;
    // One of the two words by now, so the fallback to systemProxy stands for "proxy" alone.
    return engineModeFromText(*text);
}

void SettingsStore::saveEngineMode(EngineMode mode) {
    prefs_.setString(kEngineKey, foundation::engineModeText(mode));
}

}  // namespace brenlow::connection
