/*
 * Switches the Windows system proxy and the WinHTTP proxy to the app's address and back, by
 * running reg, netsh and powershell. Before the first write the user's values are saved as JSON in
 * the registry, and marker values record that the app has taken over; a later disable, even in
 * another run, uses both to decide what to restore. Each change is read back, and the markers go
 * only once the restored state is confirmed. The serialized entry points put whole operations on
 * the shared chain, while the plain ones run at once and rely on their caller for order.
 */
#include "connection/system_proxy/system_proxy_control.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <iterator>

#include "foundation/command_exec.hpp"

namespace brenlow::connection {

using foundation::CommandResult;
using foundation::runCommand;

// The text is both written and compared: holdsAppValue recognises the app's ProxyOverride only by
// an exact match. After a change to this list, a value written with the former text counts as the
// user's and is left in place by a restore. kAppValues below copies it, so it has to be
// initialised first.
const QString kProxyBypassList = QStringLiteral(
    "localhost;127.*;::1;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24."
    "*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>");

namespace {

using foundation::Task;

const QString kProxyTag = QStringLiteral("Proxy");
const QString kDiagTag = QStringLiteral("ProxyDiag");
// Writing the registry does not by itself tell running WinINet programs about new settings; this
// script does so by calling InternetSetOption from a small class compiled inside powershell.
const QString kRefreshScript = QStringLiteral(
    "Add-Type -TypeDefinition 'using System;using System.Runtime.InteropServices;public class "
    "WI{[DllImport(\"wininet.dll\")]public static extern bool InternetSetOption(IntPtr h,int o,IntPtr "
    "b,int l);}';[WI]::InternetSetOption([IntPtr]::Zero,39,[IntPtr]::Zero,0);[WI]::InternetSetOption(["
    "IntPtr]::Zero,37,[IntPtr]::Zero,0)");
// Command output in this control's log lines.
constexpr int kOutputLimit = 480;
// A runner that overruns its own limit by this much is given up on.
constexpr int kRunnerGraceMs = 2000;
constexpr int kRefreshWaitMs = 3000;

QString flag(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// The values the enable writes, as reg query reads them back.
struct AppValue {
    QString name;
    QString type;
    QString data;
};
// saveUserProxyValues relies on the order: index 0 is ProxyEnable and index 1 is ProxyServer.
// Types and data have to agree with what enableSystemProxy writes, or a restore would take the
// app's own values for the user's and leave them.
const AppValue kAppValues[] = {
    {QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1")},
    {QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), kAppProxyAddress},
    {QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), kProxyBypassList},
};

// Numbers are compared by value because reg prints 0x1 where the table holds 1. Strings and types
// have to match exactly.
bool holdsAppValue(const AppValue& app, const InternetSettingValue& current) {
    if (app.type == QLatin1String("REG_DWORD"))
        return current.type == app.type && parseRegistryInt(current.data) == parseRegistryInt(app.data);
    return current.type == app.type && current.data == app.data;
}

}  // namespace

// For log lines only two causes are told apart: a time-out and everything else.
QString errorTypeOf(const ConnError& error) {
    return error.is(ConnError::Kind::timedOut) ? QStringLiteral("timeout") : QStringLiteral("command_error");
}

QString ProxySnapshot::describe(const QString& phase) const {
    // The first arg() call fills nine places, the most its multi-text form accepts, so the tenth
    // needs a call of its own.
    return QStringLiteral(
               "phase=%1 enabled=%2 serverKind=%3 serverPort=%4 serverMatches=%5 markerMatches=%6 "
               "overrideLocal=%7 pac=%8 autoDetect=%9 winHttp=%10")
        .arg(phase, flag(enabled), serverKind,
             serverPort ? QString::number(*serverPort) : QStringLiteral("-"), flag(serverMatches),
             flag(markerMatches), flag(overrideLocal), flag(pac),
             autoDetect ? QString::number(*autoDetect) : QStringLiteral("-"))
        .arg(winHttp);
}

SystemProxyControl::SystemProxyControl(platform::CommandRunner& runner, foundation::Clock& clock,
                                       foundation::LogService& log, ProxyOperationChain& chain,
                                       LocalProxyProbeSettings probe)
    : runner_(runner), clock_(clock), log_(log), chain_(chain), probe_(std::move(probe)) {}

// Runs one command and returns its decoded output. An error means that the command did not
// complete; a non-zero exit code is a normal result here, and each caller has to check it.
Task<ConnResult<CommandText>> SystemProxyControl::run(QString program, QStringList args, int limitMs) {
    std::vector<std::string> argv;
    for (const auto& a : args)
        argv.push_back(a.toStdString());
    Task<CommandResult> running = runCommand(runner_, program.toStdString(), std::move(argv), limitMs);
    // The runner gets limitMs as its own limit and this outer one is the backstop: with 3000 ms,
    // the wait is given up after 5000 ms. Both cases end as timedOut.
    Task<std::optional<CommandResult>> bounded =
        foundation::withTimeout(clock_, running, limitMs + kRunnerGraceMs);
    std::optional<CommandResult> outcome = co_await bounded;
    if (!outcome)
        co_return std::unexpected(ConnError{
            ConnError::Kind::timedOut, QStringLiteral("%1 timed out after %2 ms").arg(program).arg(limitMs)});
    if (!*outcome) {
        const auto& e = outcome->error();
        co_return std::unexpected(ConnError{
            e.kind == tessel::ErrorKind::TimedOut ? ConnError::Kind::timedOut : ConnError::Kind::other,
            QString::fromStdString(e.text)});
    }
    co_return commandText(**outcome);
}

Task<ConnResult<CommandText>> SystemProxyControl::runReg(QStringList args, int limitMs) {
    Task<ConnResult<CommandText>> running = run(QStringLiteral("reg"), std::move(args), limitMs);
    ConnResult<CommandText> result = co_await running;
    co_return result;
}

// Creates or overwrites one value; /f keeps reg from asking for confirmation, which nobody could
// answer. A non-zero exit is logged here with its output, while a command that did not complete is
// only returned to the caller.
Task<ConnResult<>> SystemProxyControl::setInternetSetting(QString name, QString type, QString data) {
    Task<ConnResult<CommandText>> running =
        runReg({QStringLiteral("add"), kInternetSettingsKey, QStringLiteral("/v"), name, QStringLiteral("/t"),
                type, QStringLiteral("/d"), data, QStringLiteral("/f")},
               3000);
    ConnResult<CommandText> r = co_await running;
    if (!r) co_return std::unexpected(r.error());
    if (r->exitCode != 0) {
        log_.logError(kProxyTag, QStringLiteral("registry set %1 failed exit=%2 output=%3")
                                     .arg(name)
                                     .arg(r->exitCode)
                                     .arg(compactCommandOutput(*r, kOutputLimit)));
        co_return std::unexpected(ConnError::other(QStringLiteral("registry set %1 failed").arg(name)));
    }
    co_return ConnResult<>{};
}

// Reports nothing to its caller: a failed delete is logged and the caller goes on. Code that needs
// the value gone has to read it again.
Task<void> SystemProxyControl::deleteInternetSetting(QString name) {
    Task<ConnResult<CommandText>> running = runReg(
        {QStringLiteral("delete"), kInternetSettingsKey, QStringLiteral("/v"), name, QStringLiteral("/f")},
        3000);
    ConnResult<CommandText> r = co_await running;
    if (!r) {
        log_.logWarn(kProxyTag,
                     QStringLiteral("registry delete %1 failed error=%2").arg(name, errorTypeOf(r.error())));
        co_return;
    }
    if (r->exitCode == 0) co_return;
    // reg also exits non-zero when the value does not exist, which is the state wanted here. Its
    // messages depend on the system language, hence the English and Chinese phrases; any other
    // text is logged as a failure.
    const QString lower = commandOutputText(*r).toLower();
    for (const char* absent : {"unable to find", "cannot find", "找不到", "系统找不到"})
        if (lower.contains(QString::fromUtf8(absent))) co_return;
    log_.logWarn(kProxyTag, QStringLiteral("registry delete %1 failed exit=%2 output=%3")
                                .arg(name)
                                .arg(r->exitCode)
                                .arg(compactCommandOutput(*r, kOutputLimit)));
}

// Gives three outcomes that callers have to keep apart: an error when the query could not be
// completed, an empty optional when no value was found, and otherwise type and data. The save and
// restore steps depend on not mistaking an error for an absent value.
Task<SystemProxyControl::ValueRead> SystemProxyControl::readInternetValue(QString name) {
    Task<ConnResult<CommandText>> running =
        runReg({QStringLiteral("query"), kInternetSettingsKey, QStringLiteral("/v"), name}, 2000);
    ConnResult<CommandText> r = co_await running;
    if (!r) {
        log_.logWarn(kDiagTag,
                     QStringLiteral("reg query failed name=%1 error=%2").arg(name, errorTypeOf(r.error())));
        co_return std::unexpected(r.error());
    }
    // Any non-zero exit counts as an absent value, whatever reg printed.
    if (r->exitCode != 0) co_return std::optional<InternetSettingValue>{};
    // For ProxyEnable, the line "    ProxyEnable    REG_DWORD    0x1" gives the type REG_DWORD and
    // the data 0x1. The multi-line option lets the anchors match at each line, so the key's
    // heading line is passed over.
    const QRegularExpression line(
        QStringLiteral(R"(^[ \t]*%1[ \t]+(REG_\S+)[ \t]+(.+?)[ \t]*$)").arg(QRegularExpression::escape(name)),
        QRegularExpression::MultilineOption);
    const auto m = line.match(r->out + QLatin1Char('\n') + r->err);
    if (!m.hasMatch()) co_return std::optional<InternetSettingValue>{};
    // When only blanks follow the type, the data group takes one of them, and the trim turns it
    // into an empty text: the value then exists but is empty.
    co_return std::optional<InternetSettingValue>(
        InternetSettingValue{m.captured(1), m.captured(2).trimmed()});
}

// Folds a failed query and an absent value into none. That is enough for the diagnostic snapshot,
// but a decision about whose value it is needs readInternetValue.
Task<std::optional<QString>> SystemProxyControl::readInternetSetting(QString name) {
    Task<ValueRead> reading = readInternetValue(std::move(name));
    ValueRead v = co_await reading;
    if (!v || !*v) co_return std::nullopt;
    co_return (*v)->data;
}

// Sorts netsh's output into a short word. A failed or unsuccessful query is also returned as a
// word, so callers always have something to log.
Task<QString> SystemProxyControl::readWinHttpMode() {
    Task<ConnResult<CommandText>> running =
        run(QStringLiteral("netsh"),
            {QStringLiteral("winhttp"), QStringLiteral("show"), QStringLiteral("proxy")}, 2000);
    ConnResult<CommandText> r = co_await running;
    if (!r) co_return QStringLiteral("error_") + errorTypeOf(r.error());
    if (r->exitCode != 0) co_return QStringLiteral("query_failed");
    const QString text = (r->out + QLatin1Char('\n') + r->err).toLower();
    if (!text.contains(QLatin1String("127.0.0.1")) && !text.contains(QLatin1String("localhost"))) {
        // The direct phrases come first because a text such as "no proxy server" also contains
        // "proxy server" and would otherwise be reported as proxy_other.
        if (text.contains(QLatin1String("direct access")) || text.contains(QLatin1String("no proxy")) ||
            text.contains(QStringLiteral("直接")))
            co_return QStringLiteral("direct");
        if (text.contains(QLatin1String("proxy server")) || text.contains(QStringLiteral("プロキシ")) ||
            text.contains(QStringLiteral("代理")))
            co_return QStringLiteral("proxy_other");
        co_return QStringLiteral("unknown");
    }
    const auto endpoint = firstProxyEndpoint(text);
    if (!endpoint) co_return QStringLiteral("loopback");
    co_return QStringLiteral("loopback_port_") +
        (endpoint->port ? QString::number(*endpoint->port) : QStringLiteral("-"));
}

// Sets the WinHTTP proxy as an addition to the system proxy: every failure is logged and none is
// returned, so it cannot make the enable fail.
Task<void> SystemProxyControl::setWinHttpProxy() {
    Task<QString> reading = readWinHttpMode();
    const QString before = co_await reading;
    // Only a proxy clearly seen to point elsewhere stops the write. "unknown", "query_failed" and
    // the error words go on to the set command.
    if (before == QLatin1String("proxy_other")) {
        log_.logWarn(kProxyTag, QStringLiteral("WinHTTP proxy already points elsewhere; leaving unchanged"));
        co_return;
    }
    Task<ConnResult<CommandText>> setting =
        run(QStringLiteral("netsh"),
            {QStringLiteral("winhttp"), QStringLiteral("set"), QStringLiteral("proxy"),
             QStringLiteral("proxy-server=") + kAppProxyAddress,
             QStringLiteral("bypass-list=") + kProxyBypassList},
            4000);
    ConnResult<CommandText> r = co_await setting;
    if (!r) {
        log_.logWarn(kProxyTag, QStringLiteral("WinHTTP proxy set failed error=%1 modeBefore=%2")
                                    .arg(errorTypeOf(r.error()), before));
        co_return;
    }
    if (r->exitCode != 0) {
        log_.logWarn(kProxyTag, QStringLiteral("WinHTTP proxy set failed exit=%1 modeBefore=%2 output=%3")
                                    .arg(r->exitCode)
                                    .arg(before, compactCommandOutput(*r, kOutputLimit)));
        co_return;
    }
    // The marker is what later allows resetWinHttpProxy to act. It is written after the set has
    // succeeded, so that it does not claim a proxy the app failed to set.
    Task<ConnResult<>> marking =
        setInternetSetting(kWinHttpMarker, QStringLiteral("REG_SZ"), kAppProxyAddress);
    ConnResult<> marked = co_await marking;
    if (!marked) {
        log_.logWarn(kProxyTag, QStringLiteral("WinHTTP proxy set failed error=%1 modeBefore=%2")
                                    .arg(errorTypeOf(marked.error()), before));
        co_return;
    }
    Task<QString> rereading = readWinHttpMode();
    const QString after = co_await rereading;
    log_.logInfo(kProxyTag,
                 QStringLiteral("WinHTTP proxy set modeBefore=%1 modeAfter=%2").arg(before, after));
}

// Undoes setWinHttpProxy, but only while its marker is present. Failures are logged and not
// returned, so callers go on with their own work.
Task<void> SystemProxyControl::resetWinHttpProxy(QString reason) {
    Task<ValueRead> marker = readInternetValue(kWinHttpMarker);
    ValueRead owned = co_await marker;
    // A marker that could not be read is treated like an absent one: without proof of ownership
    // nothing is reset.
    if (!owned || !*owned) co_return;  // the WinHTTP proxy is not the app's
    Task<QString> reading = readWinHttpMode();
    const QString before = co_await reading;
    if (before == QLatin1String("proxy_other")) {
        log_.logWarn(kProxyTag,
                     QStringLiteral("WinHTTP proxy changed externally; not resetting reason=%1").arg(reason));
        // Another program has replaced the proxy since, so the app gives up its claim and leaves
        // the setting; with the marker kept, a later call could reset a proxy that is not the
        // app's.
        Task<void> dropping = deleteInternetSetting(kWinHttpMarker);
        co_await dropping;
        co_return;
    }
    Task<ConnResult<CommandText>> resetting =
        run(QStringLiteral("netsh"),
            {QStringLiteral("winhttp"), QStringLiteral("reset"), QStringLiteral("proxy")}, 4000);
    ConnResult<CommandText> r = co_await resetting;
    if (!r) {
        log_.logWarn(kProxyTag, QStringLiteral("WinHTTP proxy reset failed error=%1 reason=%2 modeBefore=%3")
                                    .arg(errorTypeOf(r.error()), reason, before));
        co_return;
    }
    if (r->exitCode != 0) {
        log_.logWarn(kProxyTag,
                     QStringLiteral("WinHTTP proxy reset failed exit=%1 reason=%2 modeBefore=%3 output=%4")
                         .arg(r->exitCode)
                         .arg(reason, before, compactCommandOutput(*r, kOutputLimit)));
        co_return;
    }
    // Dropped only after a successful reset. The failure paths above return with the marker in
    // place, so that a later disable or the start-up clean-up tries again.
    Task<void> dropping = deleteInternetSetting(kWinHttpMarker);
    co_await dropping;
    Task<QString> rereading = readWinHttpMode();
    const QString after = co_await rereading;
    log_.logInfo(kProxyTag, QStringLiteral("WinHTTP proxy reset reason=%1 modeBefore=%2 modeAfter=%3")
                                .arg(reason, before, after));
}

Task<void> SystemProxyControl::refreshInternetSettings() {
    // Waited for 3 s at most; past that the command is left to finish on its own.
    Task<CommandResult> running =
        runCommand(runner_, "powershell",
                   {"-NoProfile", "-WindowStyle", "Hidden", "-Command", kRefreshScript.toStdString()}, 60000);
    // The outcome is ignored, whether failure or time-out, because the callers judge success by
    // reading the registry back.
    Task<std::optional<CommandResult>> bounded = foundation::withTimeout(clock_, running, kRefreshWaitMs);
    co_await bounded;
}

// Reads the values one after another, so a change made meanwhile by another program can leave a
// mixed picture. Failed reads look like absent values. Without an expected server there is nothing
// to compare, and both match flags are true.
Task<ProxySnapshot> SystemProxyControl::readProxySnapshot(std::optional<QString> expectedServer) {
    Task<std::optional<QString>> r1 = readInternetSetting(QStringLiteral("ProxyEnable"));
    const auto enable = co_await r1;
    Task<std::optional<QString>> r2 = readInternetSetting(QStringLiteral("ProxyServer"));
    const std::optional<QString> serverValue = co_await r2;
    const QString server = serverValue.value_or(QString());
    Task<std::optional<QString>> r3 = readInternetSetting(kProxyMarker);
    const auto marker = co_await r3;
    Task<std::optional<QString>> r4 = readInternetSetting(QStringLiteral("ProxyOverride"));
    const auto override = co_await r4;
    Task<std::optional<QString>> r5 = readInternetSetting(QStringLiteral("AutoConfigURL"));
    const auto pac = co_await r5;
    Task<std::optional<QString>> r6 = readInternetSetting(QStringLiteral("AutoDetect"));
    const auto autoDetect = co_await r6;
    Task<QString> r7 = readWinHttpMode();
    ProxySnapshot s;
    s.winHttp = co_await r7;

    // Comparing the optional with 1 makes an absent, failed or unreadable value count as not
    // enabled, which enableSystemProxy then reports as an error.
    s.enabled = parseRegistryInt(enable) == 1;
    const auto expected = expectedServer ? parseProxyEndpoint(*expectedServer) : std::nullopt;
    s.serverMatches = !expected || proxyListContains(server, *expected);
    s.markerMatches = !expectedServer || (marker && marker->trimmed() == *expectedServer);
    if (const auto first = firstProxyEndpoint(server)) {
        s.serverKind = proxyHostKind(first->host);
        s.serverPort = first->port;
    } else {
        // "empty" also covers a server value that is missing or could not be read; "unknown" means
        // there is text but no entry parses.
        s.serverKind = server.isEmpty() ? QStringLiteral("empty") : QStringLiteral("unknown");
    }
    s.overrideLocal = override && override->contains(QLatin1String("<local>"));
    s.pac = pac && !pac->trimmed().isEmpty();
    s.autoDetect = parseRegistryInt(autoDetect);
    co_return s;
}

Task<ProxySnapshot> SystemProxyControl::logProxySnapshot(QString phase,
                                                         std::optional<QString> expectedServer) {
    Task<ProxySnapshot> reading = readProxySnapshot(std::move(expectedServer));
    ProxySnapshot s = co_await reading;
    log_.logInfo(kDiagTag, s.describe(phase));
    co_return s;
}

// Purely informative: the outcome goes to the log and not to the caller. A reply other than 200
// still proves that something answers on the port, so it is logged as a warning with its timings.
Task<void> SystemProxyControl::diagnoseLocalProxy() {
    Task<LocalProxyProbeResult> probing = probeLocalProxy(clock_, probe_);
    const LocalProxyProbeResult r = co_await probing;
    if (!r.errorType.isEmpty()) {
        log_.logWarn(
            kDiagTag,
            QStringLiteral("connectProbe failed error=%1 elapsedMs=%2").arg(r.errorType).arg(r.elapsedMs));
        co_return;
    }
    const QString line = QStringLiteral("connectProbe status=%1 connectMs=%2 elapsedMs=%3")
                             .arg(r.status)
                             .arg(r.connectMs)
                             .arg(r.elapsedMs);
    if (r.status == QLatin1String("200"))
        log_.logInfo(kDiagTag, line);
    else
        log_.logWarn(kDiagTag, line);
}

// Reads the marker and the saved JSON text, the two signs that the app has touched the settings. A
// failed read is returned as an error; taken for an absent sign, it would let the app save its own
// values as the user's.
Task<ConnResult<SystemProxyControl::Ownership>> SystemProxyControl::readOwnership() {
    Task<ValueRead> readingMarker = readInternetValue(kProxyMarker);
    ValueRead marker = co_await readingMarker;
    if (!marker) co_return std::unexpected(marker.error());
    Task<ValueRead> readingSaved = readInternetValue(kSavedProxyValues);
    ValueRead saved = co_await readingSaved;
    if (!saved) co_return std::unexpected(saved.error());
    Ownership owned;
    owned.marker = marker->has_value();
    if (*saved) owned.saved = (*saved)->data;
    co_return owned;
}

namespace {

// Damaged text gives an empty object. A restore then finds no entry for any name: it switches
// ProxyEnable off if the app's value is still there and leaves the other values as they are.
QJsonObject savedObject(const QString& text) {
    const auto doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject{};
}

// Stored in the same JSON object as the value names, so it must not equal one of them.
const QString kOffKey = QStringLiteral("off");

}  // namespace

// Has to finish before the app's first write, since afterwards the registry no longer shows the
// user's values. For a user without a proxy it may store ProxyEnable with type REG_DWORD and data
// 0x0, and ProxyServer and ProxyOverride as null. `off` adds the note that the app itself is about
// to write ProxyEnable 0.
Task<ConnResult<>> SystemProxyControl::saveUserProxyValues(bool off) {
    Task<ConnResult<Ownership>> asking = readOwnership();
    const ConnResult<Ownership> owned = co_await asking;
    // Values that cannot be read are not known to be the user's: nothing is written.
    if (!owned) co_return std::unexpected(owned.error());
    QJsonObject saved;
    if (owned->saved) {
        // Saved before this session's first write: what the registry holds now is the app's.
        saved = savedObject(*owned->saved);
        // The first saved copy wins. It is rewritten only to add the off note, with its other
        // entries unchanged, so repeated enables do not replace the user's values.
        if (!off || saved.value(kOffKey).toBool()) co_return ConnResult<>{};
    } else if (owned->marker) {
        // The app's proxy whose user values were never saved: there is nothing of theirs to save.
        if (!off) co_return ConnResult<>{};
    } else {
        std::optional<InternetSettingValue> current[std::size(kAppValues)];
        // All three values are read before any is saved; one failed read ends the method, and no
        // partial copy is written.
        for (std::size_t i = 0; i < std::size(kAppValues); ++i) {
            Task<ValueRead> reading = readInternetValue(kAppValues[i].name);
            ValueRead v = co_await reading;
            if (!v) co_return std::unexpected(v.error());
            current[i] = *v;
        }
        // The app's own address without its marker is a leftover of an earlier run, not a choice
        // of the user's; so is the switch that turns it on.
        const bool leftover = current[1] && holdsAppValue(kAppValues[1], *current[1]);
        for (std::size_t i = 0; i < std::size(kAppValues); ++i) {
            const AppValue& app = kAppValues[i];
            const bool isEnable = i == 0;
            if (isEnable ? leftover : current[i] && holdsAppValue(app, *current[i])) continue;
            const QJsonObject value{{QStringLiteral("type"), current[i] ? current[i]->type : QString()},
                                    {QStringLiteral("data"), current[i] ? current[i]->data : QString()}};
            // Null records that the value did not exist, so a restore deletes it. A left-out name
            // means something else: the value was not the user's.
            saved.insert(app.name, current[i] ? QJsonValue(value) : QJsonValue(QJsonValue::Null));
        }
    }
    // Without this note a restore could not tell a ProxyEnable of 0 written by turnSystemProxyOff
    // from one the user set later.
    if (off) saved.insert(kOffKey, true);
    Task<ConnResult<>> writing =
        setInternetSetting(kSavedProxyValues, QStringLiteral("REG_SZ"),
                           QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact)));
    ConnResult<> written = co_await writing;
    co_return written;
}

// Puts back the user's values and returns what ProxyEnable should read afterwards. An empty outer
// optional means there was nothing of the app's to undo; an empty inner one means that no number
// is expected there. Each value is judged separately, so a bypass list the user has edited stays
// while the server is still restored. A failed write ends the method at once, leaving the saved
// copy for another attempt.
Task<ConnResult<SystemProxyControl::Restored>> SystemProxyControl::restoreUserProxyValues() {
    Task<ConnResult<Ownership>> asking = readOwnership();
    const ConnResult<Ownership> owned = co_await asking;
    if (!owned) co_return std::unexpected(owned.error());
    // Nothing of the app's: the proxy is the user's as it is.
    if (!owned->any()) co_return Restored{};
    if (!owned->saved) {
        // The app's proxy without the user's values: switched off, as the app cannot know them.
        Task<ConnResult<>> writing = setInternetSetting(QStringLiteral("ProxyEnable"),
                                                        QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        ConnResult<> written = co_await writing;
        if (!written) co_return std::unexpected(written.error());
        co_return Restored{std::optional<qint64>(0)};
    }
    const QJsonObject saved = savedObject(*owned->saved);
    const bool turnedOff = saved.value(kOffKey).toBool();
    std::optional<qint64> enableAfter;
    for (const auto& app : kAppValues) {
        Task<ValueRead> current = readInternetValue(app.name);
        ValueRead now = co_await current;
        const bool isEnable = app.name == QLatin1String("ProxyEnable");
        if (!now) {
            // Unknown now: fall back to switching the proxy off, leave the rest alone.
            if (!isEnable) continue;
            Task<ConnResult<>> writing = setInternetSetting(app.name, app.type, QStringLiteral("0"));
            ConnResult<> written = co_await writing;
            if (!written) co_return std::unexpected(written.error());
            enableAfter = 0;
            continue;
        }
        // kAppValues holds 1 for ProxyEnable, so the 0 written by turnSystemProxyOff would look
        // like the user's change. With the off note present, 0 counts as the app's too.
        const bool offByApp = isEnable && turnedOff && *now && (*now)->type == app.type &&
                              parseRegistryInt((*now)->data) == 0;
        const bool appWrote = *now && (holdsAppValue(app, **now) || offByApp);
        if (!appWrote) {
            // Changed since the app's write: the user's newer choice stays.
            if (isEnable && *now) enableAfter = parseRegistryInt((*now)->data);
            continue;
        }
        // A name missing from the object gives an undefined value, which is neither an object nor
        // null. The three branches rest on this: an object is written back, null means delete, and
        // undefined switches only ProxyEnable off.
        const QJsonValue previous = saved.value(app.name);
        if (previous.isObject()) {
            const QString type = previous[QStringLiteral("type")].toString();
            const QString data = previous[QStringLiteral("data")].toString();
            Task<ConnResult<>> writing = setInternetSetting(app.name, type, data);
            ConnResult<> written = co_await writing;
            if (!written) co_return std::unexpected(written.error());
            if (isEnable) enableAfter = parseRegistryInt(data);
        } else if (previous.isNull()) {
            // enableAfter stays empty when this is ProxyEnable, so the later check expects the
            // value to be absent.
            Task<void> deleting = deleteInternetSetting(app.name);
            co_await deleting;
        } else if (isEnable) {
            // Not saved as the user's (an earlier run's leftover): the app's proxy goes off.
            Task<ConnResult<>> writing = setInternetSetting(app.name, app.type, QStringLiteral("0"));
            ConnResult<> written = co_await writing;
            if (!written) co_return std::unexpected(written.error());
            enableAfter = 0;
        }
    }
    co_return Restored{enableAfter};
}

// Confirms ProxyEnable by a fresh read instead of relying on reg's exit code. An empty `expected`
// asks for a value that is absent or not a number; any number found then is a mismatch.
Task<ConnResult<>> SystemProxyControl::checkProxyEnable(std::optional<qint64> expected, QString after) {
    Task<ValueRead> rereading = readInternetValue(QStringLiteral("ProxyEnable"));
    ValueRead enable = co_await rereading;
    // A failed read also ends up empty here, so the next condition tests `enable` itself;
    // otherwise a failure would pass as the expected absence.
    const std::optional<qint64> now = enable && *enable ? parseRegistryInt((*enable)->data) : std::nullopt;
    if (!enable || now != expected)
        co_return std::unexpected(
            ConnError::other(QStringLiteral("system proxy readback mismatch after %1 enabled=%2")
                                 .arg(after, now ? QString::number(*now) : QStringLiteral("-"))));
    co_return ConnResult<>{};
}

// Saves the user's values, writes the app's, sets WinHTTP, announces the change and reads it back.
// A failed save stops everything before the first write. The WinHTTP step and the probe at the end
// only log, so they do not affect the result.
Task<ConnResult<>> SystemProxyControl::enableSystemProxy() {
    log_.logInfo(kProxyTag, QStringLiteral("Setting system proxy: ") + describeProxyTarget());
    Task<ConnResult<>> saving = saveUserProxyValues(false);
    ConnResult<> saved = co_await saving;
    if (!saved) co_return saved;
    // All four tasks are awaited even when one fails, so no write is still under way when the
    // method returns. Only the first failure in array order is returned.
    Task<ConnResult<>> writes[] = {
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1")),
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), kAppProxyAddress),
        setInternetSetting(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), kProxyBypassList),
        setInternetSetting(kProxyMarker, QStringLiteral("REG_SZ"), kAppProxyAddress),
    };
    std::optional<ConnError> firstFailure;
    for (auto& w : writes) {
        ConnResult<> r = co_await w;
        if (!r && !firstFailure) firstFailure = r.error();
    }
    if (firstFailure) co_return std::unexpected(*firstFailure);
    Task<void> winHttp = setWinHttpProxy();
    co_await winHttp;
    Task<void> refreshing = refreshInternetSettings();
    co_await refreshing;
    Task<ProxySnapshot> checking = logProxySnapshot(QStringLiteral("enable"), kAppProxyAddress);
    const ProxySnapshot s = co_await checking;
    // Only the switch decides between success and failure. A differing server is logged, and the
    // enable still succeeds.
    if (!s.enabled)
        co_return std::unexpected(
            ConnError::other(QStringLiteral("system proxy readback mismatch enabled=%1 serverMatches=%2")
                                 .arg(flag(s.enabled), flag(s.serverMatches))));
    if (!s.serverMatches)
        log_.logWarn(
            kProxyTag,
            QStringLiteral("system proxy server readback mismatch; continuing because ProxyEnable is on"));
    Task<void> probing = diagnoseLocalProxy();
    co_await probing;
    co_return ConnResult<>{};
}

// Gives the settings back to the user and resets WinHTTP. Both tasks are awaited before the
// restore's error is looked at, so a failed restore does not cut the WinHTTP reset short.
// `refresh` can be false where there is no time for a wait of up to 3 s.
Task<ConnResult<>> SystemProxyControl::disableSystemProxy(QString reason, bool refresh) {
    log_.logInfo(kProxyTag, QStringLiteral("Disabling system proxy (%1)").arg(reason));
    Task<ConnResult<Restored>> restoring = restoreUserProxyValues();
    Task<void> resetting = resetWinHttpProxy(reason);
    ConnResult<Restored> restored = co_await restoring;
    co_await resetting;
    // The marker stays until the setting is back, so a failed disable is retried at the next start.
    if (!restored) co_return std::unexpected(restored.error());
    // Empty when neither marker nor saved copy was found: nothing was written, so there is nothing
    // to announce, check or clear.
    if (*restored) {
        if (refresh) {
            Task<void> refreshing = refreshInternetSettings();
            co_await refreshing;
        }
        // Compares with what the restore reported, not with 0: a user whose own proxy was on gets
        // 1 back, and that is correct. A mismatch returns before the markers are dropped, so the
        // restore can be repeated.
        Task<ConnResult<>> checking = checkProxyEnable(**restored, QStringLiteral("disable"));
        ConnResult<> checked = co_await checking;
        if (!checked) co_return checked;
        // The marker first: a saved copy left alone is still put back by the next start.
        Task<void> droppingMarker = deleteInternetSetting(kProxyMarker);
        co_await droppingMarker;
        Task<void> droppingSaved = deleteInternetSetting(kSavedProxyValues);
        co_await droppingSaved;
    }
    Task<ProxySnapshot> logging = logProxySnapshot(QStringLiteral("disable"), std::nullopt);
    co_await logging;
    co_return ConnResult<>{};
}

// Unlike disableSystemProxy, this also switches off a proxy of the user's own, and it records
// enough for a later disable to bring it back. Server and bypass list are not touched.
Task<ConnResult<>> SystemProxyControl::turnSystemProxyOff(QString reason) {
    log_.logInfo(kProxyTag, QStringLiteral("Turning system proxy off (%1)").arg(reason));
    Task<ConnResult<Ownership>> asking = readOwnership();
    const ConnResult<Ownership> owned = co_await asking;
    if (!owned) co_return std::unexpected(owned.error());
    if (!owned->any()) {
        // A proxy of the user's that is off already stays untouched.
        Task<ValueRead> reading = readInternetValue(QStringLiteral("ProxyEnable"));
        ValueRead enable = co_await reading;
        if (!enable) co_return std::unexpected(enable.error());
        // Neither absent nor any number but 1 counts as on, so there is nothing to switch off. No
        // marker is written, and a later disable will find nothing to restore.
        if (!*enable || parseRegistryInt((*enable)->data) != 1) {
            Task<void> resetting = resetWinHttpProxy(reason);
            co_await resetting;
            co_return ConnResult<>{};
        }
    }
    Task<ConnResult<>> saving = saveUserProxyValues(true);
    ConnResult<> saved = co_await saving;
    if (!saved) co_return saved;
    // The marker is written together with the switch because the app now owns the off state;
    // disableSystemProxy and the start-up clean-up look for it.
    Task<ConnResult<>> writes[] = {
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0")),
        setInternetSetting(kProxyMarker, QStringLiteral("REG_SZ"), kAppProxyAddress),
    };
    std::optional<ConnError> firstFailure;
    for (auto& w : writes) {
        ConnResult<> r = co_await w;
        if (!r && !firstFailure) firstFailure = r.error();
    }
    // Done before the failure check, so the WinHTTP proxy is reset even if a registry write
    // failed.
    Task<void> resetting = resetWinHttpProxy(reason);
    co_await resetting;
    if (firstFailure) co_return std::unexpected(*firstFailure);
    Task<void> refreshing = refreshInternetSettings();
    co_await refreshing;
    Task<ConnResult<>> checking = checkProxyEnable(0, QStringLiteral("turning off"));
    ConnResult<> checked = co_await checking;
    if (!checked) co_return checked;
    Task<ProxySnapshot> logging = logProxySnapshot(QStringLiteral("disable"), std::nullopt);
    co_await logging;
    co_return ConnResult<>{};
}

// The queued operation holds a plain `this`, so the control has to stay alive until its turn has
// come and the operation has ended. The same goes for the two methods below.
Task<ConnResult<>> SystemProxyControl::enableSystemProxySerialized() {
    return chain_.runSerialized([this] { return enableSystemProxy(); });
}

Task<ConnResult<>> SystemProxyControl::disableSystemProxySerialized() {
    return chain_.runSerialized([this] { return disableSystemProxy(QStringLiteral("serialized"), true); });
}

Task<ConnResult<>> SystemProxyControl::turnSystemProxyOffSerialized() {
    return chain_.runSerialized([this] { return turnSystemProxyOff(QStringLiteral("tun")); });
}

// Bounds the work at exit to two waits of 8000 ms and 3000 ms, about 11 s at worst. The first goes
// through the chain and so includes the time for operations queued earlier.
Task<void> SystemProxyControl::disableSystemProxyOnExit() {
    Task<ConnResult<>> serialized = disableSystemProxySerialized();
    Task<std::optional<ConnResult<>>> bounded = foundation::withTimeout(clock_, serialized, 8000);
    const std::optional<ConnResult<>> r = co_await bounded;
    if (r && *r) co_return;
    const QString error = r ? r->error().text : QStringLiteral("timed out after 8000 ms");
    log_.logWarn(kProxyTag, QStringLiteral("Serialized proxy disable did not finish on exit: ") + error);
    // Runs outside the chain, because a new entry would wait behind the operation that has not
    // finished. The refresh is skipped: its own wait of up to 3000 ms could use up the whole
    // limit.
    Task<ConnResult<>> direct = disableSystemProxy(QStringLiteral("exit fallback"), false);
    Task<std::optional<ConnResult<>>> directBounded = foundation::withTimeout(clock_, direct, 3000);
    const std::optional<ConnResult<>> d = co_await directBounded;
    if (!d)
        log_.logWarn(kProxyTag, QStringLiteral("Immediate proxy disable timed out on exit"));
    else if (!*d)
        log_.logWarn(kProxyTag, QStringLiteral("Immediate proxy disable failed on exit: ") + d->error().text);
}

// Looks for traces of a run that ended without its disable and undoes them. reg query exits with 0
// when the value exists, so the exit code alone answers and the stored data does not matter. A
// query that does not complete ends the clean-up with nothing changed.
Task<void> SystemProxyControl::cleanupStaleProxyMarkersNow() {
    Task<ConnResult<CommandText>> querying =
        runReg({QStringLiteral("query"), kInternetSettingsKey, QStringLiteral("/v"), kProxyMarker}, 3000);
    ConnResult<CommandText> marker = co_await querying;
    if (!marker) {
        log_.logWarn(kProxyTag, QStringLiteral("Stale proxy marker check failed: ") + marker.error().text);
        co_return;
    }
    bool stale = marker->exitCode == 0;
    if (!stale) {
        // A run that ended between saving the user's values and writing its marker.
        Task<ConnResult<CommandText>> queryingSaved = runReg(
            {QStringLiteral("query"), kInternetSettingsKey, QStringLiteral("/v"), kSavedProxyValues}, 3000);
        ConnResult<CommandText> saved = co_await queryingSaved;
        if (!saved) {
            log_.logWarn(kProxyTag,
                         QStringLiteral("Stale proxy marker check failed: ") + saved.error().text);
            co_return;
        }
        stale = saved->exitCode == 0;
    }
    // The full disable also calls resetWinHttpProxy, which checks the WinHTTP marker itself, so
    // this branch returns without the separate query below.
    if (stale) {
        log_.logWarn(kProxyTag, QStringLiteral("Detected stale proxy marker, cleaning up"));
        Task<ConnResult<>> disabling = disableSystemProxySerialized();
        co_await disabling;  // a failure is logged by the chain
        co_return;
    }
    // The WinHTTP marker can remain alone, for instance when the system proxy was restored but the
    // netsh reset failed and kept its marker.
    Task<ConnResult<CommandText>> queryingWinHttp =
        runReg({QStringLiteral("query"), kInternetSettingsKey, QStringLiteral("/v"), kWinHttpMarker}, 3000);
    ConnResult<CommandText> winHttp = co_await queryingWinHttp;
    if (!winHttp) {
        log_.logWarn(kProxyTag, QStringLiteral("Stale proxy marker check failed: ") + winHttp.error().text);
        co_return;
    }
    if (winHttp->exitCode == 0) {
        log_.logWarn(kProxyTag, QStringLiteral("Detected stale WinHTTP proxy marker, cleaning up"));
        Task<void> resetting = resetWinHttpProxy(QStringLiteral("startup stale marker"));
        co_await resetting;
    }
}

Task<void> SystemProxyControl::cleanupStaleProxyMarkers() {
    Task<void> cleaning = cleanupStaleProxyMarkersNow();
    Task<std::optional<foundation::detail::Unit>> bounded =
        foundation::withTimeout(clock_, cleaning, kStartupCleanupLimitMs);
    // Only tells whether the clean-up ended in time. Its failures are already in the log, and
    // start-up continues in either case.
    const auto done = co_await bounded;
    if (!done)
        log_.logWarn(kProxyTag,
                     QStringLiteral("Stale proxy cleanup did not finish within %1 ms; start-up goes on")
                         .arg(kStartupCleanupLimitMs));
}

}  // namespace brenlow::connection
