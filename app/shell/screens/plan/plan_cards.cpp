/*
 * Builds widget trees for plans, payment methods and orders from the controller's state at the
 * moment of the call. Nothing here listens for changes, so highlights and enabled buttons stay as
 * built until the caller builds the rows again. Taps go the other way: they call the controller
 * with copied ids or a copied order, not with the records the widgets were built from. The
 * controller itself is captured by reference and must outlive the widgets. Chips fix their width
 * from their measured text, so their margins and the padding passed to the measuring helper have
 * to agree.
 */
#include "shell/screens/plan/plan_cards.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "shell/kit/app_palette.hpp"
#include "shell/screens/plan/plan_texts.hpp"
#include "shell/screens/plan/plan_widgets.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens::plan {

using account::OrderRecord;
using account::PlanRecord;
using account::PlansPageController;
using foundation::AppLanguage;
using kit::AppPalette;

namespace {

// The width a chip needs for its texts on one line, within the room a sheet has.
int chipWidthFor(const QList<std::pair<QString, kit::TextStyle>>& lines, int padding, int minimum) {
    // The widest line decides. The 2 px added to the measured advance leave a little slack, so a
    // text that should fit is not wrapped by rounding.
    int widest = 0;
    for (const auto& [text, style] : lines)
        widest = std::max(widest, QFontMetrics(style.font()).horizontalAdvance(text) + 2);
    // With padding 24 and minimum 84, a text 50 wide gives 52 + 24 = 76 and is raised to 84, while
    // one 400 wide gives 426 and is cut to 360. The minimum must not exceed 360, as std::clamp
    // requires.
    return std::clamp(widest + padding, minimum, 360);
}

// A one-line text at the end of a row, as wide as it needs.
TextView* endText(const QString& text, const kit::TextStyle& style, QRgb color, QWidget* parent) {
    auto* view = new TextView(text, style, kit::color(color), parent);
    view->setAlignment(Qt::AlignRight);
    // Fixing the width lets the stretching text beside it take the rest of the row. An empty text
    // still gets the 2 px of slack.
    view->setFixedWidth(chipWidthFor({{text, style}}, 0, 1));
    return view;
}

RoundedBox* smallChip(const QString& text, QWidget* parent) {
    auto* chip = new RoundedBox(
        {.fill = kit::at(0xFFFFFFFF, 5), .border = kit::at(0xFFFFFFFF, 8), .radius = 8}, parent);
    chip->setObjectName(QStringLiteral("featureChip"));
    auto* h = new QHBoxLayout(chip);
    h->setContentsMargins(8, 4, 8, 4);
    const auto style = kit::textStyle(11, 500);
    auto* label = new TextView(text, style, kit::color(AppPalette::textSecondary), chip);
    label->setMaxLines(2);
    h->addWidget(label);
    // 16 is the left and right margin of 8 together, and the label below gets the width without
    // it. A text 60 wide makes a chip of 78 with a label of 62. Once the 360 limit applies the
    // label has 344, and a longer text needs its second line.
    const int width = chipWidthFor({{text, style}}, 16, 24);
    chip->setFixedWidth(width);
    // Its width from the start: measured at a new widget's default width, a text that fits the
    // chip on one line asked for two.
    label->setFixedWidth(width - 16);
    return chip;
}

// The caller decides whether the chip is selected; here that only changes the colours, not the
// size, so choosing another period does not move the chips around.
QWidget* periodChip(const PlanRecord& plan, const account::PlanPrice& price, bool selected,
                    PlansPageController& controller, AppLanguage lang, QWidget* parent) {
    auto* chip =
        new RoundedBox({.fill = selected ? kit::at(AppPalette::accent, 20) : kit::at(0xFFFFFFFF, 4),
                        .border = selected ? kit::color(AppPalette::accentBright) : kit::at(0xFFFFFFFF, 10),
                        .radius = 12},
                       parent);
    chip->setObjectName(QStringLiteral("periodChip"));
    auto* v = new QVBoxLayout(chip);
    v->setContentsMargins(12, 7, 12, 8);
    v->setSpacing(2);
    const QString label = periodLabel(price.period, lang);
    const QString amount = priceText(price.amount);
    const auto labelStyle = kit::textStyle(11, 500);
    const auto amountStyle = kit::textStyle(14, 700);
    v->addWidget(new TextView(label, labelStyle,
                              kit::color(selected ? AppPalette::textPrimary : AppPalette::textMuted), chip));
    v->addWidget(new TextView(amount, amountStyle,
                              kit::color(selected ? AppPalette::accentBright : AppPalette::textPrimary),
                              chip));
    // Both lines are measured with the styles they are drawn in, and the wider one counts: a label
    // of 40 and an amount of 70 give 72 + 24 = 96. 24 is the two side margins of 12.
    chip->setFixedWidth(chipWidthFor({{label, labelStyle}, {amount, amountStyle}}, 24, 84));
    const qint64 id = plan.id;
    // The id and period are copied because plan and price are references to the caller's data,
    // which may be gone by the time of a tap.
    const QString period = price.period;
    chip->setOnTap([&controller, id, period] { controller.selectPeriod(id, period); });
    return chip;
}

}  // namespace

QWidget* buildPlanCard(const PlanRecord& plan, PlansPageController& controller, AppLanguage lang,
                       QWidget* parent) {
    const auto& s = controller.state();
    // Decides the card's colours and its radio icon, and below it also gates the highlight of the
    // period chips.
    const bool selected = s.selectedPlanId == plan.id;
    auto* card = new RoundedBox(
        {.fill = selected ? kit::at(AppPalette::accent, 10) : kit::at(AppPalette::surfaceRaised, 70),
         .border = selected ? kit::at(AppPalette::accentBright, 75) : kit::at(0xFFFFFFFF, 8),
         .radius = 16},
        parent);
    card->setObjectName(QStringLiteral("planCard"));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(14, 14, 14, 14);
    v->setSpacing(10);

    auto* top = new QWidget(card);
    auto* h = new QHBoxLayout(top);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    h->addWidget(
        new IconView(selected ? PlanIcon::radioOn : PlanIcon::radioOff,
                     kit::color(selected ? AppPalette::accentBright : AppPalette::textFaint), 18, top),
        0, Qt::AlignTop);
    auto* name = new TextView(lang.displaySubscriptionName(plan.name), kit::textStyle(15, 650),
                              kit::color(AppPalette::textPrimary), top);
    name->setMaxLines(2);
    // The name takes the spare width and may wrap to two lines; the icon and the price are aligned
    // to the top so that they stay level with its first line.
    h->addWidget(name, 1);
    h->addWidget(
        endText(planPriceSummary(plan, lang), kit::textStyle(13, 650), AppPalette::accentBright, top), 0,
        Qt::AlignTop);
    v->addWidget(top);

    const QStringList features = planFeatureTexts(plan, lang);
    // Without features no row is added at all; an empty one would still cost the layout's spacing
    // of 10.
    if (!features.isEmpty()) {
        auto* wrap = new QWidget(card);
        auto* flow = new FlowLayout(wrap, 6);
        for (const QString& f : features)
            flow->addWidget(smallChip(f, wrap));
        v->addWidget(wrap);
    }
    auto* periods = new QWidget(card);
    // A period lights up only when its plan is selected too. Different plans can offer the same
    // period, so comparing the period alone would highlight a chip on each of those cards.
    auto* flow = new FlowLayout(periods, 8);
    for (const auto& price : plan.prices)
        flow->addWidget(
            periodChip(plan, price, selected && s.selectedPeriod == price.period, controller, lang, periods));
    v->addWidget(periods);
    const qint64 id = plan.id;
    // The tap is passed on unconditionally; whether it takes effect is up to the controller.
    card->setOnTap([&controller, id] { controller.selectPlan(id); });
    return card;
}

QWidget* buildPaymentMethodPicker(PlansPageController& controller, AppLanguage lang, QWidget* parent) {
    const auto& s = controller.state();
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    v->addWidget(new TextView(lang.pick(QStringLiteral("支付方式"), QStringLiteral("Payment Method")),
                              kit::textStyle(13, 650), kit::color(AppPalette::textSecondary), box));
    // With no methods the box still holds the heading and a line saying so, and the chip row is
    // left out.
    if (s.paymentMethods.isEmpty()) {
        v->addWidget(new TextView(
            lang.pick(QStringLiteral("暂无可用支付方式"), QStringLiteral("No payment methods available")),
            kit::textStyle(12, 400), kit::color(AppPalette::textMuted), box));
        return box;
    }
    auto* wrap = new QWidget(box);
    auto* flow = new FlowLayout(wrap, 8);
    for (const auto& m : s.paymentMethods) {
        // If no id matches the selection, the radios are all drawn off.
        const bool on = s.selectedMethodId == m.id;
        auto* chip =
            new RoundedBox({.fill = on ? kit::at(AppPalette::accent, 18) : kit::at(0xFFFFFFFF, 4),
                            .border = on ? kit::color(AppPalette::accentBright) : kit::at(0xFFFFFFFF, 10),
                            .radius = 12},
                           wrap);
        chip->setObjectName(QStringLiteral("methodChip"));
        auto* h = new QHBoxLayout(chip);
        h->setContentsMargins(10, 8, 12, 8);
        h->setSpacing(6);
        h->addWidget(new IconView(on ? PlanIcon::radioOn : PlanIcon::radioOff,
                                  kit::color(on ? AppPalette::accentBright : AppPalette::textFaint), 16,
                                  chip));
        const QString label = paymentMethodLabel(m.name, lang);
        const auto style = kit::textStyle(12, 600);
        h->addWidget(new TextView(label, style, kit::color(AppPalette::textPrimary), chip), 1);
        // Left margin 10, icon 16, spacing 6 and right margin 12 make 44. A label of 50 gives 52 +
        // 44 = 96; one of 20 gives 66 and is raised to 72. Changing the margins, spacing or icon
        // size above means changing this sum, or the label no longer fits.
        chip->setFixedWidth(chipWidthFor({{label, style}}, 10 + 16 + 6 + 12, 72));
        // Copied because m refers into the state's list and does not outlive this pass of the
        // loop.
        const qint64 id = m.id;
        chip->setOnTap([&controller, id] { controller.selectMethod(id); });
        flow->addWidget(chip);
    }
    v->addWidget(wrap);
    return box;
}

// Two lines are built for any order, name with status and details with amount; a third with the
// buttons follows only while the order is pending.
QWidget* buildOrderRow(const OrderRecord& order, PlansPageController& controller, AppLanguage lang,
                       QWidget* parent) {
    const auto& s = controller.state();
    auto* row = new RoundedBox(
        {.fill = kit::at(AppPalette::surfaceRaised, 70), .border = kit::at(0xFFFFFFFF, 8), .radius = 14},
        parent);
    row->setObjectName(QStringLiteral("orderRow"));
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(14, 12, 14, 12);
    v->setSpacing(6);
    auto* first = new QWidget(row);
    auto* h1 = new QHBoxLayout(first);
    h1->setContentsMargins(0, 0, 0, 0);
    h1->setSpacing(8);
    auto* name = new TextView(orderPlanName(order, lang), kit::textStyle(14, 650),
                              kit::color(AppPalette::textPrimary), first);
    name->setMaxLines(2);
    // The name takes the spare width, which pushes the status badge to the right edge; top
    // alignment keeps the badge beside the first line of a long name.
    h1->addWidget(name, 1);
    h1->addWidget(
        new Badge(orderStatusText(order.status, lang), kit::color(orderStatusColor(order.status)), first), 0,
        Qt::AlignTop);
    v->addWidget(first);
    auto* second = new QWidget(row);
    auto* h2 = new QHBoxLayout(second);
    h2->setContentsMargins(0, 0, 0, 0);
    h2->addWidget(new TextView(orderSubline(order, lang), kit::textStyle(12, 400),
                               kit::color(AppPalette::textMuted), second),
                  1);
    h2->addWidget(
        endText(priceText(order.total_amount), kit::textStyle(13, 650), AppPalette::textPrimary, second));
    v->addWidget(second);
    if (order.isPending()) {
        auto* third = new QWidget(row);
        auto* h3 = new QHBoxLayout(third);
        h3->setContentsMargins(0, 4, 0, 0);
        h3->setSpacing(8);
        // The leading stretch pushes both buttons to the right.
        h3->addStretch(1);
        // The callback keeps its own copy of the whole order, so it does not depend on the
        // caller's record still existing when the button is pressed.
        auto* cancel = new CompactButton(
            lang.pick(QStringLiteral("取消"), QStringLiteral("Cancel")), true,
            [&controller, order] { controller.cancelOrderAndReload(order); }, third);
        cancel->setObjectName(QStringLiteral("cancelOrder"));
        // Judged once, while the row is built. When the state changes, the row has to be rebuilt
        // for the button to follow; the same goes for Continue below.
        cancel->setEnabled(s.canCancel(order));
        auto* pay = new CompactButton(
            lang.pick(QStringLiteral("继续支付"), QStringLiteral("Continue")), false,
            [&controller, order] { controller.continuePayment(order); }, third);
        pay->setObjectName(QStringLiteral("continueOrder"));
        pay->setEnabled(s.canContinue(order));
        h3->addWidget(cancel);
        h3->addWidget(pay);
        v->addWidget(third);
    }
    return row;
}

}  // namespace brenlow::shell::screens::plan
