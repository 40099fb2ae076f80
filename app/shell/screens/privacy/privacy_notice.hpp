#pragma once
// The one-time acceptance of the privacy and service notice: the start-up gate that shows the
// notice until the user agrees, the stored acceptance, and the opening of the legal pages with
// their fallback host.
#include <QString>
#include <expected>
#include <functional>

#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "platform/url_launcher.hpp"
#include "shell/screens/privacy/legal_links.hpp"
#include "shell/screens/shell_context.hpp"

namespace brenlow::account {
class SessionStore;
}

namespace brenlow::shell::screens {

inline constexpr const char* kPrivacyNoticeAckedKey = "privacy_notice_acked_v3";

// Stores the acceptance; the failure text when the preference file could not be written.
std::expected<void, QString> setPrivacyNoticeAcked(foundation::PreferenceStore& prefs);

class PrivacyNotice {
  public:
    // Shows the notice over the shell and answers true only when the user agreed.
    using ShowNotice = std::function<foundation::Task<bool>(const ShellContext&)>;

    // Without `show`, the notice dialog of this folder is shown.
    PrivacyNotice(foundation::PreferenceStore& prefs, const account::SessionStore& sessions,
                  platform::UrlLauncher& launcher, LegalPages pages, ShowNotice show = {});

    // True when the notice is (now) accepted; false when declined or the shell went away; the
    // failure when the acceptance could not be stored.
    foundation::Task<std::expected<bool, QString>> ensurePrivacyNoticeAccepted(ShellContext shell);

    // Tries each candidate address until the launcher opens one; answers whether one opened. When
    // none did, the shell shows the link-failure snack bar.
    bool openLegalLink(const ShellContext& shell, const QString& address);

    const LegalPages& pages() const { return pages_; }

  private:
    foundation::PreferenceStore& prefs_;
    const account::SessionStore& sessions_;
    platform::UrlLauncher& launcher_;
    LegalPages pages_;
    ShowNotice show_;
};

}  // namespace brenlow::shell::screens
