// The purchase and payment actions of the plans sheet.
#include <boost/json/object.hpp>

#include "account/plans_page_controller.hpp"

namespace brenlow::account {

namespace json = boost::json;
using foundation::Task;

namespace {
// Gap between repeated payment checks.
constexpr qint64 kWatchPeriodMs = 3000;
// The first check comes sooner than the first regular tick.
constexpr qint64 kFirstCheckMs = 1000;
}  // namespace

// Creates the order, then checks it out. Each step that fails leaves its message in failure, and
// the single set at the end shows it.
Task<void> PlansPageController::buyNow() {
    // The local copy of the flag is tested after each co_await. Once it reads false the coroutine
    // ends without touching the controller again.
    const auto open = open_;
    const PlanRecord* plan = state_.selectedPlan();
    const PlanPrice* price = state_.selectedPrice();
    // The busy test keeps a second tap from creating a second order.
    if (!plan || !price || state_.busy) co_return;
    // The values needed later are copied now, since state may change during the set call and the
    // awaits below, and the plan and price pointers are not used past this point.
    const qint64 planId = plan->id;
    const QString period = price->period;
    // 0 is sent when no payment method is selected.
    const qint64 methodId = state_.selectedMethodId.value_or(0);
    set([](PlansPageState& s) {
        s.busy = true;
        s.error.reset();
        s.notice.reset();
    });
    std::optional<QString> failure;
    auto creating = deps_.orders.createOrder(period, planId);
    const auto created = co_await creating;
    if (!*open) co_return;
    if (!created) {
        failure = deps_.language.userMessageFor(created.error().message);
    } else {
        const QString tradeNo = lenientText(created->if_contains("trade_no"));
        // A reply without an order number counts as a failure, because checkout cannot name the
        // order.
        if (tradeNo.isEmpty()) {
            failure = pick("创建订单失败", "Failed to create order");
        } else {
            set([&](PlansPageState& s) { s.pendingTradeNo = tradeNo; });
            // The order number is already in state here, so a failed checkout still leaves it in
            // pendingTradeNo.
            auto checking = deps_.orders.checkoutOrder(methodId, tradeNo);
            const auto reply = co_await checking;
            if (!*open) co_return;
            if (!reply) {
                failure = deps_.language.userMessageFor(reply.error().message);
            } else {
                auto handling = handleCheckoutReply(*reply, tradeNo);
                failure = co_await handling;
                if (!*open) co_return;
            }
        }
    }
    set([&](PlansPageState& s) {
        // The message and the end of busy go out in one state change.
        if (failure) s.error = *failure;
        s.busy = false;
    });
}

// The checkout half of buyNow for an order that already exists. The order is taken by value so
// that it outlives the suspensions.
Task<void> PlansPageController::continuePayment(OrderRecord order) {
    const auto open = open_;
    const qint64 methodId = state_.selectedMethodId.value_or(0);
    set([&](PlansPageState& s) {
        s.busy = true;
        s.error.reset();
        s.notice.reset();
        s.pendingTradeNo = order.trade_no;
    });
    std::optional<QString> failure;
    auto checking = deps_.orders.checkoutOrder(methodId, order.trade_no);
    const auto reply = co_await checking;
    if (!*open) co_return;
    if (!reply) {
        failure = deps_.language.userMessageFor(reply.error().message);
    } else {
        auto handling = handleCheckoutReply(*reply, order.trade_no);
        failure = co_await handling;
        if (!*open) co_return;
    }
    set([&](PlansPageState& s) {
        if (failure) s.error = *failure;
        s.busy = false;
    });
}

// Returns no value when the reply was dealt with and a user message when it was not; both callers
// put that message into the error state.
Task<std::optional<QString>> PlansPageController::handleCheckoutReply(json::object reply, QString tradeNo) {
    const json::value* data = reply.if_contains("data");
    // Nothing is left to pay when type is -1 or data is true. checkoutReply sets both when the
    // service answers with a bare true.
    const bool freeOrder =
        readLenientInt(reply.if_contains("type")) == -1 || (data && data->is_bool() && data->get_bool());
    if (freeOrder) {
        auto activating = onSubscriptionActivated();
        co_await activating;
        co_return std::nullopt;
    }
    // Stands in for a missing data member, so that paymentUrlFrom still gets a value to read.
    const json::value none;
    const auto url = paymentUrlFrom(data ? *data : none, deps_.urlPolicy);
    // The web checkout address carries the session's secret: it goes to the browser only, never
    // into a log line.
    const auto target =
        url ? url
            : webCheckoutUrl(deps_.webCheckoutBase, tradeNo, deps_.orders.storedAuthData(), deps_.urlPolicy);
    // The watch starts only after the browser call reports success. No address, no opener or a
    // refused address ends in the message at the bottom.
    if (target && deps_.openUrl && deps_.openUrl(*target)) {
        startPaymentWatch(tradeNo);
        const QString notice = url ? pick("已打开支付页面，完成支付后会自动确认。",
                                          "Payment page opened. The app will confirm after payment.")
                                   : pick("支付结果需要网页收银台处理，完成后会自动确认。",
                                          "Web checkout opened. The app will confirm after payment.");
        set([&](PlansPageState& s) { s.notice = notice; });
        deps_.log.logInfo(QStringLiteral("Account"),
                          (url ? QStringLiteral("payment page opened for order ")
                               : QStringLiteral("web checkout opened for order ")) +
                              tradeNo);
        co_return std::nullopt;
    }
    co_return pick("无法打开支付页面", "Unable to open payment page");
}

void PlansPageController::startPaymentWatch(const QString& tradeNo) {
    // One order is followed at a time; a new watch replaces the timers of the previous one.
    stopPaymentWatch();
    // A closed page must not get new timers.
    if (!*open_) return;
    // With both timers set, checks start about 1, 3, 6 and 9 seconds after this call.
    scheduleWatchTick(tradeNo);
    firstCheck_ = deps_.clock.startTimer(kFirstCheckMs, [this, tradeNo] { checkPayment(tradeNo, false); });
}

void PlansPageController::scheduleWatchTick(const QString& tradeNo) {
    // The next tick is armed before the check runs, so a check that finds the order paid cancels
    // that tick too. Arming it afterwards could revive a stopped watch.
    watch_ = deps_.clock.startTimer(kWatchPeriodMs, [this, tradeNo] {
        scheduleWatchTick(tradeNo);
        checkPayment(tradeNo, false);
    });
}

void PlansPageController::stopPaymentWatch() {
    watch_.cancel();
    firstCheck_.cancel();
    watch_ = {};
    firstCheck_ = {};
}

// Serves the timers and a manual request alike; only a manual one reports that the payment is
// still open or that the request failed. The timers stay silent and try again at the next tick.
Task<void> PlansPageController::checkPayment(QString tradeNo, bool manual) {
    const auto open = open_;
    // A check that is still waiting for its reply swallows later ones, so slow replies do not pile
    // up.
    if (!*open || state_.checking) co_return;
    set([](PlansPageState& s) { s.checking = true; });
    auto request = deps_.orders.checkOrder(tradeNo);
    const auto status = co_await request;
    if (!*open) co_return;
    // Three things must hold: the request succeeded, a status could be read, and it means paid.
    if (status && *status && isPaidStatus(**status)) {
        // Stopped before the account refresh, so no tick fires while that runs.
        stopPaymentWatch();
        auto activating = onSubscriptionActivated();
        co_await activating;
        if (!*open) co_return;
    } else if (manual) {
        emit snackRequested(status ? pick("还未确认到账，请稍后再试。", "Payment is not confirmed yet.")
                                   : deps_.language.userMessageFor(status.error().message));
    }
    set([](PlansPageState& s) { s.checking = false; });
}

// Shared end of a free order and a confirmed payment. The account is refreshed first, so the
// message and the closing come after the refresh has ended.
Task<void> PlansPageController::onSubscriptionActivated() {
    const auto open = open_;
    if (deps_.refreshAccount) {
        auto refreshing = deps_.refreshAccount();
        co_await refreshing;
    }
    // The page may have been closed during the refresh; then neither the message nor the close
    // request is sent.
    if (!*open) co_return;
    emit snackRequested(pick("订阅已开通", "Subscription activated"));
    close();
    emit closeRequested();
}

Task<void> PlansPageController::cancelOrderAndReload(OrderRecord order) {
    const auto open = open_;
    set([](PlansPageState& s) {
        s.busy = true;
        s.error.reset();
        s.notice.reset();
    });
    auto cancelling = deps_.orders.cancelOrder(order.trade_no);
    const auto done = co_await cancelling;
    if (!*open) co_return;
    // A failed cancel leaves the pending order number and a running watch as they were.
    if (!done) {
        const QString message = deps_.language.userMessageFor(done.error().message);
        set([&](PlansPageState& s) {
            s.error = message;
            s.busy = false;
        });
        co_return;
    }
    // The watch stops whichever order it follows.
    stopPaymentWatch();
    emit snackRequested(pick("订单已取消", "Order cancelled"));
    set([](PlansPageState& s) { s.pendingTradeNo.reset(); });
    // busy stays set until the reload ends, so buyNow returns at once in the meantime.
    auto reloading = loadPlansPage();
    co_await reloading;
    if (!*open) co_return;
    set([](PlansPageState& s) { s.busy = false; });
}

}  // namespace brenlow::account
