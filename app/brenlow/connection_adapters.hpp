/*
 * Translates the narrow interfaces used by the connection logic into calls on the process manager,
 * the poller, the API client, the proxy control and the account classes. Most methods forward
 * directly, and the adapters cache no connection state, so each answer reflects the object behind
 * it at the time of the call. They hold references and own little more than paths, so the objects
 * they join must outlive them.
 */
#pragma once
// The ports of the connection controller and the engine switch that join two classes (or a class
// and the app's settings); the other ports are implemented by their real classes themselves.

#include <QString>

#include <functional>
#include <optional>

#include "account/account_notifier.hpp"
#include "account/session_store.hpp"
#include "connection/connection_controller.hpp"
#include "connection/ports/connection_ports.hpp"
#include "connection/tessel/core_api_client.hpp"
#include "connection/tessel/core_launch_settings.hpp"
#include "connection/tessel/core_process_manager.hpp"
#include "connection/modes/engine_mode_controller.hpp"
#include "connection/modes/engine_switch.hpp"
#include "connection/network_change_watcher.hpp"
#include "connection/nodes/node_list_controller.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "connection/stats/stats_poller.hpp"
#include "connection/system_proxy/system_proxy_control.hpp"
#include "foundation/clock.hpp"

namespace brenlow::app {

// tessel's starts and stops as the connection controller asks for them.
class CoreControlAdapter final : public connection::CoreControl {
  public:
    // Keeps a reference to the manager but its own copy of the folder path.
    CoreControlAdapter(connection::CoreProcessManager& manager, QString workFolder)
        : manager_(manager), workFolder_(std::move(workFolder)) {}
    foundation::Task<connection::ConnResult<void>> startCore(connection::CoreStartRequest request) override;
    foundation::Task<connection::ConnResult<void>> stopCore() override;
    // The manager has a single callback slot, so setting a handler replaces the previous one, and
    // an empty function removes it.
    void setOnExit(std::function<void()> onExit) override { manager_.exitCallback = std::move(onExit); }
    // More than a getter: each call also tries to create the folder, so that the files written
    // next have a place to go. The path is returned even when that fails.
    QString appDataDir() override;

  private:
    connection::CoreProcessManager& manager_;
    QString workFolder_;
};

// The statistics poll and the failure count of the control API client behind it.
class StatsControlAdapter final : public connection::StatsControl {
  public:
    StatsControlAdapter(connection::StatsPoller& poller, connection::CoreApiClient& api)
        : poller_(poller), api_(api) {}
    void startStatsPolling() override { poller_.startStatsPolling(); }
    void stopStatsPolling(bool resetTraffic) override { poller_.stopStatsPolling(resetTraffic); }
    // Installing the handler goes through the client's `reset`, so this is not a plain setter and
    // should not be called merely to swap the callback.
    void setOnReconnect(std::function<void()> onReconnect) override { api_.reset(std::move(onReconnect)); }
    void suppressStatsFailureWatch() override { api_.suppressStatsFailureWatch(); }
    void settleStatsFailureWatch() override { api_.settleStatsFailureWatch(); }

  private:
    connection::StatsPoller& poller_;
    connection::CoreApiClient& api_;
};

// The saved session and the account holder.
class AccountAdapter final : public connection::AccountPort {
  public:
    AccountAdapter(account::SessionStore& sessions, account::AccountNotifier& notifier)
        : sessions_(sessions), notifier_(notifier) {}
    // The store records that the notice is still pending, while the port asks whether it was
    // acknowledged, hence the negation.
    bool isPrivacyNoticeAcked() override { return !sessions_.isPrivacyNoticePending(); }
    std::optional<QString> readSessionToken() override { return sessions_.readSessionToken(); }
    foundation::Task<bool> rejectTrialSession() override { return notifier_.rejectTrialSession(); }
    // Passes false where the plan sheet passes true, and gives the caller nothing to wait on, so
    // the account may still be unchanged when this returns.
    void refreshAccount() override { notifier_.refreshAccount(false); }

  private:
    account::SessionStore& sessions_;
    account::AccountNotifier& notifier_;
};

// The hot engine switch's view of the running tessel and the system proxy. Whether the app runs
// elevated is asked once at start-up (a command) and kept.
class EngineSwitchAdapter final : public connection::EngineSwitchPort {
  public:
    // `elevated` is kept as a reference, not copied, so an answer that arrives after construction
    // is still seen. The caller must therefore pass a variable that outlives the adapter, never a
    // temporary.
    EngineSwitchAdapter(connection::CoreProcessManager& manager, connection::SystemProxyControl& proxy,
                        foundation::Clock& clock, const bool& elevated, QString tunDriver)
        : manager_(manager),
          proxy_(proxy),
          clock_(clock),
          elevated_(elevated),
          tunDriver_(std::move(tunDriver)) {}
    bool coreRunning() const override { return manager_.running(); }
    bool hasApiBase() const override { return manager_.apiBase().has_value(); }
    bool serviceMode() const override { return manager_.serviceMode(); }
    // The engine of the running process, empty when the manager has none recorded. It can differ
    // from the selected mode that `ConnectionViewAdapter::engineMode` reports.
    std::optional<foundation::EngineMode> runningEngineMode() const override { return manager_.runningEngine(); }
    void setRunningEngineMode(std::optional<foundation::EngineMode> engine) override { manager_.setEngineMode(engine); }
    bool isElevated() const override { return elevated_; }
    // Checks on each call that the configured path exists, so a device that appears later is
    // noticed. It does not show that the device can be opened.
    bool tunDriverPresent() const override;
    foundation::Task<connection::ConnResult<void>> postServiceSwitch(boost::json::object config) override {
        return manager_.postServiceSwitch(std::move(config));
    }
    // The port is narrowed to 16 bits on the way, so it must lie between 0 and 65535.
    foundation::Task<bool> waitLocalPort(int port, int limitMs) override;
    foundation::Task<connection::ConnResult<void>> enableSystemProxySerialized() override {
        return proxy_.enableSystemProxySerialized();
    }
    foundation::Task<connection::ConnResult<void>> disableSystemProxySerialized() override {
        return proxy_.disableSystemProxySerialized();
    }
    foundation::Task<connection::ConnResult<void>> turnSystemProxyOffSerialized() override {
        return proxy_.turnSystemProxyOffSerialized();
    }

  private:
    connection::CoreProcessManager& manager_;
    connection::SystemProxyControl& proxy_;
    foundation::Clock& clock_;
    const bool& elevated_;
    QString tunDriver_;
};

// The connection as node switching, checks and region selection see it.
class ConnectionViewAdapter final : public connection::ConnectionView {
  public:
    // The references must be bound when the struct is filled in, and they stay bound to the same
    // objects when it is moved into the adapter. Only the folder and the function are held by
    // value.
    struct Sources {
        const connection::ConnectionController& connection;
        const connection::EngineModeController& engine;
        const connection::RoutingModeController& routing;
        const connection::StatsPoller& stats;
        foundation::Clock& clock;
        QString workFolder;
        // The app is in the foreground; none until the shell reports it.
        std::function<std::optional<bool>()> resumed;
    };
    explicit ConnectionViewAdapter(Sources sources) : s_(std::move(sources)) {}
    foundation::ConnectionStatus status() const override { return s_.connection.state().status; }
    foundation::EngineMode engineMode() const override { return s_.engine.mode(); }
    foundation::RoutingMode routingMode() const override { return s_.routing.mode(); }
    std::optional<QString> lastConfigText() const override { return s_.connection.lastConfigText(); }
    QString workFolder() const override { return s_.workFolder; }
    boost::json::object connectSummary() const override { return s_.connection.connectSummary(); }
    QString connectPathLabel() const override;
    // A negative age means there is no tunnel age and becomes an empty result: -1 gives none,
    // while 0 is a real age and is kept.
    std::optional<qint64> connectTunnelAgeMs() const override;
    // Download and upload added together: 12.5 down and 1.5 up give 14.
    double trafficMbps() const override;
    // Three answers are possible: true, false, or none. A missing function counts as none, so
    // callers must not read an empty result as being in the background.
    std::optional<bool> appResumed() const override { return s_.resumed ? s_.resumed() : std::nullopt; }

  private:
    Sources s_;
};

}  // namespace brenlow::app
