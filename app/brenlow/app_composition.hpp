#pragma once
// The app's one composition root: from the settings read once at start-up it builds every
// collaborator of the foundation, the account and the connection with the real classes, joins
// them through the small interfaces each takes, and hands the screens, by reference, what they
// bind to. It owns no window: the shell is given this object and builds its views over it.
//
// Members are built in the order they are declared; a few hold references to members declared
// after them (the connection controller and the mode controllers, the node list and the
// connection view), which they use only once everything is built.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "account/account_notifier.hpp"
#include "account/account_service.hpp"
#include "account/api_endpoint_set.hpp"
#include "account/device_id.hpp"
#include "account/panel_request.hpp"
#include "account/session_store.hpp"
#include "account/subscription_cache.hpp"
#include "account/subscription_client.hpp"
#include "brenlow/app_settings.hpp"
#include "brenlow/connection_adapters.hpp"
#include "brenlow/netlink_connectivity_source.hpp"
#include "connection/connection_controller.hpp"
#include "connection/tessel/control_api.hpp"
#include "connection/tessel/control_api_base.hpp"
#include "connection/tessel/control_http.hpp"
#include "connection/tessel/core_api_client.hpp"
#include "connection/config/core_config_builder.hpp"
#include "connection/tessel/core_log_tail.hpp"
#include "connection/tessel/core_process_manager.hpp"
#include "connection/tessel/core_service_client.hpp"
#include "connection/tessel/core_switch_calls.hpp"
#include "connection/elevation_controller.hpp"
#include "connection/modes/engine_mode_controller.hpp"
#include "connection/ports/mode_links.hpp"
#include "connection/network_change_watcher.hpp"
#include "connection/nodes/node_list_controller.hpp"
#include "connection/nodes/pre_ranker.hpp"
#include "connection/system_proxy/proxy_chain.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "connection/modes/routing_profile_client.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "connection/tessel/service_log_watcher.hpp"
#include "connection/modes/settings_store.hpp"
#include "connection/stats/stats_poller.hpp"
#include "connection/subscription_port.hpp"
#include "connection/system_proxy/system_proxy_control.hpp"
#include "connection/tessel/tun_leftovers.hpp"
#include "connection/nodes/url_test_client.hpp"
#include "connection/nodes/url_test_runner.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/secure_values.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"
#include "platform/process_launcher.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::app {

class AppComposition {
  public:
    // How long quitting waits for tessel to stop before the child is killed.
    static constexpr int kExitStopLimitMs = 5000;

    AppComposition(AppSettings settings, foundation::Clock& clock, foundation::LogService& log);
    ~AppComposition();
    AppComposition(const AppComposition&) = delete;
    AppComposition& operator=(const AppComposition&) = delete;

    // Once, before the window: learns whether the app runs elevated and finishes a pending elevated
    // relaunch. Never fails. The stale system proxy and the account are the shell's start-up
    // sequence's (after the first frame, the account after the privacy notice); a caller without
    // the shell runs `accountNotifier().initAccount()` itself.
    foundation::Task<void> start();
    // Before the process ends (quit, tray exit, signal): no new work starts, tessel is stopped
    // (the child killed after the limit) and the system proxy the app set is taken away.
    foundation::Task<void> shutdown();

    // What the screens bind to.
    const AppSettings& settings() const { return settings_; }
    foundation::AppLanguage language() const { return settings_.language; }
    foundation::Clock& clock() { return clock_; }
    foundation::LogService& log() { return log_; }
    foundation::PreferenceStore& preferences() { return prefs_; }
    account::SessionStore& sessions() { return sessions_; }
    account::AccountService& accountService() { return accountService_; }
    account::PanelService& panel() { return panel_; }
    platform::SecretStore& secrets() { return *secrets_; }
    account::AccountNotifier& accountNotifier() { return notifier_; }
    connection::ConnectionController& connection() { return connection_; }
    // The node list, the user's pick and region choice, switching and checks.
    connection::NodeListController& nodeList() { return nodes_; }
    connection::RoutingModeController& routingMode() { return routing_; }
    connection::EngineModeController& engineMode() { return engine_; }
    // The traffic and memory figures (signals trafficStatsChanged, memoryFiguresChanged).
    connection::StatsPoller& stats() { return stats_; }
    connection::ElevationController& elevation() { return elevation_; }
    connection::SystemProxyControl& systemProxy() { return systemProxy_; }
    connection::CoreProcessManager& core() { return core_; }

    // The shell reports whether a window is up to show dialogs over, and the app's lifecycle.
    void setWindowAvailable(bool available) { windowAvailable_ = available; }
    // Where the window answers it itself (the administrator dialog's presenter), it replaces the
    // flag above.
    void setNavigatorContext(std::function<bool()> hasWindow) { navigatorContext_ = std::move(hasWindow); }
    void setAppResumed(std::optional<bool> resumed) { appResumed_ = resumed; }
    bool elevated() const { return elevated_; }

  private:
    static foundation::PreferenceStore openPreferences(const AppSettings& settings,
                                                       foundation::LogService& log);
    static std::unique_ptr<platform::SecretStore> openSecrets(const AppSettings& settings);
    bool connectingOrConnected() const;
    std::optional<QString> clipboardText() const;
    foundation::Task<void> stopForRelaunch();

    AppSettings settings_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    bool windowAvailable_ = false;
    std::function<bool()> navigatorContext_;
    std::optional<bool> appResumed_;
    bool elevated_ = false;
    bool shuttingDown_ = false;

    // Foundation and platform.
    foundation::PreferenceStore prefs_;
    std::unique_ptr<platform::SecretStore> secrets_;
    foundation::SecureValues secure_;
    std::unique_ptr<platform::CommandRunner> runner_;
    std::unique_ptr<platform::ProcessLauncher> launcher_;

    // Account.
    account::ApiEndpointSet endpoints_;
    account::PanelService panel_;
    account::SessionStore sessions_;
    account::DeviceIdService devices_;
    account::AccountService accountService_;
    account::AccountNotifier notifier_;
    account::SubscriptionClient subscriptionClient_;
    account::SubscriptionCache subscriptionCache_;
    connection::AccountSubscriptionPort subscription_;

    // tessel: its control API, the system proxy, the service and the launcher.
    connection::ControlApiBase controlBase_;
    connection::LoopbackControlApi controlApi_;
    std::unique_ptr<connection::ControlHttp> serviceHttp_;
    connection::CoreApiClient statsApi_;
    connection::ProxyOperationChain proxyChain_;
    connection::SystemProxyControl systemProxy_;
    connection::ServiceLogWatcher serviceLog_;
    connection::CoreServiceClient service_;
    std::unique_ptr<connection::TunLeftovers> tunLeftovers_;
    connection::CoreProcessManager core_;

    // Node choice, switching, checks and statistics.
    connection::SelectionCaches caches_;
    connection::SettingsStore modeSettings_;
    connection::CoreConfigBuilder builder_;
    connection::RoutingProfileClient routingProfile_;
    connection::CoreSwitchCalls switchCalls_;
    connection::CoreLogTail logTail_;
    connection::UrlTestClient urlClient_;
    connection::UrlTestRunner urlRunner_;
    connection::PreRanker preRanker_;
    ConnectionViewAdapter connectionView_;
    connection::NodeListController nodes_;
    connection::StatsPoller stats_;
    NetlinkConnectivitySource connectivity_;
    connection::NetworkChangeWatcher network_;

    // The connection controller's ports that join two classes, then the controllers.
    CoreControlAdapter coreControl_;
    StatsControlAdapter statsControl_;
    AccountAdapter accountPort_;
    EngineSwitchAdapter engineSwitch_;
    connection::ModeLinks modeLinks_;
    connection::ConnectionController connection_;
    connection::EngineModeController engine_;
    connection::RoutingModeController routing_;
    connection::ElevationController elevation_;
};

}  // namespace brenlow::app
