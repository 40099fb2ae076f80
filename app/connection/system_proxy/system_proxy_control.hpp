#pragma once
// Points the Windows system proxy at tessel's HTTP proxy (127.0.0.1:7890) for the system-proxy
// engine and takes it away again: the current user's Internet Settings values, the machine's
// WinHTTP proxy when nobody else has set one, a refresh for running programs, a read-back that
// is checked and logged, and one CONNECT probe through the port. Two registry markers record what
// the app has set, so it never resets a proxy that belongs to somebody else. The user's own values
// are saved before the app's first write and kept, with the marker, until they are put back (where
// nobody changed them since) at the end of the session: a disconnect, a quit or relaunch, or the
// next start after a crash. While TUN carries the traffic the proxy is switched off and the saved
// values stay for that end. Every command runs through the runner with a time limit; enables and
// disables pass the process-wide operation chain.

#include <QString>
#include <QStringList>

#include <optional>

#include "connection/ports/conn_error.hpp"
#include "connection/ports/system_proxy_port.hpp"
#include "connection/system_proxy/local_proxy_probe.hpp"
#include "connection/system_proxy/proxy_chain.hpp"
#include "connection/system_proxy/proxy_text.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"

namespace brenlow::connection {

inline const QString kInternetSettingsKey =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
// Local and private addresses that never go through the proxy (ProxyOverride and WinHTTP bypass).
extern const QString kProxyBypassList;
inline const QString kProxyMarker = QStringLiteral("brenlow_proxy_active");
inline const QString kWinHttpMarker = QStringLiteral("brenlow_winhttp_proxy_active");
// The user's ProxyEnable, ProxyServer and ProxyOverride from before the app's first write (JSON;
// a value left out was not the user's), and whether the app has switched the proxy off since.
inline const QString kSavedProxyValues = QStringLiteral("brenlow_proxy_previous");

// One registry value as reg query prints it: its type and data text (a DWORD as 0x hex).
struct InternetSettingValue {
    QString type;
    QString data;
    bool operator==(const InternetSettingValue&) const = default;
};

struct ProxySnapshot {
    bool enabled = false;
    QString serverKind;
    std::optional<int> serverPort;
    bool serverMatches = false;
    bool markerMatches = false;
    bool overrideLocal = false;
    bool pac = false;
    std::optional<qint64> autoDetect;
    QString winHttp;
    // "phase=<phase> enabled=... winHttp=...", the ProxyDiag line.
    QString describe(const QString& phase) const;
};

class SystemProxyControl : public SystemProxyPort {
  public:
    SystemProxyControl(platform::CommandRunner& runner, foundation::Clock& clock, foundation::LogService& log,
                       ProxyOperationChain& chain, LocalProxyProbeSettings probe = {});

    foundation::Task<ConnResult<>> enableSystemProxy();
    // The end of the app's use of the system proxy: the user's saved values back. Writes nothing
    // when neither a saved copy nor the app's marker is there.
    foundation::Task<ConnResult<>> disableSystemProxy(QString reason, bool refresh = true);
    // While TUN carries the traffic: ProxyEnable 0, the user's values saved first and kept.
    foundation::Task<ConnResult<>> turnSystemProxyOff(QString reason);
    foundation::Task<ConnResult<>> enableSystemProxySerialized() override;
    foundation::Task<ConnResult<>> disableSystemProxySerialized() override;
    foundation::Task<ConnResult<>> turnSystemProxyOffSerialized() override;
    // The quit path: the chain's disable within 8 s, else a direct one without refresh. Never fails.
    foundation::Task<void> disableSystemProxyOnExit();
    // Start-up: undoes what a run that ended without its disable left behind. Bounded in time;
    // a failure is logged and start-up goes on.
    foundation::Task<void> cleanupStaleProxyMarkers();

    // The read side, for the checks and their tests.
    foundation::Task<std::optional<QString>> readInternetSetting(QString name);
    foundation::Task<QString> readWinHttpMode();
    foundation::Task<ProxySnapshot> readProxySnapshot(std::optional<QString> expectedServer);

    // How long the start-up clean-up may hold start-up.
    static constexpr int kStartupCleanupLimitMs = 10000;

  private:
    // A value's read: none when absent, an error when reg could not be asked.
    using ValueRead = ConnResult<std::optional<InternetSettingValue>>;
    // What the app holds of the system proxy: its marker and the saved copy of the user's values.
    struct Ownership {
        bool marker = false;
        std::optional<QString> saved;
        bool any() const { return marker || saved.has_value(); }
    };
    // What the end leaves: none when it had nothing to undo, else ProxyEnable as it should read
    // afterwards (none: absent).
    using Restored = std::optional<std::optional<qint64>>;

    foundation::Task<ConnResult<CommandText>> run(QString program, QStringList args, int limitMs);
    foundation::Task<ConnResult<CommandText>> runReg(QStringList args, int limitMs);
    foundation::Task<ConnResult<>> setInternetSetting(QString name, QString type, QString data);
    foundation::Task<void> deleteInternetSetting(QString name);
    foundation::Task<ValueRead> readInternetValue(QString name);
    foundation::Task<void> setWinHttpProxy();
    foundation::Task<void> resetWinHttpProxy(QString reason);
    foundation::Task<void> refreshInternetSettings();
    foundation::Task<ProxySnapshot> logProxySnapshot(QString phase, std::optional<QString> expectedServer);
    foundation::Task<void> diagnoseLocalProxy();
    foundation::Task<ConnResult<Ownership>> readOwnership();
    // Saves the user's values unless the app holds the proxy already; `off` notes in the saved
    // copy that the app is about to write ProxyEnable 0.
    foundation::Task<ConnResult<>> saveUserProxyValues(bool off);
    foundation::Task<ConnResult<Restored>> restoreUserProxyValues();
    // Reads ProxyEnable back after a write; fails when it is not `expected`.
    foundation::Task<ConnResult<>> checkProxyEnable(std::optional<qint64> expected, QString after);
    foundation::Task<void> cleanupStaleProxyMarkersNow();

    platform::CommandRunner& runner_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    ProxyOperationChain& chain_;
    LocalProxyProbeSettings probe_;
};

// "timeout" for a time-out, else "command_error": the error's type in log lines and modes.
QString errorTypeOf(const ConnError& error);

}  // namespace brenlow::connection
