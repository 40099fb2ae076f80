/*
 * These tests drive the order service, and the invite code calls of the account service, against a
 * scripted mock server. A test usually signs in, loads a script, runs a call to its end and then
 * checks both the result and the requests the mock recorded. The script also holds the order
 * states, so creating, paying for or cancelling an order changes what a later check returns. The
 * last test builds its own two-address backend to follow a retry from one base to the next.
 */
#include "account/order_service.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "account/account_service.hpp"
#include "account/device_id.hpp"
#include "no_machine_id.hpp"
#include "testing/qt_gtest.hpp"
#include "testing/shop_backend.hpp"

namespace brenlow::account {
namespace {

namespace json = boost::json;
using brenlow::testing::shopPlans;
using brenlow::testing::shopScript;

// The shop backend base supplies the mock, the session and the services, and gtest builds a new
// fixture for each test, so orders and request counts do not carry over.
class OrderServiceTest : public ::testing::Test, public brenlow::testing::ShopBackend {
  protected:
    // Unwraps a status check. A failed request is recorded as a test failure with its message and
    // yields no status, so the caller's comparison fails too instead of reading a missing value.
    static std::optional<qint64> checked(const OrderResult<std::optional<qint64>>& r) {
        EXPECT_TRUE(r.has_value()) << r.error().message.toStdString();
        return r ? *r : std::nullopt;
    }
};

TEST_F(OrderServiceTest, ListsNeedASessionAndSendIt) {
    const auto none = run(orders.fetchPlans());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, AccountError::Kind::notLoggedIn);
    // A count of zero shows that the missing session is noticed before any request goes out.
    EXPECT_EQ(count("/api/v1/user/plan/fetch"), 0);

    signIn();
    const auto plans = run(orders.fetchPlans());
    ASSERT_TRUE(plans.has_value()) << plans.error().message.toStdString();
    EXPECT_EQ(plans->size(), 3u);
    EXPECT_EQ(
        mock.requestsTo("/api/v1/user/plan/fetch").back().value("headers").toObject().value("authorization"),
        "Bearer A");
    const auto methods = run(orders.fetchPaymentMethods());
    ASSERT_TRUE(methods.has_value());
    EXPECT_EQ(methods->size(), 2u);

    // The replacement script returns an order list in the nested shape, and the service must still
    // hand back the plain array.
    QJsonObject shop = shopPlans();
    shop["orders"] = QJsonArray{QJsonObject{{"trade_no", "A1"}, {"status", 3}}};
    shop["orders_nested"] = true;
    mock.script(shopScript(shop));
    const auto nested = run(orders.fetchOrders());
    ASSERT_TRUE(nested.has_value());
    ASSERT_EQ(nested->size(), 1u);
    EXPECT_EQ(readOrderRecord(nested->at(0).as_object()).trade_no, "A1");
}

TEST_F(OrderServiceTest, OrderStateMachineThroughCheckoutPaymentAndCancel) {
    signIn();
    const auto created = run(orders.createOrder("year_price", 1));
    ASSERT_TRUE(created.has_value()) << created.error().message.toStdString();
    // Later steps use this number as the server's key for the order, so the test stops here if it
    // is empty.
    const QString tradeNo = lenientText(created->if_contains("trade_no"));
    ASSERT_FALSE(tradeNo.isEmpty());
    const QJsonObject saveBody = lastBody("/api/v1/user/order/save");
    // The plan id must travel as a JSON number and not as text; the payment method is held to the
    // same rule below.
    EXPECT_TRUE(saveBody.value("plan_id").isDouble());
    EXPECT_EQ(saveBody.value("period").toString(), "year_price");

    const auto checkout = run(orders.checkoutOrder(4, tradeNo));
    ASSERT_TRUE(checkout.has_value());
    EXPECT_EQ(readLenientInt(checkout->if_contains("type")), 1);
    EXPECT_EQ(lenientText(checkout->if_contains("data")), mock.httpsBase(0) + "/pay/" + tradeNo);
    EXPECT_TRUE(lastBody("/api/v1/user/order/checkout").value("method").isDouble());

    // The status follows the server's state: 0 while unpaid and 3 once the order is set to paid.
    EXPECT_EQ(checked(run(orders.checkOrder(tradeNo))), 0);
    setOrderState(tradeNo, "paid");
    EXPECT_EQ(checked(run(orders.checkOrder(tradeNo))), 3);
    // A paid order can no longer be cancelled. The server's own text reaches the caller with the
    // HTTP status added to it.
    const auto late = run(orders.cancelOrder(tradeNo));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().message.startsWith(QString::fromUtf8("只可以取消待支付订单 (HTTP 400)")));

    // A second order is needed because the first is already paid. Cancelling this one moves its
    // status to 2.
    const auto second = run(orders.createOrder("month_price", 1));
    const QString other = lenientText(second->if_contains("trade_no"));
    EXPECT_TRUE(run(orders.cancelOrder(other)).has_value());
    EXPECT_EQ(checked(run(orders.checkOrder(other))), 2);

    // A price the plan does not have is the server's refusal.
    const auto refused = run(orders.createOrder("two_year_price", 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, QString::fromUtf8("该订阅周期无法购买 (HTTP 400)"));
}

TEST_F(OrderServiceTest, TimedPaymentBareCheckoutAndEncodedTradeNumber) {
    signIn();
    QJsonObject shop = shopPlans();
    // With a delay of 0 the order counts as paid as soon as checkout is done, and the check then
    // reports the paid status set here, 1, instead of 3.
    shop["pay_after_ms"] = 0;
    shop["paid_status"] = 1;
    shop["checkout"] =
        QJsonObject{{"*", QJsonObject{{"bare", true}, {"type", 0}, {"data", "<form>pay</form>"}}}};
    // The ampersand and the space test the query encoding: sent raw, the ampersand would end the
    // value after "A".
    shop["orders"] = QJsonArray{QJsonObject{{"trade_no", "A&B 1"}, {"status", 0}, {"total_amount", 100}}};
    mock.script(shopScript(shop));
    const auto checkout = run(orders.checkoutOrder(9, "A&B 1"));
    ASSERT_TRUE(checkout.has_value()) << checkout.error().message.toStdString();
    // A reply without the usual envelope is passed on as it came, with both type and data.
    EXPECT_EQ(json::serialize(*checkout), R"({"type":0,"data":"<form>pay</form>"})");
    EXPECT_EQ(checked(run(orders.checkOrder("A&B 1"))), 1);
    EXPECT_EQ(mock.requestsTo("/api/v1/user/order/check").back().value("query").toObject().value("trade_no"),
              "A&B 1");
}

TEST_F(OrderServiceTest, FailuresOfTheWrapper) {
    signIn();
    mock.script(
        shopScript(shopPlans(), QJsonArray{QJsonObject{{"path", "/api/v1/user/order/getPaymentMethod"},
                                                       {"status", 502},
                                                       {"body", "<html>Bad gateway</html>"}}}));
    const auto html = run(orders.fetchPaymentMethods());
    ASSERT_FALSE(html.has_value());
    // An HTML body holds no server message to show, so the general network text is used, with the
    // status code added.
    EXPECT_EQ(html.error().message, "Request failed, please check your network (HTTP 502)");

    mock.script(shopScript(
        shopPlans(), QJsonArray{QJsonObject{
                         {"path", "/api/v1/user/order/fetch"}, {"status", 403}, {"json", QJsonObject{}}}}));
    const auto refused = run(orders.fetchOrders());
    ASSERT_FALSE(refused.has_value());
    // A 403 is reported as an expired session and not as an ordinary request failure, which lets
    // callers ask for a new login.
    EXPECT_EQ(refused.error().kind, AccountError::Kind::sessionExpired);
    EXPECT_EQ(refused.error().message, "Session expired, please log in again");
}

TEST_F(OrderServiceTest, InviteCodeFetchAndEnsure) {
    testing_support::NoMachineId reg;
    DeviceIdService devices{state.prefs, log, reg};
    AccountService account{panel, sessions, devices, state.clock, log, getSender()};
    const QString fetchPath = "/api/v1/user/invite/fetch";
    const QString savePath = "/api/v1/user/invite/save";
    // Builds a rule that answers one fetch only. Several of them in one script therefore give
    // successive replies to the same path.
    const auto codes = [&](QJsonArray list) {
        return QJsonObject{
            {"path", fetchPath},
            {"times", 1},
            {"json", QJsonObject{{"status", "success"}, {"data", QJsonObject{{"codes", list}}}}}};
    };
    EXPECT_EQ(run(account.ensureInviteCode()).error().kind, AccountError::Kind::notLoggedIn);
    signIn();
    // The first entry is passed over for its five-character code and the second for not being an
    // object. The third is trimmed and lowercased, so " AbC123 " gives "abc123".
    mock.script(shopScript(shopPlans(), QJsonArray{codes({QJsonObject{{"code", "abc12"}}, "x",
                                                          QJsonObject{{"code", " AbC123 "}}})}));
    EXPECT_EQ(run(account.fetchInviteCode("Bearer A")).value(), std::optional<QString>("abc123"));

    // An empty list: the code is made once and read again.
    const QJsonObject saved{{"path", savePath}, {"json", QJsonObject{{"status", "success"}, {"data", true}}}};
    mock.script(
        shopScript(shopPlans(), QJsonArray{codes({}), saved, codes({QJsonObject{{"code", "zz99yy"}}})}));
    const auto made = run(account.ensureInviteCode());
    ASSERT_TRUE(made.has_value()) << made.error().message.toStdString();
    EXPECT_EQ(*made, std::optional<QString>("zz99yy"));
    EXPECT_EQ(count(savePath), 1);
    // One fetch came from the direct call above and two from this ensure: the empty list and the
    // read after saving. The call without a session sent none, and loading a new script does not
    // reset the counts.
    EXPECT_EQ(count(fetchPath), 3);

    // A code already there needs no save.
    mock.script(shopScript(shopPlans(), QJsonArray{codes({QJsonObject{{"code", "q1w2e3"}}})}));
    EXPECT_EQ(run(account.ensureInviteCode()).value(), std::optional<QString>("q1w2e3"));
    // Still the one save from the earlier step, so the existing code was returned without making
    // another.
    EXPECT_EQ(count(savePath), 1);
}

TEST(OrderRequestBases, ARefusedBaseFallsBackToTheNextOne) {
    brenlow::testing::BackendState state;
    brenlow::testing::MockBackend mock{
        state.dir.filePath("mock").toStdString(),
        brenlow::testing::MockBackendOptions{{"127.0.0.1:0", "127.0.0.2:@0"}, {}}};
    // The mock must exist before this, since its certificate and address go into the environment,
    // which is then in place while the endpoint set and the panel service are built.
    brenlow::testing::ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    ApiEndpointSet endpoints{state.prefs, state.clock};
    PanelService panel{state.prefs, endpoints, foundation::LogService::instance(), mock.httpsBase(0),
                       mock.httpsBase(1)};
    SessionStore sessions{state.prefs, *state.secrets, brenlow::testing::kShopDomains};
    OrderService orders{panel, sessions};
    sessions.saveSession(AccountKind::account, "Bearer A", std::nullopt, std::nullopt, "T1");
    // The rule names no port and applies once, so whichever base is asked first refuses and the
    // next request gets the normal plan list.
    mock.script(shopScript(
        shopPlans(),
        QJsonArray{QJsonObject{
            {"path", "/api/v1/user/plan/fetch"}, {"status", 401}, {"json", QJsonObject{}}, {"times", 1}}}));
    auto task = orders.fetchPlans();
    ASSERT_TRUE(brenlow::testing::waitUntil([&] { return task.done(); }));
    ASSERT_TRUE(task.result().has_value()) << task.result().error().message.toStdString();
    EXPECT_EQ(task.result()->size(), 3u);
    const auto tries = mock.requestsTo("/api/v1/user/plan/fetch");
    // Exactly two requests, on different hosts, prove that the retry moved to the other base
    // instead of repeating the first. The size check also guards the indexing below.
    ASSERT_EQ(tries.size(), 2);
    EXPECT_NE(tries[0].value("host").toString(), tries[1].value("host").toString());
}

}  // namespace
}  // namespace brenlow::account
