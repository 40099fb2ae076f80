/*
 * Drives a PlansPageController against a scripted mock shop and a clock moved by hand, and
 * compares its state with the requests the mock counted. A test makes a controller with sheet(),
 * loads the page or buys, and in the payment tests advances the clock to fire the watch. Links
 * opened, account refreshes, snack texts and close requests land in members of the fixture. The
 * clock moves at once, but replies come over HTTP through the event loop, so a clock step needs
 * settle() or waitUntil() before its reply can be checked.
 */
#include "account/plans_page_controller.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "testing/qt_gtest.hpp"
#include "testing/shop_backend.hpp"

namespace brenlow::account {
namespace {

using brenlow::testing::shopPlans;
using brenlow::testing::shopScript;
using brenlow::testing::waitUntil;

// A controller must not outlive this fixture, because the callbacks and signal handlers given to
// it capture this. As a local of the test body it is destroyed before TearDown runs.
class PlansPageControllerTest : public ::testing::Test, public brenlow::testing::ShopBackend {
  protected:
    QList<QUrl> opened;
    // What openUrl reports back. When false, the link is still recorded in opened, so a test can
    // tell a failed launch from one never tried.
    bool launcherWorks = true;
    int refreshes = 0;
    QStringList snacks;
    int closes = 0;

    void SetUp() override { signIn(); }
    // Runs after the test's controllers are gone, so it also covers requests whose controller was
    // closed or destroyed before the reply.
    void TearDown() override { EXPECT_TRUE(brenlow::testing::settleApiRequests()); }

    std::unique_ptr<PlansPageController> sheet(AndroidPurchaseSheetMode mode) {
        auto c = std::make_unique<PlansPageController>(
            PlansPageController::Deps{.orders = orders,
                                      .clock = state.clock,
                                      .log = log,
                                      .language = foundation::AppLanguage{false},
                                      .refreshAccount =
                                          [this] {
                                              // The returned task is already complete, so
                                              // activation goes straight on to the snack and the
                                              // close request without a second wait.
                                              ++refreshes;
                                              return foundation::Task<void>::ready();
                                          },
                                      .openUrl =
                                          [this](const QUrl& u) {
                                              opened << u;
                                              return launcherWorks;
                                          },
                                      .webCheckoutBase = mock.httpsBase(0) + "/web/",
                                      .urlPolicy = {}},
            mode);
        QObject::connect(c.get(), &PlansPageController::snackRequested,
                         [this](const QString& m) { snacks << m; });
        QObject::connect(c.get(), &PlansPageController::closeRequested, [this] { ++closes; });
        return c;
    }
    // Runs the event loop until the controller has neither a load, an action nor a check running.
    void settle(PlansPageController& c) {
        // Right after a clock step this relies on the watch setting checking inside advance(), as
        // the slow-check test asserts. Were it set later, the wait could end before the check had
        // begun.
        EXPECT_TRUE(waitUntil([&] { return !c.state().loading && !c.state().busy && !c.state().checking; }));
    }
    // Replaces the whole script, so calling it again in mid-test makes the next load see a changed
    // shop.
    void scriptShop(QJsonObject shop, QJsonArray rules = {}) { mock.script(shopScript(shop, rules)); }
};

// A reload keeps each selection that is still offered and falls back to a default only where it is
// not.
TEST_F(PlansPageControllerTest, PlansModeLoadsPlansAndMethodsAndKeepsSelections) {
    auto c = sheet(AndroidPurchaseSheetMode::plans);
    run(c->loadPlansPage());
    // A reference into the controller: the later expectations on s see the state after each new
    // call without fetching it again.
    const auto& s = c->state();
    ASSERT_FALSE(s.error.has_value()) << s.error->toStdString();
    ASSERT_EQ(s.plans.size(), 2);  // the plan not on sale is gone, the rest by sort
    EXPECT_EQ(s.plans[0].name, "Pro");
    EXPECT_EQ(s.selectedPlanId, 2);
    EXPECT_EQ(s.selectedPeriod, "quarter_price");
    EXPECT_EQ(s.selectedMethodId, 4);
    // Plans mode does not ask for the order history; the orders test checks the reverse.
    EXPECT_EQ(count("/api/v1/user/order/fetch"), 0);
    EXPECT_TRUE(s.canBuy());

    c->selectPeriod(1, "year_price");  // a period of another card selects that card
    c->selectMethod(9);
    EXPECT_EQ(s.selectedPlanId, 1);
    EXPECT_EQ(s.selectedPrice()->amount, 19900);
    run(c->loadPlansPage());
    EXPECT_EQ(s.selectedPlanId, 1);
    EXPECT_EQ(s.selectedPeriod, "year_price");
    EXPECT_EQ(s.selectedMethodId, 9);

    // The chosen plan went away: the first plan and its first period.
    QJsonObject shop = shopPlans();
    QJsonArray plans = shop["plans"].toArray();
    // Index 0 of the raw list is plan 1, the one selected just now, and not the plan that a fresh
    // page selects.
    plans.removeAt(0);
    shop["plans"] = plans;
    shop["payment_methods"] = QJsonArray{};
    scriptShop(shop);
    run(c->loadPlansPage());
    EXPECT_EQ(s.selectedPlanId, 2);
    EXPECT_EQ(s.selectedPeriod, "quarter_price");
    EXPECT_FALSE(s.selectedMethodId.has_value());
    EXPECT_FALSE(s.canBuy());  // no method for a price above 0
}

TEST_F(PlansPageControllerTest, FailedOrdersRequestIsAnErrorNotAnEmptyHistory) {
    QJsonObject shop = shopPlans();
    QJsonArray orders;
    // Creation times rise with i, so T11 is the newest and T0 the oldest, while i % 4 spreads the
    // statuses 0 to 3 over them.
    for (int i = 0; i < 12; ++i)
        orders << QJsonObject{
            {"trade_no", QString("T%1").arg(i)}, {"status", i % 4}, {"created_at", 1700000000 + i}};
    shop["orders"] = orders;
    // With times set to 1 the rule answers only the first fetch, so the retry below reaches the
    // twelve scripted orders.
    scriptShop(shop, QJsonArray{QJsonObject{{"path", "/api/v1/user/order/fetch"},
                                            {"status", 500},
                                            {"json", QJsonObject{{"message", "database down"}}},
                                            {"times", 1}}});
    auto c = sheet(AndroidPurchaseSheetMode::orders);
    run(c->loadPlansPage());
    EXPECT_EQ(c->state().error, std::optional<QString>("database down (HTTP 500)"));
    EXPECT_TRUE(c->state().orders.isEmpty());
    EXPECT_EQ(count("/api/v1/user/plan/fetch"), 0);

    run(c->loadPlansPage());  // Retry
    EXPECT_FALSE(c->state().error.has_value());
    ASSERT_EQ(c->state().orders.size(), 12);
    // The state keeps all 12 orders, but the shown list is cut to the 10 newest, newest first: T11
    // down to T2, leaving out T1 and T0.
    const auto shown = c->state().shownOrders();
    ASSERT_EQ(shown.size(), 10);
    EXPECT_EQ(shown.first().trade_no, "T11");
    EXPECT_EQ(shown.last().trade_no, "T2");
}

// Follows one purchase from the order to the closed sheet, with the mock's order state changed
// between checks.
TEST_F(PlansPageControllerTest, BuyOpensThePaymentPageAndTheWatchConfirmsThePayment) {
    auto c = sheet(AndroidPurchaseSheetMode::plans);
    run(c->loadPlansPage());
    run(c->buyNow());
    const auto& s = c->state();
    ASSERT_FALSE(s.error.has_value()) << s.error->toStdString();
    ASSERT_TRUE(s.pendingTradeNo.has_value());
    const QString tradeNo = *s.pendingTradeNo;
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toString(), mock.httpsBase(0) + "/pay/" + tradeNo);
    EXPECT_EQ(s.notice, std::optional<QString>("Payment page opened. The app will confirm after payment."));
    EXPECT_TRUE(c->paymentWatchActive());
    EXPECT_EQ(lastBody("/api/v1/user/order/save").value("plan_id").toInt(), 2);

    const QString check = "/api/v1/user/order/check";
    // One millisecond short of the first check, so a watch that checked at once would already fail
    // here.
    state.clock.advance(999);
    EXPECT_EQ(count(check), 0);
    state.clock.advance(1);  // the first check, 1 s after the page opened
    settle(*c);
    EXPECT_EQ(count(check), 1);
    // The periodic timer counts from the start of the watch, not from the first check: 1000 + 2000
    // ms makes its first 3000 ms tick.
    state.clock.advance(2000);  // the first tick of the 3 s timer
    settle(*c);
    EXPECT_EQ(count(check), 2);

    // "I have paid" while still pending, then the order cancelled elsewhere: neither is paid.
    run(c->checkPayment(tradeNo, true));
    // value(0) gives an empty string for an empty list, so a missing snack is a failed comparison
    // and not an index error.
    EXPECT_EQ(snacks.value(0), "Payment is not confirmed yet.");
    setOrderState(tradeNo, "cancelled");
    state.clock.advance(3000);
    settle(*c);
    EXPECT_TRUE(c->paymentWatchActive());
    EXPECT_EQ(refreshes, 0);

    setOrderState(tradeNo, "paid");
    state.clock.advance(3000);
    // Waits for the close request rather than for idle flags; the refresh and the snack must have
    // happened by then.
    EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(snacks.last(), "Subscription activated");
    EXPECT_FALSE(c->isOpen());
    EXPECT_FALSE(c->paymentWatchActive());
    const int checks = count(check);
    // Ten periods of 3 s. Events are processed afterwards so that a timer still running could send
    // its request before the count is compared.
    state.clock.advance(30000);
    QCoreApplication::processEvents();
    EXPECT_EQ(count(check), checks);
}

// Status 1 is an order being activated: already paid.
TEST_F(PlansPageControllerTest, AnOrderBeingActivatedIsPaid) {
    auto c = sheet(AndroidPurchaseSheetMode::plans);
    run(c->loadPlansPage());
    run(c->buyNow());
    ASSERT_TRUE(c->state().pendingTradeNo.has_value());
    setOrderState(*c->state().pendingTradeNo, "processing");
    // Checked by hand before the clock has moved, so the activation comes from this call and not
    // from a timer tick.
    run(c->checkPayment(*c->state().pendingTradeNo, true));
    EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(snacks.last(), "Subscription activated");
    EXPECT_FALSE(c->paymentWatchActive());
}

// On the test clock the first check starts at 1000, the tick at 3000 finds it running and is
// skipped, and the tick at 6000 sends the second. The mock's delay is real time, so the clock can
// jump past a tick before the reply arrives.
TEST_F(PlansPageControllerTest, ACheckLongerThanThePeriodMakesTheNextTickSkip) {
    QJsonObject shop = shopPlans();
    shop["orders"] = QJsonArray{QJsonObject{{"trade_no", "P1"}, {"status", 0}, {"total_amount", 500}}};
    // The data value 0 leaves the order unpaid, so the watch goes on after each reply.
    scriptShop(shop, QJsonArray{QJsonObject{{"path", "/api/v1/user/order/check"},
                                            {"delay_ms", 1500},
                                            {"json", QJsonObject{{"status", "success"}, {"data", 0}}}}});
    auto c = sheet(AndroidPurchaseSheetMode::orders);
    // The watch needs only a trade number: no page load and no purchase come before it.
    c->startPaymentWatch("P1");
    state.clock.advance(1000);
    ASSERT_TRUE(c->state().checking);
    state.clock.advance(3000);  // a tick while the first check still waits for its reply
    EXPECT_TRUE(waitUntil([&] { return !c->state().checking; }));
    EXPECT_EQ(count("/api/v1/user/order/check"), 1);
    state.clock.advance(3000);
    EXPECT_TRUE(waitUntil([&] { return count("/api/v1/user/order/check") == 2; }));
    EXPECT_TRUE(waitUntil([&] { return !c->state().checking; }));
}

TEST_F(PlansPageControllerTest, WebCheckoutFallbackKeepsTheTokenOutOfTheLog) {
    QJsonObject shop = shopPlans();
    // The checkout reply names a link that is no web address. The controller must not open it and
    // goes to the web checkout page instead.
    shop["checkout"] = QJsonObject{{"*", QJsonObject{{"type", 1}, {"data", "javascript:alert(1)"}}}};
    scriptShop(shop);
    auto c = sheet(AndroidPurchaseSheetMode::plans);
    run(c->loadPlansPage());
    run(c->buyNow());
    ASSERT_EQ(opened.size(), 1);
    const QString tradeNo = *c->state().pendingTradeNo;
    // Compared in encoded form, since the default form of toString() would show the %20 in the
    // token as a space.
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded),
              mock.httpsBase(0) + "/web/order/" + tradeNo + "?token=Bearer%20A");
    EXPECT_EQ(c->state().notice,
              std::optional<QString>("Web checkout opened. The app will confirm after payment."));
    for (const auto& entry : log.snapshot())
        EXPECT_FALSE(entry.message.contains("Bearer")) << entry.message.toStdString();

    // A browser that does not open: the error, and no watch.
    c->stopPaymentWatch();
    launcherWorks = false;
    run(c->buyNow());
    EXPECT_EQ(c->state().error, std::optional<QString>("Unable to open payment page"));
    // The first purchase's watch was stopped above, so an active watch here could only come from
    // the failed launch.
    EXPECT_FALSE(c->paymentWatchActive());
    EXPECT_FALSE(c->state().busy);
    EXPECT_TRUE(c->state().pendingTradeNo.has_value());  // "I have paid" stays possible
}

// A checkout answered with true needs no payment page: the account is refreshed and the sheet
// closed without any clock step.
TEST_F(PlansPageControllerTest, FreeCheckoutActivatesAtOnceAndAMissingTradeNumberFails) {
    QJsonObject shop = shopPlans();
    shop["checkout"] = QJsonObject{{"*", QJsonObject{{"reply", true}}}};
    scriptShop(shop);
    auto c = sheet(AndroidPurchaseSheetMode::plans);
    run(c->loadPlansPage());
    run(c->buyNow());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(snacks, QStringList{"Subscription activated"});

    // The order request succeeds but brings no trade number, so there is nothing to check out.
    shop["save_reply"] = QJsonValue::Null;
    scriptShop(shop);
    auto d = sheet(AndroidPurchaseSheetMode::plans);
    run(d->loadPlansPage());
    // The first controller has already sent a checkout, so the count is compared with this value
    // and not with zero.
    const int checkouts = count("/api/v1/user/order/checkout");
    run(d->buyNow());
    EXPECT_EQ(d->state().error, std::optional<QString>("Failed to create order"));
    EXPECT_EQ(count("/api/v1/user/order/checkout"), checkouts);
    EXPECT_FALSE(d->state().pendingTradeNo.has_value());
}

TEST_F(PlansPageControllerTest, CancelStopsTheWatchOfAnotherOrderAndReloads) {
    QJsonObject shop = shopPlans();
    // P1 comes first both in this list and by creation time, so orders[0] is P1 and orders[1] is
    // P2 after the load.
    shop["orders"] =
        QJsonArray{QJsonObject{{"trade_no", "P1"}, {"status", 0}, {"total_amount", 500}, {"created_at", 2}},
                   QJsonObject{{"trade_no", "P2"}, {"status", 0}, {"total_amount", 0}, {"created_at", 1}}};
    scriptShop(shop);
    auto c = sheet(AndroidPurchaseSheetMode::orders);
    run(c->loadPlansPage());
    ASSERT_EQ(c->state().orders.size(), 2);
    run(c->continuePayment(c->state().orders[0]));
    EXPECT_EQ(c->state().pendingTradeNo, std::optional<QString>("P1"));
    ASSERT_TRUE(c->paymentWatchActive());

    // Cancelling P2 also ends the watch of P1 and clears its pending number, although P1 itself
    // stays unpaid.
    run(c->cancelOrderAndReload(c->state().orders[1]));
    EXPECT_FALSE(c->paymentWatchActive());
    EXPECT_FALSE(c->state().pendingTradeNo.has_value());
    EXPECT_EQ(snacks.value(0), "Order cancelled");
    // Read again from the state, because the cancel reloaded the list; the new status comes from
    // the server.
    EXPECT_EQ(c->state().orders[1].status, order_status::cancelled);
    EXPECT_FALSE(c->state().busy);

    // A refused cancel is the page's error.
    run(c->cancelOrderAndReload(c->state().orders[1]));
    // A Chinese server text has no English form: the English page shows the network message.
    EXPECT_EQ(c->state().error, std::optional<QString>("Request failed, please check your network"));
    EXPECT_FALSE(c->state().busy);
}

TEST_F(PlansPageControllerTest, AClosedSheetDropsLateResults) {
    scriptShop(shopPlans(),
               QJsonArray{QJsonObject{{"path", "/api/v1/user/plan/fetch"},
                                      {"delay_ms", 300},
                                      {"json", QJsonObject{{"status", "success"}, {"data", QJsonArray{}}}}}});
    auto c = sheet(AndroidPurchaseSheetMode::plans);
    QSignalSpy changes(c.get(), &PlansPageController::changed);
    auto loading = c->loadPlansPage();
    // Taken after the load has started, so the signals of the start itself do not count as late
    // ones.
    const int before = int(changes.size());
    c->close();
    ASSERT_TRUE(waitUntil([&] { return loading.done(); }));
    EXPECT_EQ(changes.size(), before);
    // The flag stays set because the closed controller drops the reply instead of writing the
    // result into its state.
    EXPECT_TRUE(c->state().loading);
    EXPECT_EQ(count("/api/v1/user/order/getPaymentMethod"), 0);
    c.reset();  // a controller destroyed mid-request must not be touched by the reply
    auto d = sheet(AndroidPurchaseSheetMode::plans);
    // The task handle outlives its controller and must still finish, or the wait below would time
    // out.
    auto again = d->loadPlansPage();
    d.reset();
    EXPECT_TRUE(waitUntil([&] { return again.done(); }));
}

}  // namespace
}  // namespace brenlow::account
