/*
 * Builds the app's whole object graph in one constructor, joins the parts with callbacks, and runs
 * the start-up and exit sequences. Later members receive references to earlier ones, and where two
 * need each other, a lambda over `this` or `modeLinks_` bridges the gap. start() clears TUN
 * leftovers, learns whether the app is elevated and then resumes a pending relaunch. shutdown()
 * quiets the controllers, then stops tessel and takes the system proxy away; the destructor covers
 * just the quieting part. The clock and the log service belong to the caller and must outlive this
 * object.
 */
#include "brenlow/app_composition.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

#include "account/feedback_service.hpp"
#include "connection/tessel/core_child.hpp"
#include "connection/tessel/tun_leftovers.hpp"
#include "foundation/error_keywords.hpp"
#include "platform/app_paths.hpp"

namespace brenlow::app {

using foundation::ConnectionStatus;
using foundation::Task;

namespace {
const QString kAppTag = QStringLiteral("App");
}

// Always gives back a store, so a missing folder or a failed load costs a warning and never stops
// the start. It is static because it runs inside the constructor's initializer list, when most
// members do not exist yet; it may use only its arguments.
foundation::PreferenceStore AppComposition::openPreferences(const AppSettings& settings,
                                                            foundation::LogService& log) {
    if (settings.preferenceFile.isEmpty()) {
        log.logWarn(kAppTag, QStringLiteral("preference folder unavailable: ") + settings.folderError);
        return {};
    }
    foundation::PreferenceStore prefs(settings.preferenceFile);
    // load() reports by text: an empty string means success.
    if (const QString err = prefs.load(); !err.isEmpty()) log.logWarn(kAppTag, err);
    return prefs;
}

// Called while members are still being built, so it too works from its argument alone. With no
// secrets folder set and a work folder of "/w", the store opens in "/w/secrets".
std::unique_ptr<platform::SecretStore> AppComposition::openSecrets(const AppSettings& settings) {
    // Without a preference folder the secrets live in the work folder, still readable by the user only.
    const std::filesystem::path folder =
        settings.secretsFolder.empty()
            ? std::filesystem::path(settings.launch.workFolder.toStdString()) / "secrets"
            : settings.secretsFolder;
    return platform::open_secret_store(folder);
}

// Members are initialized in the order the header declares them, whatever the order written here,
// so moving a declaration changes what is already built when a later member takes a reference.
// `settings_` has to stay first: the parameter is moved from, and the initializers after it must
// read the member. The lambdas capture `this` to reach members built later, such as `connection_`,
// `engine_` and `nodes_`; none of them may be called before the constructor has initialized those.
// References passed directly to later members, as for `connectionView_`, may likewise only be
// stored until then.
AppComposition::AppComposition(AppSettings settings, foundation::Clock& clock, foundation::LogService& log)
    : settings_(std::move(settings)),
      clock_(clock),
      log_(log),
      prefs_(openPreferences(settings_, log_)),
      secrets_(openSecrets(settings_)),
      secure_(prefs_, *secrets_),
      runner_(platform::system_command_runner()),
      launcher_(platform::system_process_launcher()),
      endpoints_(prefs_, clock_),
      panel_{prefs_, endpoints_, log_, QString(), settings_.backend.defaultApiBases.value(0)},
      sessions_(prefs_, *secrets_, settings_.domains),
      devices_(prefs_, log_, *runner_),
      accountService_(panel_, sessions_, devices_, clock_, log_, account::guestGetSender()),
      notifier_(accountService_, sessions_, devices_, clock_, log_,
                account::ConnectionHooks{[this] { return connectingOrConnected(); },
                                         [this] { return connection_.disconnect(); }},
                [this] { return clipboardText(); }),
      subscriptionClient_(prefs_, *secrets_, clock_),
      subscriptionCache_(prefs_, *secrets_, clock_),
      subscription_(subscriptionClient_, subscriptionCache_, secure_, endpoints_),
      controlApi_(clock_, controlBase_),
      serviceHttp_(connection::checkedControlHttp(
          clock_, settings_.launch.serviceBase(),
          connection::ServiceTrust::system().connectionCheck(settings_.launch.servicePort))),
      statsApi_(controlApi_, clock_, log_),
      proxyChain_(log_),
      systemProxy_(*runner_, clock_, log_, proxyChain_,
                   connection::LocalProxyProbeSettings{.proxyPort = settings_.launch.httpProxyPort}),
      serviceLog_(log_, settings_.launch.serviceLogPath, settings_.launch.offsetPath()),
      service_(*runner_, *serviceHttp_, clock_, log_, serviceLog_, connection::ServiceTrust::system(),
               settings_.launch),
      tunLeftovers_(connection::systemTunLeftovers(log_)),
      core_(connection::CoreProcessManager::Parts{clock_, log_, *runner_, controlBase_, *serviceHttp_,
                                                  systemProxy_, serviceLog_, service_,
                                                  [] { return connection::systemCoreChild(); },
                                                  tunLeftovers_.get()},
            settings_.launch),
      caches_(prefs_, clock_),
      modeSettings_(prefs_),
      builder_(connection::RuleSetAccess::shipped(), settings_.config),
      routingProfile_(log_, connection::controlApiPost(controlApi_)),
      switchCalls_(controlApi_, clock_, log_, connection::SwitchCallLimits{},
                   [this](bool inProgress) {
                       // `switchCalls_` is handed just this callback, not the statistics client.
                       // The flag brackets a switch: true must reach beginSwitch, and the matching
                       // false endSwitch.
                       if (inProgress)
                           statsApi_.beginSwitch();
                       else
                           statsApi_.endSwitch();
                   }),
      logTail_(controlApi_, log_),
      urlClient_(
          controlApi_, log_, logTail_, [this] { return statsApi_.waitCoreReady(); },
          connection::UrlTestClient::Limits{}),
      urlRunner_(urlClient_, clock_, log_),
      preRanker_(log_, clock_),
      connectionView_(ConnectionViewAdapter::Sources{connection_, engine_, routing_, stats_, clock_,
                                                     settings_.launch.workFolder,
                                                     [this] { return appResumed_; }}),
      nodes_(connection::NodeListController::Deps{clock_, log_, connectionView_, caches_, builder_,
                                                  switchCalls_, urlRunner_, urlClient_}),
      stats_(
          statsApi_, clock_, log_,
          connection::StatsPollHooks{
              .isConnected = [this] { return connection_.state().status == ConnectionStatus::connected; },
              .connectEpoch = [this] { return static_cast<int>(connection_.connectEpoch()); },
              .pollCoreLogs = [this] { logTail_.pollDesktopCoreLogs(); }},
          connection::StatsHealthHooks{
              // The mode the user chose, as the statistics analysis reads it, not the mode of
              // the running tessel (none between a child exit and the next start).
              .isTun = [this] { return engine_.mode() == foundation::EngineMode::tun; },
              .nodeList = [this] { return nodes_.state(); },
              .requestPenaltyFailover =
                  [this](const QString& reason) { nodes_.requestPenaltyFailover(reason); },
              .requestTunRecovery = [this](const QString& reason) { connection_.requestTunRecovery(reason); },
              .requestTunEgressStop =
                  [this](const QString& reason) { connection_.requestTunEgressStop(reason); }},
          settings_.stats),
      network_(clock_, connectivity_),
      coreControl_(core_, settings_.launch.workFolder),
      statsControl_(stats_, statsApi_),
      accountPort_(sessions_, notifier_),
      engineSwitch_(core_, systemProxy_, clock_, elevated_, settings_.launch.tunDriver),
      connection_(connection::ConnectionController::Deps{clock_, log_, prefs_, coreControl_, engineSwitch_,
                                                         statsControl_, nodes_, accountPort_,
                                                         subscription_, network_, caches_, preRanker_,
                                                         builder_, modeLinks_.engine, modeLinks_.routing, *runner_,
                                                         [this] { elevation_.requestElevation(); }},
                  connection::ConnectionController::Settings{settings_.language, settings_.appVersion}),
      engine_(modeSettings_, log_, connection_),
      routing_(connection::RoutingModeController::Deps{modeSettings_, log_, connection_, engine_,
                                                       routingProfile_, builder_,
                                                       [this] { return settings_.launch.workFolder; }}),
      elevation_(
          prefs_, *runner_, *launcher_, clock_, log_,
          connection::ElevationController::Relaunch{settings_.executable, {}, settings_.executableFolder},
          connection::ElevationController::Hooks{
              .hasNavigatorContext = [this] { return navigatorContext_ ? navigatorContext_() : windowAvailable_; },
              .switchToSystemProxy = [this] { engine_.setEngineMode(foundation::EngineMode::systemProxy); },
              .connect = [this] { connection_.connect(false); },
              .stopCore = [this] { return stopForRelaunch(); },
              .exitApp = [](int code) { QCoreApplication::exit(code); }}) {
    // Closes a cycle: `connection_` needs the two mode controllers, and both of them take
    // `connection_` when built. It was therefore given the links in `modeLinks_`, which lead to
    // the real controllers only from here on. Nothing may use the modes through `connection_`
    // before this line.
    modeLinks_.point(engine_, routing_);
    log_.setVpnPermissionTest(foundation::isVpnPermissionError);
    // Lends the log service access to the stores owned here, which is why the destructor has to
    // take the submitter away again.
    account::installDiagnosticsUpload(log_, prefs_, *secrets_, clock_);
    // The node list follows the session: filled at its start, emptied at its end.
    QObject::connect(
        &notifier_, &account::AccountNotifier::stateChanged, &connection_,
        [this](const account::AccountState& state) { connection_.followSignIn(state.signedIn); });
}

// Repeats the quieting steps of shutdown(), since the object can also be destroyed without it;
// after a normal exit these calls run a second time and must tolerate that. They come before the
// members go, in reverse order of declaration: `routing_` and `engine_` are destroyed before
// `connection_`, which still has links to both. Stopping tessel and clearing the proxy are tasks,
// which a destructor cannot await, so they happen only in shutdown().
AppComposition::~AppComposition() {
    connection_.dispose();
    routing_.dispose();
    network_.stop();
    // The process's log service outlives this object: its uploads must not reach the stores here.
    log_.setDiagnosticsSubmitter({});
}

// Answers the account notifier's hook. An attempt still under way counts just like an established
// connection.
bool AppComposition::connectingOrConnected() const {
    const ConnectionStatus s = connection_.state().status;
    return s == ConnectionStatus::connecting || s == ConnectionStatus::connected;
}

// No value means there is no clipboard to ask, while an empty string means it holds no text. The
// application type is tested first because the clipboard belongs to QGuiApplication and may not be
// requested under a plain QCoreApplication or with no application at all.
std::optional<QString> AppComposition::clipboardText() const {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return std::nullopt;
    return clipboard->text();
}

Task<void> AppComposition::start() {
    log_.logInfo(kAppTag, QStringLiteral("start prefs=") + QString::number(prefs_.keys().size()) +
                              QStringLiteral(" lang=") + foundation::currentLanguageTag());
    // A TUN run that was killed with the app left the machine routed into an adapter that is
    // gone: undone before anything else, and before any connection.
    auto cleaning = tunLeftovers_->undo(connection::TunLeftovers::Occasion::appStart);
    co_await cleaning;
    // `elevated_` stays false until this answer arrives. It is settled before the pending relaunch
    // is resumed, so that whatever the resumption starts finds the real value.
    auto asking = connection::isElevated(*runner_, clock_);
    elevated_ = co_await asking;
    auto resuming = elevation_.resumeElevationAtStartup();
    co_await resuming;
}

Task<void> AppComposition::shutdown() {
    // The flag is set before the first suspension, so a second request, say a signal during a tray
    // exit, does not stop things twice. That second task finishes at once, without waiting for the
    // first; whoever ends the process must await the first one.
    if (shuttingDown_) co_return;
    shuttingDown_ = true;
    // The controllers and the network watcher go quiet first, so that none of them starts a new
    // connection while the core is being stopped.
    connection_.dispose();
    routing_.dispose();
    network_.stop();
    auto stopping = core_.stopForExit(kExitStopLimitMs);
    co_await stopping;
    auto clearing = systemProxy_.disableSystemProxyOnExit();
    co_await clearing;
}

// The same two closing steps as shutdown(), with the elevation controller's own time limit. The
// controllers are not disposed and `shuttingDown_` is left alone, so the app can carry on if the
// relaunch does not go through, and a later shutdown() still runs in full.
Task<void> AppComposition::stopForRelaunch() {
    auto stopping = core_.stopForExit(connection::ElevationController::kStopCoreLimitMs);
    co_await stopping;
    auto clearing = systemProxy_.disableSystemProxyOnExit();
    co_await clearing;
}

}  // namespace brenlow::app
