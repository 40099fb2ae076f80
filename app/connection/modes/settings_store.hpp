#pragma once
// Typed access to the two mode choices in the preference store, the one place where a mode is
// text. Stored texts are read trimmed and lower-cased; anything but the two known words counts as
// absent. The words are foundation's printers' ("rule"/"global", "tun"/"proxy").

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

    // The stored "rule" or "global", else nothing.
    std::optional<foundation::RoutingMode> readRoutingMode() const;
    void persistRoutingMode(foundation::RoutingMode mode);
    // The stored "tun" or "proxy", else nothing.
    std::optional<foundation::EngineMode> readEngineMode() const;
    void saveEngineMode(foundation::EngineMode mode);

  private:
    std::optional<QString> readChoice(const QString& key, const QString& a, const QString& b) const;

    foundation::PreferenceStore& prefs_;
};

}  // namespace brenlow::connection
