/*
 * Holds the state of the plans and orders page and fills it from the order service. Loading
 * fetches raw lists, turns them into filtered and sorted records, and then replaces the state in
 * one step, repairing the selection to match. State changes made here go through set, which emits
 * changed, and stop once the page is closed. The selection is stored as ids and a period, and the
 * plan, the price and the permission to buy are derived from them on demand.
 */
#include "account/plans_page_controller.hpp"

#include <algorithm>

namespace brenlow::account {

namespace json = boost::json;
using foundation::Task;

namespace {

AccountError notAnObjectError() {
    return AccountError{AccountError::Kind::request,
                        foundation::AppLanguage::system().pick(
                            QStringLiteral("服务器返回了无法识别的数据"),
                            QStringLiteral("The server sent a reply the app cannot read"))};
}

// All or nothing: one element that is no object fails the whole list, so a damaged reply shows as
// an error and not as a shorter list.
template <class Record, class Read>
OrderResult<QList<Record>> recordsOf(const json::array& list, Read read) {
    QList<Record> out;
    for (const auto& v : list) {
        if (!v.is_object()) return std::unexpected(notAnObjectError());
        out.append(read(v.get_object()));
    }
    return out;
}

}  // namespace

// The pointer refers into `plans` and is invalid once that list is replaced or changed. A selected
// id that is no longer listed gives null.
const PlanRecord* PlansPageState::selectedPlan() const {
    if (!selectedPlanId) return nullptr;
    for (const auto& p : plans)
        if (p.id == *selectedPlanId) return &p;
    return nullptr;
}

const PlanPrice* PlansPageState::selectedPrice() const {
    const PlanRecord* plan = selectedPlan();
    if (!plan || !selectedPeriod) return nullptr;
    for (const auto& price : plan->prices)
        if (price.period == *selectedPeriod) return &price;
    return nullptr;
}

// An amount of zero or less needs no payment method. With an amount of 500 a method must be
// selected, and while `busy` is set nothing can be bought.
bool PlansPageState::canBuy() const {
    const PlanPrice* price = selectedPrice();
    if (busy || !selectedPlan() || !price) return false;
    return price->amount <= 0 || selectedMethodId.has_value();
}

bool PlansPageState::canContinue(const OrderRecord& order) const {
    if (!order.isPending() || busy) return false;
    return order.total_amount <= 0 || selectedMethodId.has_value();
}

// Plans without a price are dropped as well as those not for sale; loadPlansPage depends on this
// when it takes the first price of a plan.
OrderResult<QList<PlanRecord>> plansForSale(const json::array& list) {
    auto all = recordsOf<PlanRecord>(list, readPlanRecord);
    if (!all) return all;
    QList<PlanRecord> out;
    for (auto& p : *all)
        if (p.sell && !p.prices.isEmpty()) out.append(std::move(p));
    // Lower `sort` values come first, and the stable sort keeps the server's order among equals.
    std::stable_sort(out.begin(), out.end(),
                     [](const PlanRecord& a, const PlanRecord& b) { return a.sort < b.sort; });
    return out;
}

OrderResult<QList<PaymentMethodRecord>> usableMethods(const json::array& list) {
    auto all = recordsOf<PaymentMethodRecord>(list, readPaymentMethodRecord);
    if (!all) return all;
    QList<PaymentMethodRecord> out;
    for (auto& m : *all)
        if (m.id > 0) out.append(std::move(m));
    return out;
}

// Orders created at the same millisecond keep the order the server sent them in.
OrderResult<QList<OrderRecord>> ordersNewestFirst(const json::array& list) {
    auto all = recordsOf<OrderRecord>(list, readOrderRecord);
    if (!all) return all;
    std::stable_sort(all->begin(), all->end(), [](const OrderRecord& a, const OrderRecord& b) {
        return a.createdAtMs > b.createdAtMs;
    });
    return all;
}

PlansPageController::PlansPageController(Deps deps, AndroidPurchaseSheetMode mode, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
    state_.mode = mode;
}

// Clearing the flag tells a load that is still waiting to stop, since it holds its own copy of
// `open_`.
PlansPageController::~PlansPageController() {
    *open_ = false;
    stopPaymentWatch();
}

// A second call returns at once, so the payment watch is stopped here a single time.
void PlansPageController::close() {
    if (!*open_) return;
    *open_ = false;
    stopPaymentWatch();
}

QString PlansPageController::pick(const char* zh, const char* en) const {
    return deps_.language.pick(QString::fromUtf8(zh), QString::fromUtf8(en));
}

// After closing, the change is not even applied. Listeners run after the change is complete, so
// they see the new state as a whole.
void PlansPageController::set(const std::function<void(PlansPageState&)>& change) {
    if (!*open_) return;
    change(state_);
    emit changed();
}

// The requests run one after the other, and the first failure skips the rest. Plans mode asks for
// plans and methods, the other mode for methods and orders.
Task<void> PlansPageController::loadPlansPage() {
    // The flag is checked through this local copy after each await, because the controller may be
    // gone by then and its members must not be touched.
    const auto open = open_;
    set([](PlansPageState& s) {
        s.loading = true;
        s.error.reset();
        s.notice.reset();
    });
    const bool plansMode = state_.mode == AndroidPurchaseSheetMode::plans;
    std::optional<AccountError> failure;
    json::array planList, methodList, orderList;
    if (plansMode) {
        auto request = deps_.orders.fetchPlans();
        auto reply = co_await request;
        if (!*open) co_return;
        if (reply)
            planList = std::move(*reply);
        else
            failure = reply.error();
    }
    if (!failure) {
        auto request = deps_.orders.fetchPaymentMethods();
        auto reply = co_await request;
        if (!*open) co_return;
        if (reply)
            methodList = std::move(*reply);
        else
            failure = reply.error();
    }
    if (!failure && !plansMode) {
        // A failed orders request is an error to show, never an empty history.
        auto request = deps_.orders.fetchOrders();
        auto reply = co_await request;
        if (!*open) co_return;
        if (reply)
            orderList = std::move(*reply);
        else
            failure = reply.error();
    }
    std::optional<QList<PlanRecord>> plans;
    std::optional<QList<PaymentMethodRecord>> methods;
    std::optional<QList<OrderRecord>> orders;
    // A list that was not requested is still empty here and converts to an empty result, so the
    // other mode's records are cleared from the state.
    if (!failure) {
        auto p = plansForSale(planList);
        auto m = usableMethods(methodList);
        auto o = ordersNewestFirst(orderList);
        if (!p)
            failure = p.error();
        else if (!m)
            failure = m.error();
        else if (!o)
            failure = o.error();
        else {
            plans = std::move(*p);
            methods = std::move(*m);
            orders = std::move(*o);
        }
    }
    // Only the message and `loading` change, so the records and selection of an earlier load stay
    // in place.
    if (failure) {
        const QString message = deps_.language.userMessageFor(failure->message);
        set([&](PlansPageState& s) {
            s.error = message;
            s.loading = false;
        });
        co_return;
    }
    set([&](PlansPageState& s) {
        s.plans = std::move(*plans);
        s.paymentMethods = std::move(*methods);
        s.orders = std::move(*orders);
        // The new plans must already be in place, because selectedPlan searches them. A selected
        // plan that is still offered is kept; otherwise the first one is taken.
        if (!s.selectedPlan())
            s.selectedPlanId = s.plans.isEmpty() ? std::nullopt : std::optional(s.plans.first().id);
        // The period survives when the plan now selected also offers it, even if the plan itself
        // changed. Otherwise the first price decides, which exists because plansForSale drops
        // plans without prices.
        const PlanRecord* plan = s.selectedPlan();
        if (!plan)
            s.selectedPeriod.reset();
        else if (!s.selectedPrice())
            s.selectedPeriod = plan->prices.first().period;
        const bool methodKept =
            s.selectedMethodId &&
            std::any_of(s.paymentMethods.begin(), s.paymentMethods.end(),
                        [&](const PaymentMethodRecord& m) { return m.id == *s.selectedMethodId; });
        if (!methodKept)
            s.selectedMethodId =
                s.paymentMethods.isEmpty() ? std::nullopt : std::optional(s.paymentMethods.first().id);
        s.loading = false;
    });
}

// Always moves to the plan's first period, even when the plan was already selected. An unknown id
// clears the period, which makes canBuy false.
void PlansPageController::selectPlan(qint64 planId) {
    if (state_.busy) return;
    set([&](PlansPageState& s) {
        s.selectedPlanId = planId;
        const PlanRecord* plan = s.selectedPlan();
        s.selectedPeriod =
            plan && !plan->prices.isEmpty() ? std::optional(plan->prices.first().period) : std::nullopt;
    });
}

// Neither value is checked against the plans. A pair that matches no price makes selectedPrice
// return null, so canBuy refuses it.
void PlansPageController::selectPeriod(qint64 planId, const QString& period) {
    if (state_.busy) return;
    set([&](PlansPageState& s) {
        s.selectedPlanId = planId;
        s.selectedPeriod = period;
    });
}

// Ignored while `busy` is set, like the other selections, so the choice cannot change during a
// running action.
void PlansPageController::selectMethod(qint64 methodId) {
    if (state_.busy) return;
    set([&](PlansPageState& s) { s.selectedMethodId = methodId; });
}

}  // namespace brenlow::account

#include "moc_plans_page_controller.cpp"
