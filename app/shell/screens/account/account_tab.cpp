/*
 * Builds the account page once and afterwards rewrites just the texts in its header. The
 * constructor lays out the header card, the settings, the two account actions and the footer in
 * one scroll area, then connects refresh() to the notifier and calls it. Labels are picked in the
 * shell's language while building, so they stay as built. Each menu entry leads to a small method
 * that opens a dialog, calls a hook or hands over to the notifier.
 */
#include "shell/screens/account/account_tab.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/account/account_tab_model.hpp"
#include "shell/screens/account/account_widgets.hpp"
#include "shell/screens/account/cancel_account_dialog.hpp"
#include "shell/screens/account/reset_password_dialog.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {
constexpr int kSideMargin = 16;
constexpr int kNavBarRoom = 112;  // the floating bottom bar lies over the end of the list
constexpr int kBadgeMaxWidth = 116;

// The header's round account icon.
class AccountAvatar : public QWidget {
  public:
    explicit AccountAvatar(QWidget* parent) : QWidget(parent) { setFixedSize(48, 48); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(kit::at(AppPalette::accent, 38), 1));
        p.setBrush(kit::at(AppPalette::accent, 16));
        // Drawn half a pixel inside, from 0.5 to 47.5, so the 1 px outline is not cut at the
        // widget's edge. The glyph is centred: (48 - 24) / 2 = 12.
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        paintAccountGlyph(p, AccountGlyph::person, QRectF(12, 12, 24, 24),
                          kit::color(AppPalette::accentBright));
    }
};
}  // namespace

// buildHeader() must run before refresh(), which writes to the name, badge and tiles it creates.
AccountTab::AccountTab(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
    const auto lang = deps_.shell.language;
    // Has no parent yet; the scroll area takes ownership in setWidget().
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(kSideMargin, 12, kSideMargin, kNavBarRoom);
    v->setSpacing(0);
    v->addWidget(buildHeader());
    v->addSpacing(12);

    std::vector<QWidget*> settings;
    // Optional: without the hook the settings start with the password entry.
    if (deps_.engineSelector) {
        auto* row = new QWidget;
        auto* rh = new QHBoxLayout(row);
        rh->setContentsMargins(12, 10, 12, 10);
        if (QWidget* selector = deps_.engineSelector(row)) rh->addWidget(selector);
        settings.push_back(row);
    }
    settings.push_back(new AccountMenuEntry(
        AccountGlyph::lock, lang.pick(QStringLiteral("修改密码"), QStringLiteral("Change Password")),
        [this] { changePassword(); }, {}));
    settings.push_back(new AccountMenuEntry(
        AccountGlyph::document, lang.pick(QStringLiteral("服务条款"), QStringLiteral("Terms of Service")),
        [this] { openTerms(); }, {}));
    settings.push_back(new AccountMenuEntry(
        AccountGlyph::chat, lang.pick(QStringLiteral("在线客服"), QStringLiteral("Support Chat")),
        [this] { openSupportChat(); }, {}));
    v->addWidget(
        accountSection(lang.pick(QStringLiteral("设置"), QStringLiteral("Settings")), settings, content));
    v->addSpacing(12);
    // Logging out and cancelling the account form a group of their own, with an empty title.
    v->addWidget(accountSection(
        QString(),
        {new AccountMenuEntry(AccountGlyph::logout,
                              lang.pick(QStringLiteral("退出登录"), QStringLiteral("Logout")),
                              [this] { logout(); }, {.danger = true}),
         new AccountMenuEntry(AccountGlyph::trash,
                              lang.pick(QStringLiteral("注销账号"), QStringLiteral("Cancel Account")),
                              [this] { cancelAccount(); }, {.mutedDanger = true})},
        content));
    v->addSpacing(24);
    auto* footer = new TextView(accountFooterText(), kit::textStyle(11, 400),
                                kit::color(AppPalette::textMuted), content);
    footer->setAlignment(Qt::AlignHCenter);
    v->addWidget(footer);
    // Takes up spare height, so on a tall window the cards stay together at the top.
    v->addStretch(1);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so texts wrap to it and no sideways scrolling is
    // needed.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(content);
    content->setAutoFillBackground(false);  // setWidget turned it on; the shell's backdrop shows through
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll_);

    // With `this` as context, Qt drops the connection when the tab is destroyed, so the notifier
    // cannot call into a deleted tab.
    connect(&deps_.account, &account::AccountNotifier::stateChanged, this, [this] { refresh(); });
    // The signal reports later changes; this call fills in the state of now.
    refresh();
}

// Creates the texts empty and keeps pointers to those that refresh() fills. Qt's parent links own
// the widgets, so the pointers are not deleted here.
QWidget* AccountTab::buildHeader() {
    const auto lang = deps_.shell.language;
    auto* inner = new QWidget;
    auto* v = new QVBoxLayout(inner);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(14);
    auto* top = new QWidget(inner);
    auto* h = new QHBoxLayout(top);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    h->addWidget(new AccountAvatar(top), 0, Qt::AlignVCenter);
    auto* column = new QWidget(top);
    auto* cv = new QVBoxLayout(column);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->setSpacing(2);
    cv->addWidget(new TextView(lang.pick(QStringLiteral("账号"), QStringLiteral("Account")),
                               kit::textStyle(12, 510), kit::color(AppPalette::textMuted), column));
    name_ = new TextView(QString(), kit::textStyle(18, 680), kit::color(AppPalette::textPrimary), column);
    name_->setMaxLines(2);
    cv->addWidget(name_);
    // The name column alone stretches, so it takes the width the avatar and the badge leave over.
    h->addWidget(column, 1, Qt::AlignVCenter);
    badge_ = new PlanBadge(QString(), kit::color(AppPalette::accent), kBadgeMaxWidth, top);
    h->addWidget(badge_, 0, Qt::AlignVCenter);
    v->addWidget(top);
    auto* tiles = new QWidget(inner);
    auto* th = new QHBoxLayout(tiles);
    th->setContentsMargins(0, 0, 0, 0);
    th->setSpacing(10);
    expiry_ = new AccountInfoTile(AccountGlyph::calendar,
                                  lang.pick(QStringLiteral("到期时间"), QStringLiteral("Expiry")), QString(),
                                  tiles);
    plan_ = new AccountInfoTile(AccountGlyph::layers,
                                lang.pick(QStringLiteral("当前套餐"), QStringLiteral("Current Plan")),
                                QString(), tiles);
    // Equal stretch shares the row evenly: 356 wide, less the gap of 10, gives 173 each.
    th->addWidget(expiry_, 1);
    th->addWidget(plan_, 1);
    v->addWidget(tiles);
    return accountCard(inner);
}

// Reads the whole state afresh and can run at any time after the header is built. The plan text is
// made once and set in both the badge and the tile, so the two cannot differ.
void AccountTab::refresh() {
    const auto& s = deps_.account.state();
    const auto lang = deps_.shell.language;
    name_->setText(accountHeaderName(s, lang));
    const QString plan = accountPlanText(s, lang);
    badge_->setText(plan);
    plan_->setValue(plan);
    expiry_->setValue(accountExpiryText(s, lang));
}

// This and the next two read back what the widgets hold, not the account state, so they tell what
// refresh() last wrote.
QString AccountTab::shownName() const {
    return name_->text();
}
QString AccountTab::shownPlan() const {
    return badge_->text();
}
QString AccountTab::shownExpiry() const {
    return expiry_->value();
}

// Compares with the label in the shown language: "Logout" finds its entry in English but gives
// null in Chinese. With equal labels the first one found wins.
AccountMenuEntry* AccountTab::entry(const QString& label) const {
    for (auto* e : findChildren<AccountMenuEntry*>())
        if (e->label() == label) return e;
    return nullptr;
}

// The state is read when the entry is pressed, so the dialog opens with the e-mail and id of that
// moment.
void AccountTab::changePassword() {
    const auto& s = deps_.account.state();
    openResetPasswordDialog(this, {deps_.clock, resetPortsFor(deps_.account), deps_.shell.language},
                            ResetTarget{s.maskedRecoveryEmail, s.displayId});
}

// Without the hook, pressing the entry does nothing; the support chat works the same way.
void AccountTab::openTerms() {
    if (deps_.openUrl) deps_.openUrl(QUrl(deps_.legalPages.termsUrl()));
}

void AccountTab::openSupportChat() {
    if (deps_.openSupportChat) deps_.openSupportChat();
}

// Passes the notifier's own task on, so a caller that awaits it waits for the logout itself.
foundation::Task<void> AccountTab::logout() {
    return deps_.account.logout();
}

// The dialog's callback captures the notifier and not `this`, so it does not depend on the tab,
// which may go away while the dialog is open. The notifier has to outlive the dialog.
foundation::Task<void> AccountTab::cancelAccount() {
    account::AccountNotifier& account = deps_.account;
    return showCancelAccountDialog(deps_.shell, [&account](QString email, QString password) {
        return account.cancelAccount(std::move(email), std::move(password));
    });
}

}  // namespace brenlow::shell::screens
