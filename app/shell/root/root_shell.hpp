#pragma once
// The one screen of the window: the page backdrop and the blue glow that follows the connection,
// the start-up indicator until the account state is ready, then the title bar over either the
// login page or the three tabs with the bottom bar. Runs the start-up sequence once, after its
// first frame, and answers the tray's connect, disconnect and is-connected.
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

#include "account/account_state.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"
#include "shell/kit/painters.hpp"
#include "shell/root/glow.hpp"
#include "shell/root/shell_deps.hpp"
#include "shell/root/shell_startup.hpp"

class QScrollArea;
class QStackedLayout;

namespace brenlow::shell::chrome {
class BottomNavBar;
class BusyOverlay;
class TitleBar;
}  // namespace brenlow::shell::chrome
namespace brenlow::shell::screens {
class SnackBar;
}

namespace brenlow::shell::root {

// Busy unless the account state is initialised and not loading.
bool shellBusy(const account::AccountState& state);

class ShellBackdrop;

class RootShell : public QWidget {
  public:
    enum class Content { login, tabs };

    explicit RootShell(RootShellDeps deps, QWidget* parent = nullptr);
    ~RootShell() override;

    // 0 = CONNECT, 1 = PLAN, 2 = ACCOUNT; only a different index changes anything.
    void selectPage(int index);
    int pageIndex() const { return pageIndex_; }
    void syncBackgroundAnimation(foundation::ConnectionStatus status);

    // The tray's callbacks.
    bool isConnectedForTray() const;
    void connectFromTray();
    foundation::Task<void> onTrayDisconnect();

    screens::ShellContext context();
    // Runs once after the shell's first frame (before the start-up sequence starts).
    void afterFirstFrame(std::function<void()> action) { firstFrameActions_.push_back(std::move(action)); }
    // Started once after the first frame; invalid before.
    const foundation::Task<StartupOutcome>& startup() const { return startup_; }
    Content content() const { return content_; }
    bool showingIndicator() const;
    double glowLevel() const { return glowLevel_; }
    double glowTarget() const { return glowTarget_; }
    const PulseClock& pulseClock() const { return pulse_; }
    QWidget* tab(int index) const;
    QWidget* loginPage() const { return login_; }
    chrome::BottomNavBar* bottomBar() const { return navBar_; }
    chrome::TitleBar* titleBar() const { return titleBar_; }
    screens::SnackBar* snackBar() const { return snack_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void onConnectionChanged();
    void onAccountChanged();
    void animateGlowTo(double target);
    void refreshContent();
    void showLogin();
    void showTabs();
    void placeNavBar();
    void runStartupOnce();
    StartupSteps startupSteps();

    RootShellDeps deps_;
    TabArgs tabArgs_;
    int pageIndex_ = 0;
    PulseClock pulse_{12000};
    QVariantAnimation glowAnim_;
    double glowLevel_ = 0;
    double glowTarget_ = 0;
    foundation::ConnectionStatus status_;
    Content content_ = Content::login;
    bool contentBuilt_ = false;
    bool startupScheduled_ = false;
    foundation::Task<StartupOutcome> startup_;
    std::vector<std::function<void()>> firstFrameActions_;

    chrome::BusyOverlay* overlay_ = nullptr;
    ShellBackdrop* body_ = nullptr;
    chrome::TitleBar* titleBar_ = nullptr;
    QStackedLayout* contentStack_ = nullptr;
    QScrollArea* loginArea_ = nullptr;
    QPointer<QWidget> login_;
    QWidget* tabsHost_ = nullptr;
    QStackedLayout* tabStack_ = nullptr;
    QPointer<QWidget> tabs_[3];
    chrome::BottomNavBar* navBar_ = nullptr;
    screens::SnackBar* snack_ = nullptr;
};

}  // namespace brenlow::shell::root
