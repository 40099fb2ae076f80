/*
 * Lays out the card once and then only refreshes what depends on the model: the copy button's
 * handler and the reward sentence. Each changed() of the model leads to refresh(), and a tap leads
 * to copyLink(), which builds the link anew from the model's current code. The card holds the
 * model by reference, so the model must outlive it.
 */
#include "shell/screens/account/invite_card.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/account/account_widgets.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {
constexpr qint64 kCopiedSnackMs = 2000;
}  // namespace

InviteCard::InviteCard(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
    const auto lang = deps_.shell.language;
    auto* inner = new QWidget;
    auto* v = new QVBoxLayout(inner);
    v->setContentsMargins(14, 12, 14, 12);
    v->setSpacing(4);
    auto* row = new QWidget(inner);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    title_ = new TextView(lang.pick(QStringLiteral("邀请链接"), QStringLiteral("Invite Link")),
                          kit::textStyle(14, 650), kit::color(AppPalette::textPrimary), row);
    title_->setMaxLines(2);
    h->addWidget(title_, 1, Qt::AlignVCenter);
    copy_ = new PillButton(AccountGlyph::copy,
                           lang.pick(QStringLiteral("复制链接"), QStringLiteral("Copy Link")), row);
    h->addWidget(copy_, 0, Qt::AlignVCenter);
    v->addWidget(row);
    reward_ = new TextView(QString(), kit::textStyle(10.5, 450, std::nullopt, 1.35),
                           kit::color(AppPalette::textMuted), inner);
    reward_->setMaxLines(4);
    v->addWidget(reward_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(accountCard(inner, this));
    connect(&deps_.model, &InviteCardModel::changed, this, [this] { refresh(); });
    // The model may have settled before the connection above was made, so the present values are
    // drawn once by hand; until then the reward line is empty.
    refresh();
}

QString InviteCard::link() const {
    return inviteLink(deps_.siteRoot, deps_.model.codeText(deps_.shell.language));
}

void InviteCard::copyLink() {
    // This method is public and can be called without the button, so it checks the code itself.
    if (!deps_.model.codeValid()) return;
    const QString text = link();
    if (deps_.copyText)
        deps_.copyText(text);
    else if (auto* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    deps_.shell.snack(
        deps_.shell.language.pick(QStringLiteral("邀请链接已复制"), QStringLiteral("Invite link copied")),
        kCopiedSnackMs);
}

void InviteCard::refresh() {
    // An invalid code gets an empty handler. It is set anew on each change, because a code can
    // become valid or be dropped when the account changes.
    copy_->setOnTap(deps_.model.codeValid() ? std::function<void()>([this] { copyLink(); })
                                            : std::function<void()>());
    reward_->setText(inviteRewardText(deps_.shell.language, deps_.model.rewardHours()));
}

}  // namespace brenlow::shell::screens
