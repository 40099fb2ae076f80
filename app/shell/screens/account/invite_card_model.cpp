/*
 * Loads an invite code and a reward duration independently and turns them into the texts of the
 * card. The reward is fetched once, from the constructor; the code is fetched when setAccount()
 * sees another account or follows a failure. Each answer is dropped when the model is gone, and a
 * code answer also when the account has changed since the request.
 */
#include "shell/screens/account/invite_card_model.hpp"

#include <QRegularExpression>

namespace brenlow::shell::screens {

using foundation::AppLanguage;
using foundation::Task;

namespace {
constexpr const char* kBuiltInWebSiteRoot = "https://www.brenlow.example/";

// Exactly six lower-case letters or digits: "abc123" passes, "ABC123" and "abc12" do not.
bool isInviteCodeText(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]{6}$"));
    return pattern.match(text).hasMatch();
}

// Whole days are shown as days, anything else as hours: 168 gives "7 days", 24 gives "1 day", 36
// stays "36 hours".
QString durationText(AppLanguage language, int hours) {
    if (hours % 24 != 0) {
        if (language.chinese) return QStringLiteral("%1 小时").arg(hours);
        return hours == 1 ? QStringLiteral("1 hour") : QStringLiteral("%1 hours").arg(hours);
    }
    const int days = hours / 24;
    if (language.chinese) return QStringLiteral("%1 天").arg(days);
    return days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(days);
}

// Whose invite code is shown; empty for a state that gets none.
QString inviteAccountKey(const account::AccountState& s) {
    if (!s.signedIn || s.kind == account::AccountKind::trial) return {};
    // A signed-in account without e-mail and display id still yields "|", so it is not mistaken
    // for the empty key of a state that gets no code.
    return QStringLiteral("%1|%2").arg(s.email.value_or(QString()), s.displayId.value_or(QString()));
}
}  // namespace

QString webSiteRootFromEnvironment() {
    QString root = qEnvironmentVariable("BRENLOW_WEB_SITE_ROOT").trimmed();
    if (root.isEmpty()) root = QString::fromLatin1(kBuiltInWebSiteRoot);
    // inviteLink() appends its query directly to the root, so the slash must be there.
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    return root;
}

QString inviteLink(const QString& siteRoot, const QString& codeText) {
    const auto code = account::InviteCodeExtractor::extract(codeText);
    if (!code) return siteRoot;
    return siteRoot + QStringLiteral("?invite_code=") + *code;
}

QString inviteRewardText(AppLanguage language, int hours) {
    const QString duration = durationText(language, hours < 1 ? 168 : hours);
    return language.pick(
        QStringLiteral("好友通过你的链接下载并注册后，你的账号有效期增加 ") + duration,
        QStringLiteral("When a friend downloads and registers from your link, your account gets ") +
            duration + QStringLiteral(" extra"));
}

InviteCardModel::InviteCardModel(InviteCodeSource source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
    loadReward();
}

void InviteCardModel::watch(account::AccountNotifier& account) {
    connect(&account, &account::AccountNotifier::stateChanged, this,
            [this](const account::AccountState& s) { setAccount(s); });
    // The signal reports only later changes, so the current state is applied by hand.
    setAccount(account.state());
}

InviteCardModel::~InviteCardModel() {
    *alive_ = false;
}

int InviteCardModel::rewardHours() const {
    return rewardPhase_ == InvitePhase::ready && reward_ ? reward_->rewardHours : 168;
}

QString InviteCardModel::codeText(AppLanguage language) const {
    if (codePhase_ != InvitePhase::ready)
        return language.pick(QStringLiteral("未知"), QStringLiteral("Unknown"));
    if (!code_) return language.pick(QStringLiteral("无"), QStringLiteral("None"));
    return *code_;
}

bool InviteCardModel::codeValid() const {
    return codePhase_ == InvitePhase::ready && code_ && isInviteCodeText(*code_);
}

// The model starts with an empty key and a ready phase, so a first state that gets no code returns
// early without a signal.
void InviteCardModel::setAccount(const account::AccountState& state) {
    const QString key = inviteAccountKey(state);
    // Every publish of the account is a new state, but only another account (or a failed try)
    // needs the service again.
    if (key == accountKey_ && codePhase_ != InvitePhase::failed) return;
    accountKey_ = key;
    // Outdates a request still running. If account A asked at generation 1 and B raises it to 2,
    // A's late answer finds 1 != 2 and is dropped.
    ++generation_;
    code_.reset();
    if (key.isEmpty()) {
        // Ready without a code is a settled answer, shown as "None", not as "Unknown".
        codePhase_ = InvitePhase::ready;
        emit changed();
        return;
    }
    codePhase_ = InvitePhase::loading;
    emit changed();
    loadCode();
}

Task<void> InviteCardModel::loadCode() {
    if (!source_.ensureInviteCode) co_return;
    const auto alive = alive_;
    const quint64 generation = generation_;
    auto request = source_.ensureInviteCode();
    const auto answer = co_await request;
    if (!*alive || generation != generation_) co_return;
    if (answer) {
        codePhase_ = InvitePhase::ready;
        // A successful answer may itself hold no code; the phase is ready all the same.
        code_ = *answer;
    } else {
        codePhase_ = InvitePhase::failed;
    }
    emit changed();
}

Task<void> InviteCardModel::loadReward() {
    if (!source_.fetchInviteConfig) co_return;
    const auto alive = alive_;
    auto request = source_.fetchInviteConfig();
    const account::InviteConfig config = co_await request;
    if (!*alive) co_return;
    reward_ = config;
    // A reward below one hour counts as failed, so rewardHours() falls back to 168 although the
    // configuration is kept.
    rewardPhase_ = config.rewardHours >= 1 ? InvitePhase::ready : InvitePhase::failed;
    emit changed();
}

}  // namespace brenlow::shell::screens

#include "moc_invite_card_model.cpp"
