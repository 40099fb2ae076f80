#pragma once
// Typed access to the two mode choices in the preference store. Stored texts are read trimmed
// and lower-cased; anything but the two known words counts as absent.

#include <QString>

#include <optional>

#include "foundation/node_model.hpp"
#include "foundation/preference_store.hpp"

namespace brenlow::connection {

// tun for "tun" (trimmed, any case), systemProxy for anything else.
foundation::EngineMode engineModeFromText(const QString& text);

class SettingsStore {
  public:
    explicit SettingsStore(foundation::PreferenceStore& prefs) : prefs_(prefs) {}

    // "rule" or "global", else nothing.
    std::optional<QString> readRoutingMode() const;
    // "rule" for a text that reads as rule, "global" for anything else.
    void persistRoutingMode(const QString& text);
    // "tun" or "proxy", else nothing.
    std::optional<QString> readEngineMode() const;
    // "tun" for a text that reads as tun, "proxy" for anything else.
    void saveEngineMode(const QString& text);

  private:
    std::optional<QString> readChoice(const QString& key, const QString& a, const QString& b) const;

    foundation::PreferenceStore& prefs_;
};

}  // namespace brenlow::connection
