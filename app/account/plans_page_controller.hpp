#pragma once
// The state and actions of the plans and orders sheet: loading plans, payment methods and
// orders, the user's picks, buying a plan, paying a pending order again, opening the payment
// page, confirming the payment (a repeating background check and the user's "I have paid"),
// activating the subscription once paid and cancelling an order. The sheet's view draws this
// state and forwards taps; everything it shows is decided here.
//
// Every asynchronous step changes the state only while the sheet is open; after close() (or the
// controller's end) late results are dropped and the payment watch is stopped.
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "account/order_records.hpp"
#include "account/order_service.hpp"
#include "account/payment_urls.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::account {

enum class AndroidPurchaseSheetMode { plans, orders };

struct PlansPageState {
    AndroidPurchaseSheetMode mode = AndroidPurchaseSheetMode::plans;
    QList<PlanRecord> plans;
    QList<PaymentMethodRecord> paymentMethods;
    QList<OrderRecord> orders;  // newest first
    std::optional<qint64> selectedPlanId;
    std::optional<QString> selectedPeriod;
    std::optional<qint64> selectedMethodId;
    std::optional<QString> pendingTradeNo;  // the order whose payment is awaited
    std::optional<QString> error;           // replaces the body while set
    std::optional<QString> notice;
    bool loading = true;
    bool busy = false;
    bool checking = false;

    const PlanRecord* selectedPlan() const;
    const PlanPrice* selectedPrice() const;
    // The buy button: a plan and price picked, and a method picked unless the price is free.
    bool canBuy() const;
    // Continue of a pending order: a method picked unless the order is free.
    bool canContinue(const OrderRecord& order) const;
    bool canCancel(const OrderRecord& order) const { return order.isPending() && !busy; }
    bool canConfirmPaid() const { return pendingTradeNo.has_value() && !busy && !checking; }
    // The orders the list shows: the ten newest.
    QList<OrderRecord> shownOrders() const { return orders.mid(0, 10); }
};

// The records a load shows: plans on sale with a price, sorted; methods with an id; orders
// newest first. Fails when an element is not a JSON object.
OrderResult<QList<PlanRecord>> plansForSale(const boost::json::array& list);
OrderResult<QList<PaymentMethodRecord>> usableMethods(const boost::json::array& list);
OrderResult<QList<OrderRecord>> ordersNewestFirst(const boost::json::array& list);

class PlansPageController : public QObject {
    Q_OBJECT
  public:
    struct Deps {
        OrderService& orders;
        foundation::Clock& clock;
        foundation::LogService& log;
        foundation::AppLanguage language;
        // The account notifier's forced refresh.
        std::function<foundation::Task<void>()> refreshAccount;
        // Opens an address in the default browser; false when that failed.
        std::function<bool(const QUrl&)> openUrl;
        QString webCheckoutBase;
        PaymentUrlPolicy urlPolicy;
    };
    PlansPageController(Deps deps, AndroidPurchaseSheetMode mode, QObject* parent = nullptr);
    ~PlansPageController() override;

    const PlansPageState& state() const { return state_; }
    bool isOpen() const { return *open_; }
    bool paymentWatchActive() const { return watch_.active() || firstCheck_.active(); }

    foundation::Task<void> loadPlansPage();
    void selectPlan(qint64 planId);
    void selectPeriod(qint64 planId, const QString& period);
    void selectMethod(qint64 methodId);

    foundation::Task<void> buyNow();
    foundation::Task<void> continuePayment(OrderRecord order);
    foundation::Task<void> checkPayment(QString tradeNo, bool manual);
    foundation::Task<void> cancelOrderAndReload(OrderRecord order);
    void startPaymentWatch(const QString& tradeNo);
    void stopPaymentWatch();
    // The sheet goes: the watch stops and later results are dropped.
    void close();

  signals:
    void changed();
    // A floating message of 4 s over the window.
    void snackRequested(const QString& message);
    // The sheet is to close (after a confirmed payment); close() has run.
    void closeRequested();

  private:
    // Opens the payment page (or activates a free order); an error text when the page cannot open.
    foundation::Task<std::optional<QString>> handleCheckoutReply(boost::json::object reply, QString tradeNo);
    foundation::Task<void> onSubscriptionActivated();
    void scheduleWatchTick(const QString& tradeNo);
    void set(const std::function<void(PlansPageState&)>& change);
    QString pick(const char* zh, const char* en) const;

    Deps deps_;
    PlansPageState state_;
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
    foundation::TimerHandle watch_;
    foundation::TimerHandle firstCheck_;
};

}  // namespace brenlow::account
