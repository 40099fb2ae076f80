#pragma once
// The two values the invite card shows, and the texts it builds from them: the account's invite
// code (asked for again when the signed-in account changes; none for a trial or signed-out state)
// and the invite reward duration, each loading, failed or known.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_notifier.hpp"
#include "account/input_rules.hpp"
#include "foundation/language.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::screens {

// Where the invite values come from: the account service's invite code (created on the service
// when the user has none) and its cached guest configuration.
struct InviteCodeSource {
    std::function<foundation::Task<account::AccountResult<std::optional<QString>>>()> ensureInviteCode;
    std::function<foundation::Task<account::InviteConfig>()> fetchInviteConfig;
};

// The public web site's root (HTTPS, ending in "/"): BRENLOW_WEB_SITE_ROOT, else the built-in one.
QString webSiteRootFromEnvironment();
// The root, followed by "?invite_code=<code>" when the shown text holds a code.
QString inviteLink(const QString& siteRoot, const QString& codeText);
// The reward sentence; hours below 1 count as 168.
QString inviteRewardText(foundation::AppLanguage language, int hours);

enum class InvitePhase { loading, failed, ready };

class InviteCardModel : public QObject {
    Q_OBJECT
  public:
    // Starts the reward fetch; the code follows the account given to setAccount.
    explicit InviteCardModel(InviteCodeSource source, QObject* parent = nullptr);
    ~InviteCardModel() override;

    // Follows the notifier's state for as long as the model lives.
    void watch(account::AccountNotifier& account);
    void setAccount(const account::AccountState& state);

    InvitePhase codePhase() const { return codePhase_; }
    const std::optional<QString>& code() const { return code_; }
    InvitePhase rewardPhase() const { return rewardPhase_; }
    // 168 while loading or failed.
    int rewardHours() const;
    // The card's shown code: the code, "None" without one, "Unknown" while loading or failed.
    QString codeText(foundation::AppLanguage language) const;
    bool codeValid() const;

  signals:
    void changed();

  private:
    foundation::Task<void> loadCode();
    foundation::Task<void> loadReward();

    InviteCodeSource source_;
    InvitePhase codePhase_ = InvitePhase::ready;
    std::optional<QString> code_;
    InvitePhase rewardPhase_ = InvitePhase::loading;
    std::optional<account::InviteConfig> reward_;
    QString accountKey_;  // who the code belongs to; empty when no code is asked for
    quint64 generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brenlow::shell::screens
