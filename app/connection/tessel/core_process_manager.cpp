/*
 * Starts and stops tessel, in the installed service when that can be used and otherwise as a child
 * process. startCore and stopCore queue on chain_, so one operation ends before the next begins;
 * startNow and stopNow do the work. The child's events arrive between the waits of these
 * coroutines, so childGeneration_, process_ and alive_ tell a resumed step whether its child and
 * the manager are still there. engineMode_ records that the system proxy may need restoring, and
 * controlBase receives the API address and token of the running core.
 */
#include "connection/tessel/core_process_manager.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "foundation/command_exec.hpp"
#include "connection/tessel/core_lines.hpp"
#include "connection/tessel/local_port.hpp"
#include "foundation/json_text.hpp"

namespace brenlow::connection {

using foundation::CommandResult;
using foundation::runCommand;

namespace json = boost::json;
using foundation::LogLevel;
using foundation::EngineMode;
using foundation::engineModeText;
using foundation::Task;

namespace {

const QString kLauncherLog = QStringLiteral("Core");
const QString kTesselLog = QStringLiteral("Tessel");

// The configuration holds the node's credentials: it lives only while a start needs it.
struct RemoveOnExit {
    QString path;
    // Covers each way out of the coroutine that owns it, early error returns included. An empty
    // path disarms it.
    ~RemoveOnExit() {
        if (!path.isEmpty()) QFile::remove(path);
    }
};

// Created anew, readable and writable by its owner only.
ConnResult<> writePrivateFile(const QString& path, const QByteArray& bytes) {
    // NewOnly refuses a path that exists. Making the file anew also gives it the permissions
    // below, where an old file would keep its own.
    QFile::remove(path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return std::unexpected(ConnError::other(QStringLiteral("write ") + path + QStringLiteral(": ") + f.errorString()));
    // QFile buffers, so a full disk may show only at the flush. The error text is taken before
    // close(), which can clear it, and a partial file is removed.
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        const QString error = f.errorString();
        f.close();
        QFile::remove(path);
        return std::unexpected(ConnError::other(QStringLiteral("write ") + path + QStringLiteral(": ") + error));
    }
    return {};
}

QString freshToken() {
    QByteArray bytes(32, Qt::Uninitialized);
    // Eight 32-bit words fill the 32 bytes; in hex the token has 64 characters.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return QString::fromLatin1(bytes.toHex());
}

std::optional<json::object> parseObject(const QString& text) {
    boost::system::error_code ec;
    const QByteArray utf8 = text.toUtf8();
    auto v = json::parse(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.get_object());
}

QString memberText(const json::object& o, const char* key) {
    const auto* v = foundation::jsontext::member(o, key);
    return v ? foundation::jsontext::textOf(*v).trimmed() : QString();
}

}  // namespace

// Names a node for the log by type, server, port and id alone, which keeps the credentials of the
// configuration out of it. Type "x", server "host", port "443" and id "7" give "x host:443
// node=7"; an id of "0" is left out, and text that is not a JSON object gives "unknown".
QString describeNode(const QString& configText) {
    const auto o = parseObject(configText);
    if (!o) return QStringLiteral("unknown");
    const QString type = memberText(*o, "type");
    QString server = memberText(*o, "server");
    QString port = memberText(*o, "server_port");
    if (port.isEmpty()) port = memberText(*o, "port");
    QString node = memberText(*o, "node_id");
    if (node.isEmpty()) node = memberText(*o, "auth_id");
    if (!port.isEmpty()) server += QLatin1Char(':') + port;
    QStringList parts;
    if (!type.isEmpty()) parts << type;
    if (!server.isEmpty()) parts << server;
    QString out = parts.join(QLatin1Char(' '));
    if (!node.isEmpty() && node != QLatin1String("0")) out += QStringLiteral(" node=") + node;
    return out;
}

CoreProcessManager::CoreProcessManager(Parts parts, CoreLaunchSettings settings)
    : parts_(std::move(parts)), settings_(std::move(settings)) {}

CoreProcessManager::~CoreProcessManager() {
    *alive_ = false;
    // Dropping the child kills it: tessel never outlives its owner.
    process_.reset();
    // Comes after the child is gone, so the file is not taken from a process that is still reading
    // it.
    dropPendingConfig();
}

Task<ConnResult<>> CoreProcessManager::startCore(CoreStartRequest request) {
    auto previous = chain_;
    auto op = runStart(previous, std::move(request));
    // chain_ is replaced before the first await, so a call made meanwhile queues behind this one.
    // The wrapper drops the result: starts and stops then share one Task<void> chain, and a failed
    // start does not hold up what follows.
    chain_ = [](Task<ConnResult<>> t) -> Task<void> { co_await t; }(op);
    co_return co_await op;
}

// Waits for the operations queued before it; a start in progress is not cut short but runs to its
// end first.
Task<void> CoreProcessManager::stopCore() {
    auto previous = chain_;
    auto op = runStop(previous);
    chain_ = op;
    co_await op;
}

// The earlier task and the request are taken by value, so they live in this coroutine for as long
// as it waits.
Task<ConnResult<>> CoreProcessManager::runStart(Task<void> previous, CoreStartRequest request) {
    co_await previous;
    auto start = startNow(std::move(request));
    co_return co_await start;
}

Task<void> CoreProcessManager::runStop(Task<void> previous) {
    co_await previous;
    auto stop = stopNow();
    co_await stop;
}

Task<void> CoreProcessManager::stopCoreQuietly() {
    auto stop = stopCore();
    // The stop may sit behind a slow start in the queue, so the caller's wait is limited to 5 s.
    auto limited = foundation::withTimeout(parts_.clock, stop, 5000);
    co_await limited;
}

Task<void> CoreProcessManager::stopForExit(int limitMs) {
    const std::weak_ptr<bool> alive = alive_;
    auto stop = stopCore();
    auto limited = foundation::withTimeout(parts_.clock, stop, limitMs);
    co_await limited;
    // alive comes first, because the manager may have been destroyed during the wait and process_
    // is one of its members. No process_ means that the child has ended or that there was none, as
    // in service mode.
    if (alive.expired() || !process_) co_return;
    parts_.log.logWarn(kLauncherLog, QStringLiteral("core did not stop in time, killing it (PID: ") + QString::number(pid_) +
                                  QLatin1Char(')'));
    // Set before the kill so that onCoreExit takes the exit as wanted and does not call
    // exitCallback. The kill goes past the queue, which may still be held by a start.
    stopping_ = true;
    process_->kill();
}

Task<ConnResult<>> CoreProcessManager::startNow(CoreStartRequest request) {
    auto scan = parts_.serviceLog.checkServiceLog();
    co_await scan;
    const EngineMode engine = request.engine;
    // Asked before anything is stopped or changed: a TUN start without its driver leaves a running
    // core as it is.
    if (engine == EngineMode::tun && !QFileInfo::exists(settings_.tunDriver))
        co_return std::unexpected(ConnError::other(
            text(QStringLiteral("TUN 驱动缺失 (wintun.dll)，请重新安装或切换到系统代理模式"),
                 QStringLiteral("TUN driver missing (wintun.dll). Please reinstall or switch to System Proxy mode"))));
    parts_.log.logInfo(kLauncherLog, QStringLiteral("workdir=") + settings_.workFolder + QStringLiteral(" engineMode=") + engineModeText(engine));
    // startFailure and onCoreExit quote this line; one from an earlier run would give a wrong
    // cause.
    lastErrorLine_.reset();
    engineMode_ = engine;

    QString config = request.config;
    if (config.trimmed().isEmpty())
        co_return std::unexpected(ConnError::other(text(QStringLiteral("暂无可用节点"), QStringLiteral("No nodes available"))));
    parts_.log.logInfo(kLauncherLog, QStringLiteral("desktop initial node: ") + describeNode(config));

    auto dnsQuery = collectSystemDns();
    const QStringList dns = co_await dnsQuery;
    if (!dns.isEmpty()) {
        // The list goes into the configuration, which is written out again as JSON. Without
        // servers the text stays exactly as given, and text that is not an object goes on
        // unchanged after a warning.
        if (auto o = parseObject(config)) {
            json::array list;
            for (const auto& d : dns)
                list.emplace_back(d.toStdString());
            (*o)["system_dns_fallback"] = std::move(list);
            config = QString::fromStdString(json::serialize(*o));
            parts_.log.logInfo(kLauncherLog, QStringLiteral("system_dns_fallback=[") + dns.join(QStringLiteral(", ")) +
                                          QLatin1Char(']'));
        } else {
            parts_.log.logWarn(kLauncherLog, QStringLiteral("collectSystemDns failed: configuration is not a JSON object"));
        }
    }

    // The service takes the configuration over its API; no file of credentials is written for it.
    auto portProbe = parts_.service.isServicePortOpen();
    bool usable = co_await portProbe;
    // A service that does not answer gets one recovery; the child is the way out when that fails
    // too.
    if (!usable) {
        auto recovery = parts_.service.recoverService();
        usable = co_await recovery;
    }
    if (usable) {
        parts_.log.logInfo(kLauncherLog, QStringLiteral("BrenlowCore service detected, starting in service mode"));
        auto serviceStart = startInServiceMode(config, engine);
        co_return co_await serviceStart;
    }
    auto childStart = startChild(config, engine);
    co_return co_await childStart;
}

Task<ConnResult<>> CoreProcessManager::startChild(QString config, EngineMode engine) {
    // stopNow, not stopCore: this start already holds its place in chain_, and a queued stop would
    // wait for the start that is waiting for it.
    auto stopping = stopNow();
    co_await stopping;
    // stopNow has just cleared the value that startNow set. Without it the next stop or exit would
    // leave the system proxy as this engine changed it.
    engineMode_ = engine;

    if (engine == EngineMode::tun) {
        auto elevated = isElevated();
        if (!co_await elevated)
            co_return std::unexpected(ConnError{
                ConnError::Kind::elevationRequired,
                text(QStringLiteral("需要管理员权限，请授权后重试"),
                     QStringLiteral("Administrator permission required, please authorize and retry"))});
    }
    const QString corePath = settings_.coreExecutable;
    parts_.log.logInfo(kLauncherLog, QStringLiteral("core path: ") + corePath);
    if (!QFileInfo::exists(corePath)) {
        auto report = reportMissingCore(corePath);
        const ConnError missing = co_await report;
        co_return std::unexpected(missing);
    }

    const QString configPath = settings_.configPath();
    // From here on each return removes the file, until the path is cleared below.
    RemoveOnExit removeConfig{configPath};
    if (auto written = writePrivateFile(configPath, config.toUtf8()); !written) co_return std::unexpected(written.error());

    const QStringList args{QStringLiteral("-config"), configPath, QStringLiteral("-mem"), QStringLiteral("200")};
    parts_.log.logInfo(kLauncherLog, QStringLiteral("start: ") + corePath + QLatin1Char(' ') + args.join(QLatin1Char(' ')));
    token_ = freshToken();
    QProcessEnvironment env;
    // The token travels in the environment because the arguments are logged above and can be seen
    // in process lists.
    env.insert(QStringLiteral("BRENLOW_API_TOKEN"), token_);
    auto child = parts_.newChild();
    // Events of an earlier child carry its own number: a late line from child 3 is dropped once
    // child 4 has made the count 4.
    const int generation = ++childGeneration_;
    const std::weak_ptr<bool> alive = alive_;
    // alive is asked first, since the other two read members of a manager that may be gone. A null
    // process_ means that the child was already let go.
    auto current = [this, alive, generation] { return !alive.expired() && generation == childGeneration_ && process_; };
    CoreChild::Events events;
    events.stdoutLine = [this, current](const QString& line) {
        if (current()) readCoreStdoutLine(line);
    };
    events.stderrLine = [this, current](const QString& line) {
        if (current()) classifyCoreLogLine(line);
    };
    events.exited = [this, current](int code) {
        if (current()) onCoreExit(code);
    };
    // Installed before the start so that an exit right after it finds its child.
    process_ = std::move(child);
    auto started = process_->start(corePath, args, settings_.workFolder, env, std::move(events));
    if (!started) {
        process_.reset();
        co_return std::unexpected(started.error());
    }
    pid_ = *started;
    running_ = true;
    childTun_ = engine == EngineMode::tun;
    apiLineSeen_ = false;
    parts_.log.logInfo(kLauncherLog, QStringLiteral("process started (PID: ") + QString::number(pid_) + QLatin1Char(')'));

    // At most 25 pauses of 200 ms, 5 s in all, ending early when the API line sets apiBase_.
    // stopNow cleared apiBase_ above, so a value found here belongs to this child.
    for (int check = 0; check < 25 && !apiBase_; ++check) {
        co_await foundation::sleepFor(parts_.clock, 200);
        if (alive.expired()) co_return std::unexpected(ConnError::other(QStringLiteral("core launcher closed")));
        if (!running_ || generation != childGeneration_) {
            // The child ended during the wait; its last error line, if there was one, becomes part
            // of the message.
            co_return std::unexpected(startFailure());
        }
    }
    if (!apiBase_)
        parts_.log.logWarn(kLauncherLog, QStringLiteral("API port was not captured, but the process is still running"));
    // The line itself counts, not apiBase_: an API line whose address was refused still shows that
    // the configuration has been read.
    if (!apiLineSeen_) {
        // tessel prints its API line once it has read the configuration: a slower start keeps
        // the file until that line or its exit, not to be pulled from under the child.
        pendingConfigPath_ = configPath;
        // Hands the file over to dropPendingConfig, which the API line, the exit and the
        // destructor call.
        removeConfig.path.clear();
    } else {
        // Removed now and not at the return, which may be seconds away while the proxy port is
        // awaited.
        QFile::remove(configPath);
    }

    if (engine == EngineMode::systemProxy) {
        auto enabling = enableProxyOnceListening(QStringLiteral(" is not ready, skipping system proxy setup"));
        const ConnResult<> enabled = co_await enabling;
        if (!enabled) co_return enabled;
    } else {
        auto turningOff = turnProxyOffForTun();
        co_await turningOff;
    }
    // The waits above may have outlived the manager, so this comes before the members are read.
    if (alive.expired()) co_return std::unexpected(ConnError::other(QStringLiteral("core launcher closed")));
    // A child that ended during the waits is a failed start, not a running core.
    if (!running_ || generation != childGeneration_) {
        co_return std::unexpected(startFailure());
    }
    parts_.log.logInfo(kLauncherLog, QStringLiteral("core running (mode: ") + engineModeText(engine) + QLatin1Char(')'));
    co_return ConnResult<>{};
}

Task<ConnResult<>> CoreProcessManager::startInServiceMode(QString config, EngineMode engine) {
    auto scan = parts_.serviceLog.checkServiceLog();
    co_await scan;
    auto object = parseObject(config);
    if (!object) co_return std::unexpected(ConnError::other(QStringLiteral("configuration is not a JSON object")));
    auto trusting = parts_.service.trustedServiceToken();
    const ConnResult<QString> token = co_await trusting;
    if (!token) co_return std::unexpected(token.error());
    const QString base = settings_.serviceBase();
    auto switching = parts_.service.postServiceSwitch(std::move(*object), base, *token);
    const ConnResult<> switched = co_await switching;
    // Up to here this function has changed no member, so a refusal by the service does not leave
    // the manager in service mode.
    if (!switched) co_return std::unexpected(switched.error());

    // stopNow reads this to choose between POST /stop and ending a child.
    serviceMode_ = true;
    running_ = true;
    apiBase_ = base;
    token_ = *token;
    parts_.controlBase.set(base, token_, parts_.service.connectionCheck());
    parts_.log.logInfo(kLauncherLog, QStringLiteral("Tessel Service API: ") + base);

    // "Connected" means proxied on this path as on the child's.
    if (engine == EngineMode::systemProxy) {
        auto enabling =
            enableProxyOnceListening(QStringLiteral(" is not ready (service mode), skipping system proxy setup"));
        const ConnResult<> enabled = co_await enabling;
        if (!enabled) co_return enabled;
    } else {
        auto turningOff = turnProxyOffForTun();
        co_await turningOff;
    }
    parts_.log.logInfo(kLauncherLog, QStringLiteral("core running (service mode, engine: ") + engineModeText(engine) + QLatin1Char(')'));
    co_return ConnResult<>{};
}

Task<ConnResult<>> CoreProcessManager::enableProxyOnceListening(QString notReadyNote) {
    auto port = waitLocalPort(parts_.clock, settings_.httpProxyPort, 5000);
    // A system proxy that points at a port where nothing listens would cut programs off from the
    // network. If the port does not open within 5 s, the proxy is left alone and the start still
    // succeeds; a failure to set the proxy is an error.
    if (!co_await port) {
        parts_.log.logWarn(kLauncherLog,
                           QStringLiteral("HTTP proxy port ") + QString::number(settings_.httpProxyPort) + notReadyNote);
        co_return ConnResult<>{};
    }
    auto enable = parts_.systemProxy.enableSystemProxySerialized();
    const ConnResult<> enabled = co_await enable;
    co_return enabled;
}

Task<void> CoreProcessManager::turnProxyOffForTun() {
    // Parameters, not members: the wait may outlive this manager.
    return [](SystemProxyPort& proxy, foundation::LogService& log) -> Task<void> {
        auto turningOff = proxy.turnSystemProxyOffSerialized();
        const ConnResult<> off = co_await turningOff;
        // TUN carries the traffic all the same; a proxy left on sends it the user's way.
        if (!off) log.logWarn(kLauncherLog, QStringLiteral("system proxy not turned off for TUN: ") + off.error().text);
    }(parts_.systemProxy, parts_.log);
}

// Ends the running engine in a fixed order: system proxy first, then the core, then the manager's
// own state. It must run from within the queue, as runStop and startChild call it. After each wait
// it checks that the manager still exists before it touches a member.
Task<void> CoreProcessManager::stopNow() {
    const std::weak_ptr<bool> alive = alive_;
    // Either engine has changed the system proxy (set it, or switched it off for TUN): the user's
    // values come back; with nothing of the app's there this writes nothing.
    const bool hadEngine = engineMode_.has_value();
    // Cleared before the wait, so that a child ending meanwhile does not make onCoreExit start a
    // second proxy cleanup.
    engineMode_.reset();
    if (hadEngine) {
        // Restored while the core still runs, so programs are not left with a proxy that no longer
        // answers.
        auto disable = parts_.systemProxy.disableSystemProxySerialized();
        co_await disable;
        if (alive.expired()) co_return;
    }
    if (!serviceMode_) {
        if (process_) {
            // Both are copied because the exit may be reported during the waits below; the
            // generation then tells this child from a later one.
            const int generation = childGeneration_;
            const qint64 pid = pid_;
            parts_.log.logInfo(kLauncherLog, QStringLiteral("stopping core (PID: ") + QString::number(pid) + QLatin1Char(')'));
            // Must precede terminate(): onCoreExit reads it to log an ordinary stop and to leave
            // exitCallback uncalled.
            stopping_ = true;
            process_->terminate();
            auto terminated = waitChildGone(generation, 3000);
            // False means that the manager is gone, not that the child still runs, so no member
            // may be touched after it.
            if (!co_await terminated) co_return;
            // The steps grow harder: 3 s to end by itself, then taskkill with a limit of 5 s, then
            // a kill through the handle, with up to 1 s of waiting after each of the last two.
            if (!childGone(generation)) {
                auto kill = runCommand(parts_.runner, "taskkill", {"/F", "/PID", std::to_string(pid)}, 5000);
                co_await kill;
                if (alive.expired()) co_return;
                // The kill goes through the system's command; the handle makes sure of it.
                auto killed = waitChildGone(generation, 1000);
                if (!co_await killed) co_return;
                if (!childGone(generation)) process_->kill();
                auto ended = waitChildGone(generation, 1000);
                if (!co_await ended) co_return;
            }
            // For a child whose exit has still not been reported. With process_ null, its later
            // events are ignored.
            if (generation == childGeneration_) forgetChild();
        }
        // What a TUN child could not undo itself is gone before the stop counts as done.
        auto undoing = tunUndo_;
        co_await undoing;
        if (alive.expired()) co_return;
        // onCoreExit clears it as well, but does not run for a child that was let go without an
        // exit report.
        stopping_ = false;
        // Done even when there was no child, so a start that follows finds apiBase_ empty.
        markStopped();
        co_return;
    }

    auto request = parts_.http.post(settings_.serviceBase() + QStringLiteral("/stop"), token_, QByteArray(), 5000);
    const ControlResult r = co_await request;
    if (alive.expired()) co_return;
    // A service that cannot be reached does not hold up the stop: the failure is logged and the
    // local state is cleared all the same.
    if (!r) {
        parts_.log.logError(kLauncherLog, QStringLiteral("Windows service disconnected abnormally: stop HTTP failed, "
                                                  "continuing local cleanup: ") +
                                       r.error());
        auto scan = parts_.serviceLog.checkServiceLog();
        co_await scan;
        if (alive.expired()) co_return;
    }
    serviceMode_ = false;
    markStopped();
}

bool CoreProcessManager::childGone(int generation) const {
    // onCoreExit empties process_ through forgetChild, so a null handle means that the exit was
    // reported or the child let go. Another generation means that a newer child has taken its
    // place.
    return generation != childGeneration_ || !process_;
}

Task<bool> CoreProcessManager::waitChildGone(int generation, int limitMs) {
    const std::weak_ptr<bool> alive = alive_;
    foundation::Clock& clock = parts_.clock;
    // The limit counts pauses, not clock time: 3000 ms are 60 steps of 50 ms.
    for (int waited = 0; waited < limitMs && !childGone(generation); waited += 50) {
        auto step = foundation::sleepFor(clock, 50);
        co_await step;
        if (alive.expired()) co_return false;
    }
    // Also true when the limit ran out; the caller asks childGone() to learn which it was.
    co_return true;
}

void CoreProcessManager::markStopped() {
    running_ = false;
    apiBase_.reset();
    parts_.controlBase.unset();
}

void CoreProcessManager::forgetChild() {
    if (!process_) return;
    // The handle may be the one whose exit is being reported; drop it from the loop.
    std::shared_ptr<CoreChild> old(std::move(process_));
    // process_ is already null, so childGone() holds at once, while the object itself lives until
    // the event loop has run and released this empty call.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [old] {}, Qt::QueuedConnection);
}

void CoreProcessManager::readCoreStdoutLine(const QString& line) {
    if (!line.startsWith(QLatin1String("API:"))) {
        classifyCoreLogLine(line);
        return;
    }
    // Set before the address is judged, because a refused line too shows that the configuration
    // was read.
    apiLineSeen_ = true;
    dropPendingConfig();
    const auto base = apiBaseOfLine(line);
    if (!base) {
        parts_.log.logWarn(kLauncherLog, QStringLiteral("Tessel API line refused (not a loopback address): ") + line.mid(4).trimmed());
        return;
    }
    apiBase_ = base;
    // Reached only with a loopback address, so the token given to this child is not paired with
    // another host.
    parts_.controlBase.set(base, token_);
    parts_.log.logInfo(kLauncherLog, QStringLiteral("Tessel API: ") + *base);
}

void CoreProcessManager::classifyCoreLogLine(const QString& line) {
    const CoreLine c = classifyCoreLine(line);
    // The first error is kept, as later ones often follow from it, but a fatal line replaces
    // whatever is there. Errors A and B leave A; a fatal C after them leaves C.
    if (c.fatal || (c.error && !lastErrorLine_)) lastErrorLine_ = c.message;
    parts_.log.log(c.level, kTesselLog, c.message);
}

ConnError CoreProcessManager::startFailure() const {
    QString failure = text(QStringLiteral("连接启动失败，请重试"), QStringLiteral("Connection failed to start, please retry"));
    if (lastErrorLine_ && !lastErrorLine_->trimmed().isEmpty()) failure += QStringLiteral(": ") + *lastErrorLine_;
    return ConnError::other(failure);
}

void CoreProcessManager::dropPendingConfig() {
    // Clearing the path makes a second call do nothing. The next start writes to the same path,
    // and a leftover entry would delete its file.
    if (pendingConfigPath_.isEmpty()) return;
    QFile::remove(pendingConfigPath_);
    pendingConfigPath_.clear();
}

void CoreProcessManager::onCoreExit(int exitCode) {
    dropPendingConfig();
    // Both flags are read before they are cleared, since the log and the callback below depend on
    // how this run ended.
    const bool wasStopping = stopping_;
    const bool wasTun = std::exchange(childTun_, false);
    running_ = false;
    stopping_ = false;
    forgetChild();
    apiBase_.reset();
    parts_.controlBase.unset();
    // Still set when stopNow has not dealt with the proxy, as after a crash.
    if (engineMode_) {
        // Nobody awaits this task and the lambda object is gone at once, so what it needs is
        // passed as parameters, which the coroutine keeps; captures would dangle.
        [](SystemProxyPort& proxy, foundation::LogService& log) -> Task<void> {
            auto disable = proxy.disableSystemProxySerialized();
            const ConnResult<> r = co_await disable;
            if (!r) log.logWarn(kLauncherLog, QStringLiteral("system proxy cleanup after core exit failed: ") + r.error().text);
        }(parts_.systemProxy, parts_.log);
    }
    engineMode_.reset();
    // A crash arrives as -1 and so counts as abnormal. During a wanted stop a non-zero code is an
    // ordinary end.
    if (exitCode != 0 && !wasStopping) {
        const QString last = lastErrorLine_ ? lastErrorLine_->trimmed() : QString();
        parts_.log.logError(kLauncherLog, QStringLiteral("core exited abnormally (code: ") + QString::number(exitCode) +
                                       (last.isEmpty() ? QString() : QStringLiteral(", last=") + last) + QLatin1Char(')'));
    } else {
        parts_.log.logInfo(kLauncherLog, QStringLiteral("core stopped"));
    }
    // A TUN child that was killed or crashed did not undo its routes, firewall rule and resolver:
    // that comes before the user is told (a clean end leaves an empty record, and nothing to do).
    if (wasTun && parts_.tunLeftovers) {
        // The undo calls exitCallback itself when it is done; returning here keeps the callback
        // from running twice.
        undoTunLeftoversThen(!wasStopping);
        return;
    }
    // An unasked exit is reported even with code 0, although the log above calls it a plain stop.
    if (!wasStopping && exitCallback) {
        // The copy keeps the callable alive if the callback replaces exitCallback or destroys the
        // manager.
        auto cb = exitCallback;
        cb();
    }
}

// Queues the undo behind an earlier one and keeps it in tunUndo_, where stopNow waits for it. The
// work needs only the leftovers object, which must outlive the manager; the manager is asked for
// at the end, for the callback.
void CoreProcessManager::undoTunLeftoversThen(bool reportExit) {
    auto previous = tunUndo_;
    tunUndo_ = [](CoreProcessManager* self, std::weak_ptr<bool> alive, Task<void> previous,
                  TunLeftovers* leftovers, bool reportExit) -> Task<void> {
        co_await previous;
        auto undoing = leftovers->undo(TunLeftovers::Occasion::coreEnded);
        co_await undoing;
        // The order is needed: self may dangle, so alive is checked before exitCallback is read
        // through it.
        if (alive.expired() || !reportExit || !self->exitCallback) co_return;
        auto cb = self->exitCallback;
        cb();
    }(this, alive_, previous, parts_.tunLeftovers, reportExit);
}

Task<ConnResult<>> CoreProcessManager::postServiceSwitch(json::object config) {
    // A core with a known API base is addressed there with its own token. Otherwise the request
    // goes to the service's fixed address, with the token obtained from it. Base and token are
    // local copies, so a stop during the wait cannot change one without the other.
    QString base = apiBase_.value_or(QString());
    QString token = token_;
    if (base.isEmpty()) {
        auto trusting = parts_.service.trustedServiceToken();
        const ConnResult<QString> t = co_await trusting;
        if (!t) co_return std::unexpected(t.error());
        base = settings_.serviceBase();
        token = *t;
    }
    auto switching = parts_.service.postServiceSwitch(std::move(config), base, token);
    co_return co_await switching;
}

// Asks PowerShell for the IPv4 DNS servers, one address a line. A failed run or a non-zero exit
// code gives an empty list, with which startNow goes on and adds no fallback.
Task<QStringList> CoreProcessManager::collectSystemDns() {
    auto run = runCommand(parts_.runner, "powershell",
                          {"-NoProfile", "-Command",
                           "Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object "
                           "{$_.ServerAddresses.Count -gt 0} | Select-Object -ExpandProperty ServerAddresses"},
                          3000);
    const CommandResult r = co_await run;
    if (!r) {
        parts_.log.logWarn(kLauncherLog, QStringLiteral("collectSystemDns failed: ") + QString::fromStdString(r.error().text));
        co_return QStringList();
    }
    if (r->exit_code != 0) co_return QStringList();
    co_return parseSystemDnsServers(
        QString::fromUtf8(reinterpret_cast<const char*>(r->out.data()), static_cast<qsizetype>(r->out.size())));
}

Task<bool> CoreProcessManager::isElevated() {
    auto run = runCommand(parts_.runner, "net", {"session"}, 3000);
    const CommandResult r = co_await run;
    // "net session" succeeds only with administrator rights. A command that cannot be run or
    // exceeds 3 s counts as not elevated.
    co_return r && r->exit_code == 0;
}

Task<ConnError> CoreProcessManager::reportMissingCore(QString corePath) {
    // The file is examined before the service queries, so the report shows it as it was when the
    // start failed. A size of -1 means no file, as opposed to 0 for an empty one.
    const QFileInfo info(corePath);
    const bool exists = info.exists();
    const qint64 size = exists ? info.size() : -1;
    const QString mtime = exists ? info.lastModified().toString(Qt::ISODateWithMs) : QString();
    auto installedQuery = parts_.service.isCoreServiceInstalled();
    const bool installed = co_await installedQuery;
    // These answers go into the log line alone; whatever they say, the result is the missingCore
    // error.
    auto queryRun = parts_.service.runSc({QStringLiteral("query"), QStringLiteral("BrenlowCore")});
    const QString query = co_await queryRun;
    auto configRun = parts_.service.runSc({QStringLiteral("qc"), QStringLiteral("BrenlowCore")});
    const QString qc = co_await configRun;
    auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    parts_.log.logError(
        kLauncherLog, QStringLiteral("Windows install integrity failed: reason=missing_core_binary installDir=") +
                   QFileInfo(corePath).absolutePath() + QStringLiteral(" corePath=") + corePath +
                   QStringLiteral(" coreExists=") + flag(exists) + QStringLiteral(" coreSize=") + QString::number(size) +
                   QStringLiteral(" coreMtime=") + mtime + QStringLiteral(" serviceInstalled=") + flag(installed) +
                   QStringLiteral(" serviceQuery=\"") + query + QStringLiteral("\" serviceConfig=\"") + qc +
                   QLatin1Char('"'));
    co_return ConnError{ConnError::Kind::missingCore, missingCoreErrorText(settings_.language.chinese)};
}

}  // namespace brenlow::connection
