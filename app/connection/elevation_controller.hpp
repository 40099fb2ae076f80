#pragma once
// Administrator rights for TUN mode. When a start or an engine switch needs rights the app lacks,
// `requestElevation` asks the screens to show the "Administrator Required" dialog (once, however
// often it is asked while it is open). Its two answers: fall back to the system proxy engine and
// connect, or remember the choice and relaunch the app elevated. Two preference flags keep the
// automatic relaunch at start-up from looping: a relaunch that did not arrive elevated turns it off.
//
// The relaunch stops tessel first, so it never outlives this instance, and starts the app's own
// executable through the process launcher with fixed arguments.

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"
#include "platform/process_launcher.hpp"

namespace brenlow::connection {

inline const QString kAutoElevateKey = QStringLiteral("tun_auto_elevate_v1");
inline const QString kElevatePendingKey = QStringLiteral("tun_elevate_pending_v1");

// The dialog's texts in the interface language.
struct AdminRequiredTexts {
    QString title;
    QString firstLine;
    QString secondLine;
    QString useSystemProxy;  // text button
    QString confirm;         // primary button in the accent colour
};
AdminRequiredTexts adminRequiredTexts(foundation::AppLanguage language);

// Whether the app runs with administrator rights: "net session" through the command shell
// succeeds (3 s; a time-out or failure answers false).
foundation::Task<bool> isElevated(platform::CommandRunner& runner, foundation::Clock& clock);

class ElevationController : public QObject {
    Q_OBJECT

  public:
    // What the elevation calls into; the composition root fills these in.
    struct Hooks {
        // The screens' navigator can show a dialog now.
        std::function<bool()> hasNavigatorContext;
        // setEngineMode with the system proxy engine, not awaited.
        std::function<void()> switchToSystemProxy;
        // connect without bypassing its repeat guard, not awaited.
        std::function<void()> connect;
        // Stops tessel (a child is killed after its limit) and clears the system proxy it set.
        std::function<foundation::Task<void>()> stopCore;
        // Ends the process with the code.
        std::function<void(int code)> exitApp;
    };
    // What is relaunched: the app's own executable, its fixed arguments, its folder.
    struct Relaunch {
        std::filesystem::path program;
        std::vector<std::string> args;
        std::filesystem::path folder;
    };

    ElevationController(foundation::PreferenceStore& prefs, platform::CommandRunner& runner,
                        platform::ProcessLauncher& launcher, foundation::Clock& clock,
                        foundation::LogService& log, Relaunch relaunch, Hooks hooks,
                        QObject* parent = nullptr);

    bool adminDialogOpen() const { return adminDialogOpen_; }

    // Shows the dialog unless it is open or there is nowhere to show it.
    void requestElevation();
    // The screens report every close of the dialog, whichever way it closed.
    void adminDialogClosed();
    // The two buttons.
    void useSystemProxyInstead();
    foundation::Task<void> confirmElevation();
    // Stops tessel, starts the elevated instance and ends this one (through Hooks::exitApp).
    foundation::Task<void> relaunchElevated();
    // Once at start, before the window: finishes or retries a relaunch. Never fails.
    foundation::Task<void> resumeElevationAtStartup();

    bool readElevatePending() const;
    bool readAutoElevate() const;
    bool setElevatePending(bool value);
    bool setAutoElevate(bool value);

    // How long the relaunch waits for tessel to stop.
    static constexpr int kStopCoreLimitMs = 5000;

  signals:
    void adminDialogRequested();
    void adminDialogCloseRequested();

  private:
    void closeDialog();

    foundation::PreferenceStore& prefs_;
    platform::CommandRunner& runner_;
    platform::ProcessLauncher& launcher_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    Relaunch relaunch_;
    Hooks hooks_;
    bool adminDialogOpen_ = false;
};

}  // namespace brenlow::connection
