/*
 * Holds back start-up until the notice is accepted, and opens the legal pages. The gate asks the
 * session store whether the notice is pending, awaits the show function and stores an agreement in
 * the preferences. The default show function runs the dialog and sends its link taps back to
 * openLegalLink. Preferences, sessions and launcher are held by reference and must outlive this
 * object.
 */
#include "shell/screens/privacy/privacy_notice.hpp"

#include "account/session_store.hpp"
#include "shell/screens/privacy/privacy_notice_dialog.hpp"
#include "shell/screens/privacy/privacy_texts.hpp"

namespace brenlow::shell::screens {

namespace {
constexpr qint64 kNoticeSnackMs = 4000;
}

std::expected<void, QString> setPrivacyNoticeAcked(foundation::PreferenceStore& prefs) {
    if (!prefs.setBool(QString::fromLatin1(kPrivacyNoticeAckedKey), true))
        return std::unexpected(QStringLiteral("could not store %1 in %2")
                                   .arg(QString::fromLatin1(kPrivacyNoticeAckedKey), prefs.filePath()));
    return {};
}

PrivacyNotice::PrivacyNotice(foundation::PreferenceStore& prefs, const account::SessionStore& sessions,
                             platform::UrlLauncher& launcher, LegalPages pages, ShowNotice show)
    : prefs_(prefs),
      sessions_(sessions),
      launcher_(launcher),
      pages_(std::move(pages)),
      show_(std::move(show)) {
    if (!show_) {
        // The lambda keeps this, so the object must stay in place while a notice is open. The
        // shell is copied into the link handler because taps arrive after this call has returned.
        show_ = [this](const ShellContext& shell) {
            return runPrivacyNoticeDialog(
                shell, pages_, [this, shell](const QString& address) { openLegalLink(shell, address); });
        };
    }
}

foundation::Task<std::expected<bool, QString>> PrivacyNotice::ensurePrivacyNoticeAccepted(
    ShellContext shell) {
    if (!sessions_.isPrivacyNoticePending()) co_return true;
    if (!shell.mounted()) co_return false;
    const bool agreed = co_await show_(shell);
    if (agreed) {
        // An agreement counts only once it is written: a failed write returns the error instead of
        // true.
        if (auto stored = setPrivacyNoticeAcked(prefs_); !stored) co_return std::unexpected(stored.error());
        co_return true;
    }
    // A window that closed during the wait also ends here; snack then shows nothing, as the shell
    // is no longer mounted.
    shell.snack(privacyTexts(shell.language).refusal, kNoticeSnackMs);
    co_return false;
}

bool PrivacyNotice::openLegalLink(const ShellContext& shell, const QString& address) {
    for (const QString& candidate : legalLinkCandidates(address, pages_)) {
        // A refusal or a failure of the launcher only moves on to the next address.
        if (launcher_.open(candidate.toStdString())) return true;
    }
    shell.snack(privacyTexts(shell.language).linkFailure, kNoticeSnackMs);
    return false;
}

}  // namespace brenlow::shell::screens
