// The PLAN tab and the plans sheet offscreen against the mock backend, with screenshots of each
// state in both languages (build/screenshots/plan/).
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QTest>
#include <cmath>

#include "account/account_notifier.hpp"
#include "account/device_id.hpp"
#include "screenshot.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/screens/plan/plan_tab.hpp"
#include "shell/screens/plan/plan_widgets.hpp"
#include "shell/screens/plan/plans_page.hpp"
#include "shell/screens/text_view.hpp"
#include "test_host.hpp"
#include "testing/qt_gtest.hpp"
#include "testing/shop_backend.hpp"

namespace brenlow::shell::screens::plan {
namespace {

using account::AndroidPurchaseSheetMode;
using brenlow::testing::shopPlans;
using brenlow::testing::shopScript;
using brenlow::testing::waitUntil;
using foundation::AppLanguage;

// Runs no process: each call gets the same output, 1 and two empty fields, whatever the command.
// The device id service therefore behaves alike on every machine the tests run on.
class NoMachineId : public platform::CommandRunner {
  public:
    tessel::Result<platform::CommandOutput> run(const std::string&, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        return platform::CommandOutput{1, {}, {}};
    }
};

// Keeps the screenshots of the two languages apart. The orders test also appends it to order
// numbers.
QString suffix(AppLanguage lang) {
    return lang.chinese ? QStringLiteral("_zh") : QStringLiteral("_en");
}

// An invite card stand-in of the account screens' size, so the summary shows where it goes.
QWidget* inviteCardStandIn(QWidget* parent) {
    auto* w = new RoundedBox({.fill = kit::at(0xFFFFFFFF, 3), .border = kit::at(0xFFFFFFFF, 8), .radius = 14},
                             parent);
    w->setObjectName(QStringLiteral("inviteCard"));
    w->setFixedHeight(74);
    return w;
}

// The fixture holds the account services on top of the shop backend and one window at a time.
// Members are initialised in the order they are declared and each takes references to earlier
// ones: devices needs reg, service needs devices, notifier needs all three layers. Keep that
// order. A test scripts the mock, opens a tab or sheet in a fresh host, clicks real widgets and
// compares the controller's state with what is on screen.
class PlanScreensTest : public ::testing::Test, public brenlow::testing::ShopBackend {
  protected:
    NoMachineId reg;
    account::DeviceIdService devices{state.prefs, log, reg};
    account::AccountService service{panel, sessions, devices, state.clock, log, account::getSender()};
    // The hooks report no connection and finish at once, and the last callback has no value to
    // give, so nothing but the scripted backend decides the account state.
    account::AccountNotifier notifier{
        service,
        sessions,
        devices,
        state.clock,
        log,
        account::ConnectionHooks{[] { return false; }, [] { return foundation::Task<void>::ready(); }},
        [] { return std::optional<QString>(); }};
    // Filled by the openUrl callback of sheetDeps(); the fixture lives for a whole test, so a test
    // with two language rounds clears it before counting.
    QList<QUrl> opened;
    std::unique_ptr<TestHost> host;

    void SetUp() override { signIn(); }
    // A sheet closed mid-load leaves its requests running on the fixture's services.
    void TearDown() override {
        // The window goes first: its sheets close their controllers as they are destroyed, and
        // their callbacks point into this fixture. Only then are the remaining requests waited
        // for, while the services they use still exist.
        host.reset();
        EXPECT_TRUE(brenlow::testing::settleApiRequests());
    }

    // Scripts the backend so that the signed-in account, found under "Bearer A", has the given
    // user data. The optional rules let single requests fail.
    void scriptUser(QJsonObject user, QJsonObject shop = shopPlans(), QJsonArray rules = {}) {
        QJsonObject script = shopScript(shop, rules);
        // toObject() returns copies, so each level is changed and written back in turn, user to
        // account to accounts to script. Leave one step out and the mock would still serve the old
        // user.
        QJsonObject accounts = script["accounts"].toObject();
        QJsonObject account = accounts["Bearer A"].toObject();
        account["user"] = user;
        accounts["Bearer A"] = account;
        script["accounts"] = accounts;
        mock.script(script);
    }
    // The language stays empty because the page overwrites it with the shell's. refreshAccount
    // goes through the real notifier, so a confirmed payment shows up in notifier.state(). openUrl
    // records the address and reports success, so no browser starts.
    PlansSheetDeps sheetDeps() {
        return PlansSheetDeps{.orders = orders,
                              .clock = state.clock,
                              .log = log,
                              .language = {},
                              .refreshAccount = [this] { return notifier.refreshAccount(true); },
                              .openUrl =
                                  [this](const QUrl& u) {
                                      opened << u;
                                      return true;
                                  },
                              .webCheckoutBase = mock.httpsBase(0),
                              .urlPolicy = {}};
    }
    // Replaces the host, which destroys the previous window with its tab and sheets; pointers from
    // an earlier round must not be used after this call.
    PlanTab* openTab(AppLanguage lang) {
        host = std::make_unique<TestHost>(state.clock);
        auto* tab = new PlanTab({.account = notifier,
                                 .clock = state.clock,
                                 .shell = host->context(lang),
                                 .sheet = sheetDeps(),
                                 .inviteCard = inviteCardStandIn},
                                host.get());
        tab->setGeometry(host->rect());
        host->show();
        return tab;
    }
    // As with openTab(), the former host and any sheet on it are gone afterwards. The sheet starts
    // to load inside this call, so the mock must be scripted before it.
    PlansPage* openSheet(AppLanguage lang, AndroidPurchaseSheetMode mode) {
        host = std::make_unique<TestHost>(state.clock);
        host->show();
        return openPlansSheet(sheetDeps(), host->context(lang), mode);
    }
    // Says that the controller is at rest, not that it succeeded: a failed load counts as loaded
    // too. Tests that expect success after a failure check the error as well.
    static bool loaded(PlansPage* page) {
        return !page->controller().state().loading && !page->controller().state().busy;
    }
    // Returns null when no such widget exists. The result lasts until the next rebuild, since each
    // state change replaces the sheet's body; look widgets up again after every click or wait.
    template <class W>
    static W* named(QWidget* root, const char* name) {
        return root->findChild<W*>(QString::fromLatin1(name));
    }
    // Captures the whole host, so scrim, sheet and snack are in the picture.
    void shot(const QString& name) { shell::testing::saveScreenshot(*host, QStringLiteral("plan/") + name); }
};

TEST_F(PlanScreensTest, TabShowsTheSubscriptionAndTheExpiredBanner) {
    const qint64 now = state.clock.wallMs() / 1000;
    for (const AppLanguage lang : {kEn, kZh}) {
        scriptUser({{"email", "me@mail.example"},
                    {"expired_at", now + 86400 * 30},
                    {"plan", QJsonObject{{"name", "Pro"}}}});
        // The account is loaded before the tab is made, so the tab has to show a state that is
        // already there. Further down the same tab has to follow refreshes.
        run(notifier.initAccount(true));
        run(notifier.refreshAccount(true));
        PlanTab* tab = openTab(lang);
        ASSERT_TRUE(waitUntil([&] { return notifier.state().planName.has_value(); }));
        // Lets queued layout and paint events run before visibility and size are checked.
        QCoreApplication::processEvents();
        auto* summary = tab->summary();
        EXPECT_TRUE(summary->isVisible());
        EXPECT_EQ(summary->title(), "me@mail.example");
        EXPECT_EQ(summary->planBadge(), "Pro");
        EXPECT_EQ(summary->expiry(), *foundation::formatExpiry(now + 86400 * 30));
        EXPECT_FALSE(summary->bannerShown());
        EXPECT_TRUE(summary->inviteCard()->isVisible());
        EXPECT_FALSE(tab->shortcuts()->sideBySide());  // 420 wide: stacked
        shot("tab_active" + suffix(lang));

        // Expiry at this very second: expired.
        scriptUser(
            {{"email", "me@mail.example"}, {"expired_at", now}, {"plan", QJsonObject{{"name", "高级套餐"}}}});
        // The tab is not reopened: the card found above must change by itself. Together with the
        // later case this fixes the border, where an expiry equal to now is expired and now + 1 is
        // not.
        run(notifier.refreshAccount(true));
        EXPECT_TRUE(summary->bannerShown());
        EXPECT_EQ(summary->banner()->message(), lang.pick(QString::fromUtf8("订阅已过期，续费后继续使用"),
                                                          "Subscription expired. Renew to continue."));
        shot("tab_expired" + suffix(lang));

        // A real click on the banner's button, to prove that it leads to the sheet in plans mode
        // and not to the order history.
        QTest::mouseClick(summary->banner()->button(), Qt::LeftButton);
        auto* sheet = host->findChild<PlansPage*>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->controller().state().mode, AndroidPurchaseSheetMode::plans);
        sheet->closeSheet();

        // This user has no plan and one second left, which is enough for the banner to go.
        scriptUser({{"email", "me@mail.example"}, {"expired_at", now + 1}});
        run(notifier.refreshAccount(true));
        EXPECT_FALSE(summary->bannerShown());
        run(notifier.logout());
        EXPECT_FALSE(summary->isVisible());
        // The logout ended the session, and the next language round needs one to load the account
        // again.
        signIn();
    }
}

// Feeds hand-made account states straight into the card, without backend or notifier. One state
// object is changed step by step, so each case inherits the fields set before it.
TEST_F(PlanScreensTest, SummaryOfATrialAccountAndOfOneWithoutExpiry) {
    for (const AppLanguage lang : {kEn, kZh}) {
        // This window is never shown, so isVisible() would be false for everything in it; the
        // checks use isHidden(), which tells whether the card itself hid the widget. Both objects
        // live on the stack, and the card, declared second, is destroyed first, so its parent does
        // not delete it.
        TestHost window(state.clock);
        SubscriptionSummaryCard card(
            {.clock = state.clock, .language = lang, .openPlans = {}, .inviteCard = inviteCardStandIn},
            &window);
        account::AccountState s;
        card.showState(s);
        EXPECT_TRUE(card.isHidden());  // signed out: no card at all
        s.signedIn = true;
        s.kind = foundation::AccountKind::trial;
        s.email = "ghost_1@trial.example";
        s.expiredAt = 0;  // below 1: never expired
        card.showState(s);
        EXPECT_FALSE(card.isHidden());
        // The kind wins over the address: a trial account gets the fixed title although its email
        // is set.
        EXPECT_EQ(card.title(), lang.pick(QString::fromUtf8("试用账号"), "Trial account"));
        EXPECT_FALSE(card.bannerShown());
        // What gets hidden is the invite card's container, so the card itself has to be judged by
        // its parent.
        EXPECT_TRUE(card.inviteCard()->parentWidget()->isHidden());
        s.kind = foundation::AccountKind::account;
        // Blanks alone do not count as a name, so the title falls back to the email.
        s.displayId = "  ";
        // No value and 0 are different inputs for the same idea: neither may raise the banner, and
        // here the text for no expiry is checked.
        s.expiredAt.reset();
        card.showState(s);
        EXPECT_EQ(card.title(), "ghost_1@trial.example");
        EXPECT_EQ(card.expiry(), lang.pick(QString::fromUtf8("不限"), "Unlimited"));
        EXPECT_FALSE(card.inviteCard()->parentWidget()->isHidden());
        EXPECT_EQ(card.planBadge(), "");
    }
}

TEST_F(PlanScreensTest, ShortcutsStandSideBySideFrom520) {
    PlanTab* tab = openTab(kEn);
    auto* shortcuts = tab->shortcuts();
    // 519 and 520 are the two sides of the switch. The tab is 420 wide by default, so the widget
    // is resized directly to reach it.
    shortcuts->resize(519, 200);
    EXPECT_FALSE(shortcuts->sideBySide());
    shortcuts->resize(520, 200);
    EXPECT_TRUE(shortcuts->sideBySide());
    QTest::mouseClick(shortcuts->ordersTile(), Qt::LeftButton);
    auto* sheet = host->findChild<PlansPage*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->controller().state().mode, AndroidPurchaseSheetMode::orders);
}

// Walks one purchase from start to end: load, pick, buy, ask too early, then pay and let the sheet
// close itself. Each step depends on the state the last one left behind.
TEST_F(PlanScreensTest, PlansSheetFromPickToConfirmedPayment) {
    for (const AppLanguage lang : {kEn, kZh}) {
        scriptUser({{"email", "me@mail.example"}, {"expired_at", 1900000000}});
        run(notifier.initAccount(true));
        opened.clear();
        PlansPage* page = openSheet(lang, AndroidPurchaseSheetMode::plans);
        // The sheet deletes itself once the payment is confirmed, which leaves `page` dangling.
        // The QPointer turns null instead and is how the test notices the end.
        QPointer<PlansPage> alive(page);
        shot("sheet_plans_loading" + suffix(lang));
        ASSERT_TRUE(waitUntil([&] { return loaded(page); }));
        QCoreApplication::processEvents();
        // The host is 720 high, so the limit is int(619.2) = 619, the same rounding as in the
        // page.
        EXPECT_LE(page->panel()->height(), int(720 * 0.86));
        auto* buy = named<kit::ActionButton>(page, "buyButton");
        ASSERT_NE(buy, nullptr);
        EXPECT_TRUE(buy->active());
        shot("sheet_plans" + suffix(lang));

        // The second card's yearly chip: its card and period get selected.
        const auto cards = page->findChildren<RoundedBox*>("planCard");
        ASSERT_EQ(cards.size(), 2);
        const auto chips = cards[1]->findChildren<RoundedBox*>("periodChip");
        ASSERT_EQ(chips.size(), 2);
        // The click changes the selection and rebuilds the body, so cards, chips and buy are stale
        // from here on. One click has to set both plan and period.
        QTest::mouseClick(chips[1], Qt::LeftButton);
        EXPECT_EQ(page->controller().state().selectedPlanId, 1);
        EXPECT_EQ(page->controller().state().selectedPeriod, "year_price");

        // Looked up anew for that reason; the earlier pointer belongs to the old body.
        QTest::mouseClick(named<kit::ActionButton>(page, "buyButton"), Qt::LeftButton);
        // Two waits, because the notice may appear while the controller is still busy, and the
        // paid button is wanted in its resting state.
        ASSERT_TRUE(waitUntil([&] { return page->controller().state().notice.has_value(); }));
        ASSERT_TRUE(waitUntil([&] { return loaded(page); }));
        QCoreApplication::processEvents();
        // One tap opens the checkout once, no more.
        ASSERT_EQ(opened.size(), 1);
        ASSERT_NE(named<kit::ActionButton>(page, "paidButton"), nullptr);
        shot("sheet_plans_paying" + suffix(lang));

        // "I have paid" before the money arrived.
        QTest::mouseClick(named<kit::ActionButton>(page, "paidButton"), Qt::LeftButton);
        // Checked with no event processing in between: the click itself must switch to checking,
        // so the button reacts at once.
        EXPECT_TRUE(page->controller().state().checking);
        QCoreApplication::processEvents();
        EXPECT_NE(named<Spinner>(page, "paidSpinner"), nullptr);
        shot("sheet_plans_checking" + suffix(lang));
        // The backend has not been told of any payment yet, so the check ends with the order still
        // pending and the sheet stays open.
        ASSERT_TRUE(waitUntil([&] { return !page->controller().state().checking; }));
        EXPECT_EQ(host->snack->message(), lang.pick(QString::fromUtf8("还未确认到账，请稍后再试。"),
                                                    "Payment is not confirmed yet."));

        // Copied out now, since the page and its state are gone by the end of the round.
        const QString tradeNo = *page->controller().state().pendingTradeNo;
        setOrderState(tradeNo, "paid");
        // The new expiry differs from the 1900000000 of the start, so finding it in the notifier
        // later proves that the account was fetched again.
        scriptUser({{"email", "me@mail.example"}, {"expired_at", 1990000000}});
        // No click follows. Moving the clock on by 3000 ms gives the payment watch its turn, and
        // it has to find the paid order by itself.
        state.clock.advance(3000);
        ASSERT_TRUE(waitUntil([&] { return alive.isNull(); }));
        EXPECT_EQ(notifier.state().expiredAt, 1990000000);
        // The snack belongs to the host and outlives the sheet that asked for it.
        EXPECT_EQ(host->snack->message(),
                  lang.pick(QString::fromUtf8("订阅已开通"), "Subscription activated"));
        shot("sheet_activated" + suffix(lang));
    }
}

// Finds the first text inside a chip, or null. The dynamic_cast goes by the C++ type, so it does
// not depend on TextView having a meta-object of its own.
const TextView* textIn(const QWidget* chip) {
    for (const QWidget* w : chip->findChildren<QWidget*>())
        if (const auto* t = dynamic_cast<const TextView*>(w)) return t;
    return nullptr;
}

// A feature whose text fits the sheet stays on one line: every chip of a card is as tall as one
// line of its text.
TEST_F(PlanScreensTest, FeatureChipsAreOneLineTall) {
    // Values read from a QJsonObject are copies, so the changed plan goes back into the array and
    // the array back into the shop.
    QJsonObject shop = shopPlans();
    QJsonArray plans = shop["plans"].toArray();
    QJsonObject basic = plans[0].toObject();
    basic["content"] = "<p>Fast &amp; stable 100 GB</p>";
    plans[0] = basic;
    shop["plans"] = plans;
    for (const AppLanguage lang : {kEn, kZh}) {
        scriptUser({{"email", "me@mail.example"}, {"expired_at", 1900000000}}, shop);
        run(notifier.initAccount(true));
        PlansPage* page = openSheet(lang, AndroidPurchaseSheetMode::plans);
        ASSERT_TRUE(waitUntil([&] { return loaded(page); }));
        QCoreApplication::processEvents();
        shot("sheet_plans_features" + suffix(lang));
        const auto cards = page->findChildren<RoundedBox*>("planCard");
        ASSERT_EQ(cards.size(), 2);
        // The first plan of the script is drawn as the second card, which is why the changed
        // content is looked for there.
        const auto chips = cards[1]->findChildren<RoundedBox*>("featureChip");
        ASSERT_EQ(chips.size(), 2);
        // Padding of 4 above and below around one line, rounded up: a font height of 14.3 would
        // give 4 + 15 + 4 = 23. The check allows 2 px more, far less than a second line would add.
        const int oneLine = 4 + int(std::ceil(QFontMetricsF(kit::textStyle(11, 500).font()).height())) + 4;
        for (RoundedBox* chip : chips) {
            const TextView* text = textIn(chip);
            ASSERT_NE(text, nullptr);
            EXPECT_LE(chip->height(), oneLine + 2) << text->text().toStdString();
            EXPECT_EQ(chip->height(), chips[1]->height()) << text->text().toStdString();
        }
        // The markup is gone and the entity decoded, so the chip shows plain text.
        EXPECT_EQ(textIn(chips[0])->text(), QStringLiteral("Fast & stable 100 GB"));
        // Deletes the page outright, without closeSheet(); its destructor has to stop the
        // controller on this path.
        delete page;
    }
}

// Takes one sheet through three states by its own Retry button: no plans, then a failed load, then
// two plans. No reopening is involved, so each panel must give way to the next.
TEST_F(PlanScreensTest, PlansSheetEmptyAndFailedStates) {
    for (const AppLanguage lang : {kEn, kZh}) {
        QJsonObject shop = shopPlans();
        shop["plans"] = QJsonArray{};
        mock.script(shopScript(shop));
        PlansPage* page = openSheet(lang, AndroidPurchaseSheetMode::plans);
        ASSERT_TRUE(waitUntil([&] { return loaded(page); }));
        QCoreApplication::processEvents();
        auto* empty = named<MessagePanel>(page, "emptyPlans");
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->text(),
                  lang.pick(QString::fromUtf8("当前没有可购买套餐"), "No plans are available right now"));
        shot("sheet_plans_none" + suffix(lang));

        // The plans are back this time, but one failing request of the load, the payment methods,
        // is enough for the error panel. The body is HTML, so the message has to carry the status
        // code.
        mock.script(
            shopScript(shopPlans(), QJsonArray{QJsonObject{{"path", "/api/v1/user/order/getPaymentMethod"},
                                                           {"status", 502},
                                                           {"body", "<html>bad gateway</html>"}}}));
        QTest::mouseClick(empty->actionButton(), Qt::LeftButton);
        // Waits for the error and not for loaded(), which was already true of the empty state
        // before the click.
        ASSERT_TRUE(waitUntil([&] { return page->controller().state().error.has_value(); }));
        QCoreApplication::processEvents();
        auto* failed = named<MessagePanel>(page, "errorPanel");
        ASSERT_NE(failed, nullptr);
        EXPECT_TRUE(failed->text().contains("(HTTP 502)"));
        shot("sheet_plans_error" + suffix(lang));
        mock.script(shopScript());
        QTest::mouseClick(failed->actionButton(), Qt::LeftButton);
        // loaded() holds for the failed state as well, so the error must be gone too before the
        // plans are counted.
        ASSERT_TRUE(waitUntil([&] { return loaded(page) && !page->controller().state().error; }));
        EXPECT_EQ(page->controller().state().plans.size(), 2);
        page->closeSheet();
    }
}

// Covers the history from a failed load through Retry, paying and cancelling a pending order, and
// last an account without orders.
TEST_F(PlanScreensTest, OrdersSheetListsFailsWithRetryAndPaysAgain) {
    for (const AppLanguage lang : {kEn, kZh}) {
        // The backend keeps its orders across both rounds: each round has numbers of its own.
        const QString p1 = "P1" + suffix(lang);
        QJsonObject shop = shopPlans();
        // Four orders for four cases: pending with a number, two that are no longer pending, one
        // of them without a plan, and a pending one whose number is empty. All four get a row.
        shop["orders"] = QJsonArray{
            QJsonObject{{"trade_no", p1},
                        {"status", 0},
                        {"total_amount", 1990},
                        {"period", "month_price"},
                        {"created_at", 1700000000},
                        {"plan", QJsonObject{{"name", "Basic"}}}},
            QJsonObject{{"trade_no", "C1" + suffix(lang)},
                        {"status", 3},
                        {"total_amount", 19900},
                        {"period", "year_price"},
                        {"created_at", 1690000000},
                        {"plan", QJsonObject{{"name", "Pro"}}}},
            QJsonObject{{"trade_no", "X1" + suffix(lang)},
                        {"status", 2},
                        {"total_amount", 5000},
                        {"period", "quarter_price"},
                        {"created_at", 1680000000}},
            QJsonObject{{"trade_no", ""}, {"status", 0}, {"total_amount", 100}, {"created_at", 1670000000}}};
        // The first orders request fails: the error with Retry, never an empty history.
        mock.script(shopScript(
            shop, QJsonArray{QJsonObject{{"path", "/api/v1/user/order/fetch"},
                                         {"status", 500},
                                         {"json", QJsonObject{{"message", "database unavailable"}}},
                                         {"times", 1}}}));
        PlansPage* page = openSheet(lang, AndroidPurchaseSheetMode::orders);
        ASSERT_TRUE(waitUntil([&] { return loaded(page); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(named<QWidget>(page, "noOrders"), nullptr);
        auto* failed = named<MessagePanel>(page, "errorPanel");
        ASSERT_NE(failed, nullptr);
        // The server's message is kept and the status added to it.
        EXPECT_EQ(failed->text(), "database unavailable (HTTP 500)");
        shot("sheet_orders_error" + suffix(lang));

        // The failing rule was good for one request, so the same Retry now reaches the real list.
        QTest::mouseClick(failed->actionButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return loaded(page) && !page->controller().state().error; }));
        QCoreApplication::processEvents();
        const auto rows = page->findChildren<RoundedBox*>("orderRow");
        ASSERT_EQ(rows.size(), 4);
        // Only the pending order with a number can be paid or cancelled.
        EXPECT_EQ(page->findChildren<CompactButton*>("continueOrder").size(), 1);
        shot("sheet_orders" + suffix(lang));

        opened.clear();
        QTest::mouseClick(named<CompactButton>(page, "continueOrder"), Qt::LeftButton);
        // Both conditions are needed: the notice tells that the payment started, loaded() that the
        // controller is free again and the row's buttons can be used.
        ASSERT_TRUE(waitUntil([&] { return page->controller().state().notice.has_value() && loaded(page); }));
        QCoreApplication::processEvents();
        ASSERT_EQ(opened.size(), 1);
        // Taking up an old order makes it the pending one under its own number; no new order is
        // created in its place.
        EXPECT_EQ(page->controller().state().pendingTradeNo, std::optional<QString>(p1));
        ASSERT_NE(named<kit::ActionButton>(page, "paidButton"), nullptr);
        shot("sheet_orders_paying" + suffix(lang));

        // Finds the button of the same order, the only row that offers it. Cancelling must clear
        // the pending number and stop the watch, or the sheet would go on asking about a dead
        // order.
        QTest::mouseClick(named<CompactButton>(page, "cancelOrder"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return loaded(page) && !page->controller().state().pendingTradeNo; }));
        EXPECT_FALSE(page->controller().paymentWatchActive());
        EXPECT_EQ(host->snack->message(), lang.pick(QString::fromUtf8("订单已取消"), "Order cancelled"));
        page->closeSheet();

        mock.script(shopScript());
        // Opens on a new host, which destroys the first sheet; `page` is not used again.
        PlansPage* empty = openSheet(lang, AndroidPurchaseSheetMode::orders);
        ASSERT_TRUE(waitUntil([&] { return loaded(empty); }));
        QCoreApplication::processEvents();
        // The counterpart to the check after the failed request: an empty history appears only
        // when the load succeeded and brought no orders.
        ASSERT_NE(named<QWidget>(empty, "noOrders"), nullptr);
        shot("sheet_orders_none" + suffix(lang));
        empty->closeSheet();
    }
}

}  // namespace
}  // namespace brenlow::shell::screens::plan
