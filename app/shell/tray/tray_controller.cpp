/*
 * Ties window and icon events to two outcomes: frames are paused or resumed, and the window is put
 * away or brought back. initTray stores the callbacks and runs the one-time set-up; after that,
 * events arrive through lambdas that capture this, so the controller must outlive whatever holds
 * them. Whether the icon could be set decides later if a close hides or minimises the window.
 * quitApp runs its bounded steps one after another and ends the process last.
 */
#include "shell/tray/tray_controller.hpp"

#include <QDir>

namespace brenlow::shell::tray {

using foundation::Task;

namespace {
const QString kTrayTag = QStringLiteral("Tray");
}  // namespace

QString trayIconPath(const QString& executableDir) {
    return QDir(executableDir).filePath(QStringLiteral("data/assets/icon/app_icon.ico"));
}

TrayController::TrayController(Deps deps) : deps_(std::move(deps)) {}

foundation::AppLanguage TrayController::systemLanguage() const {
    return foundation::AppLanguage::of(deps_.systemLocale ? deps_.systemLocale() : QLocale::system());
}

void TrayController::initTray(TrayCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
    setUpTray();
}

void TrayController::setUpTray() {
    if (initialized_) return;
    initialized_ = true;
    deps_.window.applyFrameOptions();
    // The listener goes in before close prevention: AppFrame ignores a prevented close even
    // without a listener, so in the reverse order the close button could briefly do nothing.
    deps_.window.setEventListener(WindowEvents{
        .close = [this] { onWindowClose(); },
        .minimise = [this] { pauseFrames(); },
        .restore = [this] { resumeFrames(); },
        .focus = [this] { resumeFrames(); },
    });
    deps_.window.setClosePrevention(true);

    if (auto icon = deps_.icon.setIcon(deps_.iconPath); !icon) {
        deps_.log.logError(kTrayTag, QStringLiteral("init failed: ") + icon.error());
        deps_.log.logWarn(kTrayTag, QStringLiteral("no tray icon: closing the window minimises it"));
        return;
    }
    iconShown_ = true;
    deps_.icon.setToolTip(QStringLiteral("Brenlow"));
    deps_.icon.setHandlers([this] { showMainWindow(); }, [this](const QString& key) { onTrayMenuItem(key); });
    // A menu failure is only logged; the icon and its handlers stay in use.
    if (auto menu = buildTrayMenu(systemLanguage()); !menu)
        deps_.log.logError(kTrayTag, QStringLiteral("init failed: ") + menu.error());
    if (!deps_.icon.hostAvailable())
        deps_.log.logWarn(kTrayTag, QStringLiteral("no tray host: closing the window minimises it"));
}

std::expected<void, QString> TrayController::buildTrayMenu(foundation::AppLanguage language) {
    const bool connected = callbacks_.isConnected && callbacks_.isConnected();
    // menu_ is replaced before setMenu runs, so after a failure menu() still returns the list that
    // was tried.
    menu_ = trayMenuItems(connected, language);
    return deps_.icon.setMenu(menu_);
}

std::expected<void, QString> TrayController::rebuildTrayMenu() {
    if (!initialized_) return {};
    return buildTrayMenu(systemLanguage());
}

void TrayController::onTrayMenuItem(const QString& key) {
    if (key == QLatin1String("show")) {
        showMainWindow();
    } else if (key == QLatin1String("connect")) {
        if (callbacks_.connect) callbacks_.connect();
    } else if (key == QLatin1String("disconnect")) {
        if (callbacks_.disconnect) callbacks_.disconnect();  // started, not waited for
    } else if (key == QLatin1String("quit")) {
        quitApp();
    }
}

void TrayController::showMainWindow() {
    deps_.window.showRestored();
    deps_.window.focus();
    // A hidden window that is shown again need not leave the minimised state, so the restore event
    // alone would not be enough here.
    resumeFrames();
}

void TrayController::hideToTray() {
    deps_.window.hide();
    pauseFrames();
}

void TrayController::onWindowClose() {
    // The host is asked at each close, so if it goes away later the close turns into a minimise.
    if (iconShown_ && deps_.icon.hostAvailable()) {
        hideToTray();
        return;
    }
    deps_.window.minimise();
    pauseFrames();
}

Task<void> TrayController::quitApp() {
    if (quitting_) co_return;
    // Never cleared, so one quit is final. The three limits add up to 3 + 4 + 11.5 = 18.5 s of
    // waiting before exitProcess.
    quitting_ = true;
    if (callbacks_.disconnect) {
        // A named local keeps the task in the coroutine frame until the wait below is over.
        Task<void> disconnecting = callbacks_.disconnect();
        auto bounded = foundation::withTimeout(deps_.clock, disconnecting, kDisconnectLimitMs);
        const auto done = co_await bounded;
        if (!done) deps_.log.logWarn(kTrayTag, QStringLiteral("quit: disconnect did not finish in 3 s"));
    }
    if (deps_.quit.stopCoreForExit) {
        Task<void> stopping = deps_.quit.stopCoreForExit();
        auto bounded = foundation::withTimeout(deps_.clock, stopping, kStopCoreLimitMs);
        co_await bounded;
    }
    if (deps_.quit.disableSystemProxyOnExit) {
        Task<void> clearing = deps_.quit.disableSystemProxyOnExit();
        auto bounded = foundation::withTimeout(deps_.clock, clearing, kProxyLimitMs);
        co_await bounded;
    }
    if (deps_.quit.exitProcess) deps_.quit.exitProcess(0);
}

}  // namespace brenlow::shell::tray
