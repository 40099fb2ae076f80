#pragma once
// The plans and orders sheet: a modal bottom sheet over the window (at most 86 % of its height,
// rounded at the top) in which the user picks a plan, a period and a payment method and buys, or
// follows and pays their orders. The view draws PlansPageController's state and forwards taps;
// it is rebuilt on every change of that state and on nothing else.
#include <QPointer>
#include <QWidget>
#include <memory>

#include "account/plans_page_controller.hpp"
#include "shell/screens/shell_context.hpp"

class QScrollArea;
class QVBoxLayout;

namespace brenlow::shell::screens::plan {

using account::AndroidPurchaseSheetMode;

// What a sheet needs: the controller's collaborators (the language comes from the shell).
using PlansSheetDeps = account::PlansPageController::Deps;

class PlansPage : public QWidget {
    Q_OBJECT
  public:
    // Covers `window` (its parent) with a scrim and the sheet; starts loading at once.
    PlansPage(PlansSheetDeps deps, AndroidPurchaseSheetMode mode, ShellContext shell, QWidget* window);
    ~PlansPage() override;

    account::PlansPageController& controller() { return *controller_; }
    // Closes the sheet (its close button): the watch stops and the sheet goes.
    void closeSheet();
    // The sheet panel itself, for its size.
    QWidget* panel() const { return panel_; }

  signals:
    void closed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    void rebuild();
    void place();
    QWidget* buildBody();
    QWidget* buildPlansView();
    QWidget* buildOrdersView();
    QWidget* buildPaidButton();
    QWidget* buildNotice();

    std::unique_ptr<account::PlansPageController> controller_;
    ShellContext shell_;
    QWidget* panel_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* closeButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    bool gone_ = false;
};

// Opens a new sheet in `mode` over the shell's window; it deletes itself when closed.
PlansPage* openPlansSheet(const PlansSheetDeps& deps, const ShellContext& shell,
                          AndroidPurchaseSheetMode mode);

}  // namespace brenlow::shell::screens::plan
