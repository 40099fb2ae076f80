#pragma once
// The wait between two e-mail code requests: whole seconds counted down once a second on the
// injected clock. With a preference key the deadline is kept in the preference store, so the
// wait survives closing the dialog and restarting the app; the key goes when the count ends.
#include <QString>
#include <functional>

#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/preference_store.hpp"

namespace brenlow::shell::screens {

inline constexpr qint64 kCodeCooldownMs = 60000;

// "Send Code" while no wait runs, else the remaining seconds followed by "s" in both languages.
QString sendCodeLabel(int cooldownSeconds, foundation::AppLanguage language);

class CodeCooldown {
  public:
    // `prefs` and `key` only for a stored cooldown; `changed` after every change of seconds().
    CodeCooldown(foundation::Clock& clock, std::function<void()> changed,
                 foundation::PreferenceStore* prefs = nullptr, QString key = {});
    ~CodeCooldown();
    CodeCooldown(const CodeCooldown&) = delete;
    CodeCooldown& operator=(const CodeCooldown&) = delete;

    // Counts down to `deadlineMs` (wall time, Unix ms), writing it to the preference when `store`
    // is set. A deadline that is not in the future changes nothing and stores nothing.
    void startUntil(qint64 deadlineMs, bool store);
    // A fresh wait of 60 s from now, stored when the cooldown has a preference key.
    void startFresh();
    // Picks up the stored deadline without storing it again; nothing when there is none.
    void restore();
    // Stops counting; a stored deadline stays for the next dialog.
    void stop();

    int seconds() const { return seconds_; }
    bool waiting() const { return seconds_ >= 1; }

  private:
    void arm();
    void tick();

    foundation::Clock& clock_;
    std::function<void()> changed_;
    foundation::PreferenceStore* prefs_;
    QString key_;
    int seconds_ = 0;
    foundation::TimerHandle timer_;
};

}  // namespace brenlow::shell::screens
