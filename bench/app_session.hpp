#pragma once
// The app with its window as main builds it (the application's names and theme, the composition
// from the environment, the window over it, the shell's App started), for the benchmark programs
// that measure the product as the user runs it.
#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>

#include "brenlow/app_composition.hpp"
#include "brenlow/app_window.hpp"
#include "foundation/task.hpp"
#include "shell/window/app_host.hpp"

namespace brenlow::shell::screens::connect {
class ConnectTab;
}

namespace brenlow::appbench {

// main's set-up of the application object, before anything of the app is built.
void setUpLikeMain(QApplication& app);

class AppSession {
  public:
    // `mark` is told each step of the build as it ends.
    explicit AppSession(const std::function<void(const char*)>& mark = {});
    // main's way out: the composition's shutdown within its bound.
    ~AppSession();

    app::AppComposition& composition() { return *composition_; }
    shell::frame::App& shell() { return *shell_; }
    const foundation::Task<void>& started() const { return started_; }
    // The signed-in tabs are shown on CONNECT; null otherwise.
    shell::screens::connect::ConnectTab* shownConnectTab() const;

    // Signs in with the demo account; false when it failed within the limit.
    bool signIn(std::chrono::milliseconds limit);
    bool connect(std::chrono::milliseconds limit);

  private:
    std::unique_ptr<app::AppComposition> composition_;
    std::unique_ptr<platform::UrlLauncher> urls_;
    std::unique_ptr<app::AppWindow> window_;
    std::unique_ptr<shell::frame::App> shell_;
    foundation::Task<void> started_;
};

}  // namespace brenlow::appbench
