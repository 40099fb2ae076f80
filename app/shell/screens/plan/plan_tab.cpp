/*
 * Lays out a scrolling tab with the subscription summary on top and two shortcut tiles below.
 * Account changes arrive through one signal, whose handler hands the state to the summary card and
 * then shows or hides the gap under it. The widgets are built once and refreshed in place, except
 * for the plan badge, which is replaced on a refresh. Taps on the expiry banner and on the tiles
 * travel back through callbacks to openSheet, which opens the plans sheet in the requested mode.
 */
#include "shell/screens/plan/plan_tab.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/account_predicates.hpp"
#include "shell/screens/plan/plan_texts.hpp"
#include "shell/screens/plan/plan_widgets.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens::plan {

using account::AndroidPurchaseSheetMode;
using kit::AppPalette;

namespace {

constexpr int kBannerButtonHeight = 32;
constexpr int kBannerButtonMaxWidth = 132;
constexpr int kBottomBarRoom = 124;

// The banner's filled button: its text shrinks until it fits.
class BannerButton : public QAbstractButton {
  public:
    BannerButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(kBannerButtonHeight);
        const QFontMetrics fm(kit::textStyle(12, 700).font());
        // The text at full size plus 28, up to the maximum: a text of 80 gives 108, while one of
        // 120 would need 148 and gets 132. Below the maximum the text always fits at size 12,
        // since painting leaves it the width minus 20.
        setFixedWidth(std::min(kBannerButtonMaxWidth, fm.horizontalAdvance(text) + 28));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(kit::color(AppPalette::warning));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        QFont f = kit::textStyle(12, 700).font();
        const int room = width() - 20;
        // int() drops the half steps, so the sizes tried are whole pixels from 12 down to 7. With
        // the button at 132 the room is 112: a text 120 wide at size 12 is about 110 at size 11,
        // and the loop stops there. If nothing fits, the text is drawn at 7.
        for (double size = 12; size > 7; size -= 0.5) {
            f.setPixelSize(int(size));
            if (QFontMetrics(f).horizontalAdvance(text()) <= room) break;
        }
        p.setFont(f);
        p.setPen(kit::color(AppPalette::background));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// Builds a tile that acts as one button: icon square, two texts and a chevron, with a single tap
// handler on the outer box.
RoundedBox* shortcutTile(PlanIcon icon, QRgb tone, const QString& title, const QString& subtitle,
                         std::function<void()> onTap, QWidget* parent) {
    auto* tile = new RoundedBox({.fill = kit::at(AppPalette::surface, 98.5),
                                 .border = kit::at(0xFFFFFFFF, 12),
                                 .radius = 18,
                                 .cardShadow = true},
                                parent);
    auto* h = new QHBoxLayout(tile);
    h->setContentsMargins(14, 14, 12, 14);
    h->setSpacing(12);
    auto* square =
        new RoundedBox({.fill = kit::at(tone, 16), .border = kit::at(tone, 25), .radius = 12}, tile);
    square->setFixedSize(42, 42);
    // Lets a press on the icon square reach the tile behind it, which holds the tap handler; the
    // text column below does the same.
    square->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* sq = new QVBoxLayout(square);
    // Margins of 10 inside the 42 square leave exactly the 22 the icon is given.
    sq->setContentsMargins(10, 10, 10, 10);
    sq->addWidget(new IconView(icon, kit::color(tone), 22, square));
    h->addWidget(square, 0, Qt::AlignVCenter);
    auto* texts = new QWidget(tile);
    texts->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* v = new QVBoxLayout(texts);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(3);
    auto* t = new TextView(title, kit::textStyle(15, 650), kit::color(AppPalette::textPrimary), texts);
    t->setMaxLines(2);
    auto* s = new TextView(subtitle, kit::textStyle(12, 400), kit::color(AppPalette::textMuted), texts);
    s->setMaxLines(2);
    v->addWidget(t);
    v->addWidget(s);
    h->addWidget(texts, 1, Qt::AlignVCenter);
    h->addWidget(new IconView(PlanIcon::chevron, kit::color(AppPalette::textFaint), 18, tile), 0,
                 Qt::AlignVCenter);
    tile->setOnTap(std::move(onTap));
    return tile;
}

}  // namespace

ExpiredBanner::ExpiredBanner(const QString& message, const QString& buttonText,
                             std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent) {
    // Qt does not erase the background, so what lies behind shows outside the rounded corners that
    // paintEvent draws.
    setAttribute(Qt::WA_NoSystemBackground);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(12, 10, 10, 10);
    h->setSpacing(10);
    h->addWidget(new IconView(PlanIcon::warning, kit::color(AppPalette::warning), 18, this), 0,
                 Qt::AlignVCenter);
    message_ = new TextView(message, kit::textStyle(12, 600, std::nullopt, 1.3),
                            kit::color(AppPalette::warning), this);
    // The message takes the width that the icon and the fixed-width button leave over.
    h->addWidget(message_, 1, Qt::AlignVCenter);
    button_ = new BannerButton(buttonText, this);
    // The callback may be empty, in which case a press does nothing. It is moved into the
    // connection, which ends with the banner.
    connect(button_, &QAbstractButton::clicked, this, [onPressed = std::move(onPressed)] {
        if (onPressed) onPressed();
    });
    h->addWidget(button_, 0, Qt::AlignVCenter);
}

QString ExpiredBanner::message() const {
    return message_->text();
}

void ExpiredBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kit::at(AppPalette::warning, 30), 1));
    p.setBrush(kit::at(AppPalette::warning, 12));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// Builds the whole card once with an empty title and expiry; showState fills them in later. The
// rows are stacked with zero spacing, so each gap belongs to a row's own margin or to an explicit
// spacer.
SubscriptionSummaryCard::SubscriptionSummaryCard(Deps deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)) {
    const auto lang = deps_.language;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    kit::PanelCard::Look look;
    look.padding = QMargins(16, 16, 16, 16);
    look.radii = {20, 20, 20, 20};
    look.tint = kit::at(0xFFFFFFFF, 1.5);
    look.border = kit::at(0xFFFFFFFF, 10);
    auto* card = new kit::PanelCard(look, this);
    outer->addWidget(card);
    auto* inner = new QWidget;
    auto* v = new QVBoxLayout(inner);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* titleRow = new QWidget(inner);
    auto* h = new QHBoxLayout(titleRow);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    auto* iconBox = new RoundedBox(
        {.fill = kit::at(AppPalette::accent, 16), .border = kit::at(AppPalette::accent, 28), .radius = 14},
        titleRow);
    iconBox->setFixedSize(40, 40);
    auto* ib = new QVBoxLayout(iconBox);
    ib->setContentsMargins(9, 9, 9, 9);
    ib->addWidget(new IconView(PlanIcon::account, kit::color(AppPalette::accentBright), 22, iconBox));
    h->addWidget(iconBox, 0, Qt::AlignVCenter);
    title_ = new TextView(QString(), kit::textStyle(16, 700), kit::color(AppPalette::textPrimary), titleRow);
    title_->setMaxLines(2);
    h->addWidget(title_, 1, Qt::AlignVCenter);
    // A permanent place in the title row for the badge, which showState deletes and creates again.
    // Because the slot stays in the layout, the new badge lands in the same spot.
    badgeSlot_ = new QWidget(titleRow);
    auto* bs = new QHBoxLayout(badgeSlot_);
    bs->setContentsMargins(0, 0, 0, 0);
    h->addWidget(badgeSlot_, 0, Qt::AlignVCenter);
    v->addWidget(titleRow);
    v->addSpacing(14);

    auto* expiryRow = new RoundedBox(
        {.fill = kit::at(0xFFFFFFFF, 3.5), .border = kit::at(0xFFFFFFFF, 6), .radius = 12}, inner);
    auto* e = new QHBoxLayout(expiryRow);
    e->setContentsMargins(12, 10, 12, 10);
    e->addWidget(new TextView(lang.pick(QStringLiteral("到期时间"), QStringLiteral("Expiry")),
                              kit::textStyle(12, 500), kit::color(AppPalette::textMuted), expiryRow),
                 1);
    expiry_ =
        new TextView(QString(), kit::textStyle(13, 650), kit::color(AppPalette::textPrimary), expiryRow);
    expiry_->setAlignment(Qt::AlignRight);
    e->addWidget(expiry_, 1);
    v->addWidget(expiryRow);

    auto* bannerBox = new QWidget(inner);
    auto* bb = new QVBoxLayout(bannerBox);
    // The gap of 10 above the banner belongs to this box, so hiding the box removes the gap
    // together with the banner.
    bb->setContentsMargins(0, 10, 0, 0);
    banner_ = new ExpiredBanner(lang.pick(QStringLiteral("订阅已过期，续费后继续使用"),
                                          QStringLiteral("Subscription expired. Renew to continue.")),
                                lang.pick(QStringLiteral("购买订阅"), QStringLiteral("Subscription")),
                                deps_.openPlans, bannerBox);
    bb->addWidget(banner_);
    v->addWidget(bannerBox);
    bannerBox_ = bannerBox;

    // The invite card is optional twice over: the factory may be empty, and it may return null.
    // Adding the widget to the layout makes inviteBox its parent, which showState relies on when
    // it hides the card.
    if (deps_.inviteCard) {
        auto* inviteBox = new QWidget(inner);
        auto* ivb = new QVBoxLayout(inviteBox);
        ivb->setContentsMargins(0, 10, 0, 0);
        invite_ = deps_.inviteCard(inviteBox);
        if (invite_) ivb->addWidget(invite_);
        v->addWidget(inviteBox);
    }
    card->setChild(inner);
    // Stays hidden until showState is given a signed-in account.
    hide();
}

// Brings the card in line with an account state and can be called any number of times. When signed
// out it only hides the card: title, expiry and badge keep their last values, and the getters
// still return them.
void SubscriptionSummaryCard::showState(const account::AccountState& s) {
    const auto lang = deps_.language;
    setVisible(s.signedIn);
    if (!s.signedIn) return;
    title_->setText(foundation::accountDisplayName(s.kind, s.displayId, s.email, lang));
    const QString plan = lang.displaySubscriptionName(s.planName.value_or(QString()));
    if (badge_) {
        // Deletion waits for the event loop, but the pointer is cleared at once. If the new state
        // has no plan name it stays null, so the slot is hidden and planBadge() returns an empty
        // string.
        badge_->deleteLater();
        badge_ = nullptr;
    }
    if (!plan.isEmpty()) {
        badge_ = new Badge(plan, kit::color(AppPalette::accentBright), badgeSlot_);
        badgeSlot_->layout()->addWidget(badge_);
    }
    badgeSlot_->setVisible(badge_ != nullptr);
    expiry_->setText(expiryText(s.expiredAt, lang));
    // Compared with the wall clock at this call. No timer runs here, so the banner changes with
    // the next showState.
    const bool expired = isSubscriptionExpired(s, deps_.clock.wallMs());
    bannerBox_->setVisible(expired);
    // Hides the box around the invite card rather than the card itself, so its top margin of 10
    // goes too. Trial accounts do not see it.
    if (invite_) invite_->parentWidget()->setVisible(s.kind != foundation::AccountKind::trial);
}

bool SubscriptionSummaryCard::bannerShown() const {
    // isHidden() reads the box's own setting. isVisible() would also be false whenever the card or
    // the tab around it is not on screen.
    return !bannerBox_->isHidden();
}

QString SubscriptionSummaryCard::title() const {
    return title_->text();
}
QString SubscriptionSummaryCard::expiry() const {
    return expiry_->text();
}
QString SubscriptionSummaryCard::planBadge() const {
    return badge_ ? badge_->text() : QString();
}

// The tiles start stacked, and resizeEvent picks the direction once a width is known. The open
// callback must be set, because the tiles call it without checking.
PlanShortcuts::PlanShortcuts(foundation::AppLanguage lang, std::function<void(AndroidPurchaseSheetMode)> open,
                             QWidget* parent)
    : QWidget(parent) {
    layout_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);
    plans_ = shortcutTile(
        PlanIcon::plans, AppPalette::accentBright,
        lang.pick(QStringLiteral("购买套餐"), QStringLiteral("Plans")),
        lang.pick(QStringLiteral("选择套餐和支付"), QStringLiteral("Choose and pay")),
        [open] { open(AndroidPurchaseSheetMode::plans); }, this);
    plans_->setObjectName(QStringLiteral("plansTile"));
    orders_ = shortcutTile(
        PlanIcon::orders, AppPalette::success,
        lang.pick(QStringLiteral("订单记录"), QStringLiteral("Orders")),
        lang.pick(QStringLiteral("查看支付状态"), QStringLiteral("Payment status")),
        [open] { open(AndroidPurchaseSheetMode::orders); }, this);
    orders_->setObjectName(QStringLiteral("ordersTile"));
    // Equal stretch gives both tiles the same share of the width when they stand side by side.
    layout_->addWidget(plans_, 1);
    layout_->addWidget(orders_, 1);
}

bool PlanShortcuts::sideBySide() const {
    return layout_->direction() == QBoxLayout::LeftToRight;
}

void PlanShortcuts::resizeEvent(QResizeEvent* e) {
    const auto direction =
        width() >= kShortcutsSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Setting the direction invalidates the layout, so it is done only when the width crosses the
    // threshold and not on each step of a resize. A width exactly at the threshold counts as side
    // by side.
    if (layout_->direction() != direction) layout_->setDirection(direction);
    QWidget::resizeEvent(e);
}

PlanTab::PlanTab(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, and this is what lets the tiles switch between
    // stacked and side by side. With the horizontal bar off, content that is too wide could not be
    // scrolled to.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(content);
    // The bottom margin adds fixed room to the safe inset: an inset of 34 gives 34 + 124 = 158 px
    // of empty space, so the tiles can be scrolled well above the lower edge.
    v->setContentsMargins(16, 16, 16, deps_.bottomSafeInset + kBottomBarRoom);
    v->setSpacing(0);
    summary_ =
        new SubscriptionSummaryCard({.clock = deps_.clock,
                                     .language = deps_.shell.language,
                                     .openPlans = [this] { openSheet(AndroidPurchaseSheetMode::plans); },
                                     .inviteCard = deps_.inviteCard},
                                    content);
    v->addWidget(summary_);
    // A widget rather than layout spacing, because it has to disappear together with the summary
    // card.
    auto* gap = new QWidget(content);
    gap->setFixedHeight(14);
    v->addWidget(gap);
    shortcuts_ = new PlanShortcuts(
        deps_.shell.language, [this](AndroidPurchaseSheetMode m) { openSheet(m); }, content);
    v->addWidget(shortcuts_);
    // Takes up the spare height in a tall window, so the card and tiles stay at the top.
    v->addStretch(1);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);  // setWidget turned it on; the shell's backdrop shows through
    const auto follow = [this, gap] {
        summary_->showState(deps_.account.state());
        // isVisibleTo(this) asks whether the card would show if the tab did. The first call comes
        // from the constructor, before the tab is on screen, where isVisible() would be false and
        // the gap would vanish even for a signed-in account.
        gap->setVisible(summary_->isVisibleTo(this));
    };
    connect(&deps_.account, &account::AccountNotifier::stateChanged, this, follow);
    // The signal reports later changes only, so the present state is applied once by hand.
    follow();
}

// Both shortcut tiles and the expiry banner end here. The page from openPlansSheet is handed back
// for callers that need it; the callbacks in this tab ignore it.
PlansPage* PlanTab::openSheet(AndroidPurchaseSheetMode mode) {
    return openPlansSheet(deps_.sheet, deps_.shell, mode);
}

}  // namespace brenlow::shell::screens::plan
