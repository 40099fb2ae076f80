#pragma once
// The rows of the plans sheet, built from the page state: a plan's card with its features and
// period chips, the payment method picker and an order's row with its Cancel and Continue.
#include <QWidget>

#include "account/plans_page_controller.hpp"
#include "foundation/language.hpp"

namespace brenlow::shell::screens::plan {

// Tapping the card selects the plan, a chip that period; neither while busy.
QWidget* buildPlanCard(const account::PlanRecord& plan, account::PlansPageController& controller,
                       foundation::AppLanguage lang, QWidget* parent);
QWidget* buildPaymentMethodPicker(account::PlansPageController& controller, foundation::AppLanguage lang,
                                  QWidget* parent);
QWidget* buildOrderRow(const account::OrderRecord& order, account::PlansPageController& controller,
                       foundation::AppLanguage lang, QWidget* parent);

}  // namespace brenlow::shell::screens::plan
