/*
 * Builds the objects around the main window, starts them and takes them down in a fixed order. The
 * constructor makes the frame driver, the tray icon and the tray controller while no window exists
 * yet, so the controller talks to a proxy that start() later points at the real frame. start() is
 * a coroutine that waits for its two preparatory tasks before it builds the window. The App must
 * stay alive until it finishes, because members are used after each wait.
 */
#include "shell/window/app_host.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTranslator>
#include <QLibraryInfo>
#include <QSessionManager>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "shell/window/window_setup.hpp"

namespace brenlow::shell::frame {

using foundation::Task;

void endProcess(int code) {
    // The watchdog only matters when something in the teardown after the event loop hangs.
    std::thread([code] {
        // If main returns sooner, the process ends and takes this detached thread with it;
        // otherwise _exit ends the process without running destructors or atexit handlers.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::_exit(code);
    }).detach();
    QCoreApplication::exit(code);
}

// Calls made while frame is null are dropped, not queued. As setUpTray does its work only once,
// frame has to be set before it runs, or the event listener and close prevention are never
// installed.
class App::WindowProxy final : public tray::MainWindowPort {
  public:
    AppFrame* frame = nullptr;
    void showRestored() override {
        if (frame) frame->showRestored();
    }
    void focus() override {
        if (frame) frame->focus();
    }
    void hide() override {
        if (frame) frame->hide();
    }
    void minimise() override {
        if (frame) frame->minimise();
    }
    void applyFrameOptions() override {
        if (frame) frame->applyFrameOptions();
    }
    void setClosePrevention(bool on) override {
        if (frame) frame->setClosePrevention(on);
    }
    void setEventListener(tray::WindowEvents events) override {
        if (frame) frame->setEventListener(std::move(events));
    }
};

App::App(AppDeps deps)
    : deps_(std::move(deps)),
      language_{resolveAppLocale(deps_.proposedLocale) == QLatin1String("zh")},
      driver_(std::make_unique<tray::FrameDriver>()) {
    driver_->install();
    window_ = std::make_unique<WindowProxy>();
    frames_ = std::make_unique<tray::RenderPause>(tray::RenderPause::driverEngine(*driver_, [this] {
        // frame_ is looked up at each call, since it is null until start() creates it and again
        // during teardown.
        if (frame_) frame_->update();
    }));
    trayIcon_ = std::make_unique<tray::QtTrayIcon>();
    tray::QuitSteps quit = deps_.quit;
    if (!quit.exitProcess) quit.exitProcess = endProcess;
    // The controller keeps references to the window proxy, the icon and the frame pause, so those
    // are made first. Its menu follows systemLocale, not language_, so the two languages can
    // differ when a locale is proposed.
    tray_ = std::make_unique<tray::TrayController>(tray::TrayController::Deps{
        .clock = deps_.clock,
        .log = deps_.log,
        .window = *window_,
        .icon = *trayIcon_,
        .frames = *frames_,
        .iconPath = deps_.trayIconPath.isEmpty() ? tray::trayIconPath(QCoreApplication::applicationDirPath())
                                                 : deps_.trayIconPath,
        .quit = std::move(quit),
        .systemLocale = deps_.systemLocale,
    });
    // Set before start() builds the widgets, which take the default locale when they are created.
    QLocale::setDefault(QLocale(language_.chinese ? QLocale::Chinese : QLocale::English));
    // The toolkit's own texts (standard dialogs and controls) in the same language, when shipped.
    if (language_.chinese) {
        auto* qt = new QTranslator(QCoreApplication::instance());
        if (qt->load(QLocale(QLocale::Chinese), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(qt);
        else
            delete qt;
    }
    // The platform's request to exit (the session ends) is always granted.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [](QSessionManager& manager) {
        if (appExitAnswer() == ExitAnswer::cancel) manager.cancel();
    });
}

App::~App() {
    // The proxy is cut first, so the tray can no longer reach the frame. The frame goes before the
    // controller, which its listener and the root shell point to, and the controller goes before
    // the icon it refers to.
    window_->frame = nullptr;
    frame_.reset();
    tray_.reset();
    trayIcon_.reset();
    driver_->uninstall();
}

Task<void> App::start() {
    if (deps_.initPlatformInfo) {
        Task<void> info = deps_.initPlatformInfo();
        co_await info;
    }
    if (deps_.pickUpPendingInviteCode) deps_.pickUpPendingInviteCode();
    if (deps_.resumeElevationAtStartup) {
        Task<void> resuming = deps_.resumeElevationAtStartup();
        co_await resuming;
    }

    root::RootShellDeps shell{
        .clock = deps_.clock,
        .log = deps_.log,
        .connection = deps_.connection,
        .account = deps_.account,
        .language = language_,
        .tray = tray_.get(),
        .loginPage = deps_.loginPage,
        .connectTab = deps_.connectTab,
        .planTab = deps_.planTab,
        .accountTab = deps_.accountTab,
        .watchNodeList = deps_.watchNodeList,
        .startUpdateCheck = deps_.startUpdateCheck,
        .cleanupStaleProxy = deps_.cleanupStaleProxy,
        .ensurePrivacyNoticeAccepted = deps_.ensurePrivacyNoticeAccepted,
    };
    frame_ = std::make_unique<AppFrame>(std::move(shell), deps_.log, deps_.recordAppMount);
    window_->frame = frame_.get();
    // Closed before the tray took the close over: nothing could bring the window back, so the
    // app ends the way the tray's Quit ends it.
    frame_->setUnpreventedClose([this] { tray_->quitApp(); });
    AppFrame* frame = frame_.get();
    setUpWindow(*frame, [frame] {
        frame->showRestored();
        frame->focus();
    });
}

}  // namespace brenlow::shell::frame
