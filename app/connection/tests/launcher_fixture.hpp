#pragma once
// The core launcher wired to scripted collaborators: commands, the system proxy and the service's
// trust answer from the test, tessel replaced by the scripted stand-in (real processes, real time).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <signal.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection/tessel/control_api.hpp"
#include "connection/tessel/control_http.hpp"
#include "connection/tessel/core_api_client.hpp"
#include "connection/tessel/core_process_manager.hpp"
#include "connection/tessel/tun_leftovers.hpp"
#include "log_lines.hpp"

namespace brenlow::connection::corekit {

// Runs the event loop until the task is done or `limitMs` passed.
template <class T>
bool finish(const foundation::Task<T>& task, int limitMs = 20'000) {
    QElapsedTimer t;
    t.start();
    while (!task.done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return task.done();
}

inline void spinFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

inline quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

inline bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The system's clock, which a test can fast-forward: meanwhile every timer falls due at once and
// the clock jumps to its due time, as if that time had passed with nothing else happening. For the
// limits a test knows can only run out.
class ForwardableClock final : public foundation::Clock {
  public:
    qint64 wallMs() const override { return system_.wallMs() + *skipped_; }
    qint64 monotonicMs() const override { return system_.monotonicMs() + *skipped_; }
    foundation::TimerHandle startTimer(qint64 delayMs, std::function<void()> fn) override {
        if (!forwarding_ || !forwarding_()) return system_.startTimer(delayMs, std::move(fn));
        const qint64 due = monotonicMs() + std::max<qint64>(0, delayMs);
        return system_.startTimer(0, [skipped = skipped_, due, fn = std::move(fn)] {
            *skipped = std::max(*skipped, due - foundation::systemClock().monotonicMs());
            fn();
        });
    }
    void forward(bool on) { forwarding_ = on ? std::function<bool()>([] { return true; }) : nullptr; }
    // Fast-forwards the timers started while `condition` holds.
    void forwardWhile(std::function<bool()> condition) { forwarding_ = std::move(condition); }

  private:
    foundation::Clock& system_ = foundation::systemClock();
    std::function<bool()> forwarding_;
    // Shared with the timers started while forwarding, which may fire after the clock is gone.
    std::shared_ptr<qint64> skipped_ = std::make_shared<qint64>(0);
};

struct ScriptedRunner final : platform::CommandRunner {
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Call> calls;
    std::map<std::string, std::function<tessel::Result<platform::CommandOutput>(const std::vector<std::string>&)>>
        answers;

    tessel::Result<platform::CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds) override {
        // Called from a pool thread; the tests read `calls` once the run is back on the loop.
        calls.push_back({program, args});
        if (auto it = answers.find(program); it != answers.end()) return it->second(args);
        return platform::CommandOutput{1, {}, {}};
    }
    static platform::CommandOutput exit(int code, const std::string& out = {}) {
        return platform::CommandOutput{code, std::vector<std::uint8_t>(out.begin(), out.end()), {}};
    }
    int count(const std::string& program) const {
        int n = 0;
        for (const auto& c : calls)
            n += c.program == program ? 1 : 0;
        return n;
    }
};

struct RecordingProxy final : SystemProxyPort {
    QStringList ops;
    std::optional<QString> enableFailure;
    foundation::Task<ConnResult<>> enableSystemProxySerialized() override {
        ops << QStringLiteral("enable");
        if (enableFailure) co_return std::unexpected(ConnError::other(*enableFailure));
        co_return ConnResult<>{};
    }
    // How long the next disables take (in order), as when the proxy chain is busy.
    std::deque<int> disableDelaysMs;
    foundation::Task<ConnResult<>> disableSystemProxySerialized() override {
        ops << QStringLiteral("disable");
        if (!disableDelaysMs.empty()) {
            const int ms = disableDelaysMs.front();
            disableDelaysMs.pop_front();
            co_await foundation::sleepFor(foundation::systemClock(), ms);
        }
        co_return ConnResult<>{};
    }
    foundation::Task<ConnResult<>> turnSystemProxyOffSerialized() override {
        ops << QStringLiteral("off");
        co_return ConnResult<>{};
    }
};

// Notes each undo it is asked for in `events`, and takes `undoMs` to finish it.
struct RecordingLeftovers final : TunLeftovers {
    QStringList* events = nullptr;
    int undoMs = 0;
    foundation::Task<void> undo(Occasion occasion) override {
        if (events) *events << (occasion == Occasion::coreEnded ? QStringLiteral("undo after exit") : QStringLiteral("undo at start"));
        if (undoMs > 0) co_await foundation::sleepFor(foundation::systemClock(), undoMs);
        if (events) *events << QStringLiteral("undone");
    }
};

struct LauncherFixture {
    QTemporaryDir dir;
    ForwardableClock clock;
    // The log's own timers (its automatic tickets) never run in these tests.
    foundation::ManualClock logClock;
    TestLog log{logClock};
    ScriptedRunner runner;
    RecordingProxy proxy;
    ControlApiBase base;
    std::unique_ptr<ControlHttp> http;
    LoopbackControlApi controlApi{clock, base};
    CoreLaunchSettings settings;
    std::unique_ptr<ServiceLogWatcher> serviceLog;
    std::unique_ptr<CoreServiceClient> service;
    std::unique_ptr<CoreProcessManager> manager;
    std::unique_ptr<CoreApiClient> api;
    ServiceTrust trust;
    int exits = 0;
    // What happened, in order: the leftovers' undos and the exits reported to the controller.
    QStringList events;
    RecordingLeftovers leftovers;

    explicit LauncherFixture(QString coreExecutable) {
        settings.workFolder = dir.path();
        settings.coreExecutable = std::move(coreExecutable);
        settings.tunDriver = dir.filePath("wintun.dll");
        settings.serviceLogPath = dir.filePath("service.log");
        settings.serviceTokenPath = dir.filePath("api-token");
        settings.servicePort = freePort();
        settings.httpProxyPort = freePort();
        runner.answers["net"] = [](const auto&) { return ScriptedRunner::exit(0); };
        runner.answers["powershell"] = [](const auto&) { return ScriptedRunner::exit(1); };
        runner.answers["sc"] = [](const auto&) {
            return ScriptedRunner::exit(1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060");
        };
    }
    void build() {
        // As the app's: every connection to the service port passes the trust's check first.
        http = checkedControlHttp(clock, settings.serviceBase(), [this](const ConnectionEnds& ends) {
            return trust.connectionCheck(settings.servicePort)(ends);
        });
        serviceLog = std::make_unique<ServiceLogWatcher>(log.log, settings.serviceLogPath, settings.offsetPath());
        service = std::make_unique<CoreServiceClient>(runner, *http, clock, log.log, *serviceLog, trust, settings);
        manager = std::make_unique<CoreProcessManager>(
            CoreProcessManager::Parts{clock, log.log, runner, base, *http, proxy, *serviceLog, *service,
                                      [] { return systemCoreChild(); }, &leftovers},
            settings);
        leftovers.events = &events;
        manager->exitCallback = [this] {
            ++exits;
            events << QStringLiteral("exit reported");
        };
        api = std::make_unique<CoreApiClient>(controlApi, clock, log.log);
    }
    // The stand-in's script for the next child.
    void script(const QString& text) {
        const QString path = dir.filePath("script.txt");
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text.toUtf8());
        f.close();
        qputenv("FAKE_TESSEL_SCRIPT", path.toUtf8());
    }
    ConnResult<> start(const QString& engine, const QString& config = QStringLiteral(R"({"type":"anytls","server":"h","server_port":9443})")) {
        // The cases name the engine as tessel's configuration writes it.
        auto t = manager->startCore(
            {config, engine == "tun" ? foundation::EngineMode::tun : foundation::EngineMode::systemProxy});
        EXPECT_TRUE(finish(t));
        return t.done() ? t.result() : std::unexpected(ConnError::other("start did not finish"));
    }
    // Runs the event loop until `done` holds or `limitMs` passed.
    static bool spinUntil(const std::function<bool()>& done, int limitMs = 20'000) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < limitMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return done();
    }
    // A file the scripted child's "wait-file" holds on until the test creates it.
    QString gate() const { return dir.filePath("gate"); }
    void openGate() {
        QFile g(gate());
        g.open(QIODevice::WriteOnly);
    }
    void stop() {
        auto t = manager->stopCore();
        EXPECT_TRUE(finish(t));
    }
    QByteArray read(const QString& name) const {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

}  // namespace brenlow::connection::corekit
