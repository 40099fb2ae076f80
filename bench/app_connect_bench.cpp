// The composed app (no window) against the local test world and the real tessel: the time from
// `connect` to the first byte through the HTTP proxy against tessel's own start to first byte with
// the same configuration, node switch times under a steady client, and the app's CPU and memory
// while connected and idle. Writes each connect's time window (CLOCK_MONOTONIC seconds) to
// --windows, where bench/app_run counts the processes spawned meanwhile. Prints markdown.
//
//   app_connect_bench [--rounds N] [--switches N] [--idle S] [--windows FILE]
//
// Runs inside a fresh network namespace with only loopback (bench/app_run makes it).
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_bench_support.hpp"
#include "brenlow/app_composition.hpp"
#include "brenlow/app_settings.hpp"
#include "e2e_world.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brenlow;
using appbench::fixed;
using appbench::monotonicSeconds;

// On a thread of its own: fetches the page through 127.0.0.1:7890 until one fetch succeeds and
// notes when; meanwhile it copies tessel's configuration the moment it appears (the launcher
// removes it once tessel has started).
class FirstByteWatch {
  public:
    FirstByteWatch(fs::path config, fs::path copy) {
        thread_ = std::thread([this, config = std::move(config), copy = std::move(copy)] {
            bool copied = config.empty();
            while (!stop_) {
                std::error_code ec;
                if (!copied && fs::exists(config, ec) && fs::file_size(config, ec) > 0)
                    copied = fs::copy_file(config, copy, fs::copy_options::overwrite_existing, ec);
                if (app::e2e::fetchThroughHttpProxy()) {
                    at_ = monotonicSeconds();
                    return;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~FirstByteWatch() {
        stop_ = true;
        thread_.join();
    }
    bool done() const { return at_ > 0; }
    double at() const { return at_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<double> at_{0};
    std::thread thread_;
};

struct Options {
    int rounds = 3;
    int switches = 20;
    int idleSeconds = 60;
    std::string windows;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--rounds") o.rounds = std::stoi(value);
        else if (name == "--switches") o.switches = std::stoi(value);
        else if (name == "--idle") o.idleSeconds = std::stoi(value);
        else if (name == "--windows") o.windows = value;
    }
    return o;
}

bool isConnected(app::AppComposition& c) {
    return c.connection().state().status == foundation::ConnectionStatus::connected;
}

bool settledOn(app::AppComposition& c, const QString& tag) {
    const auto& s = c.nodeList().state();
    return !s.isSwitching && s.pendingTag.isEmpty() && !s.selectedTag.isEmpty() &&
           (tag.isEmpty() || s.selectedTag == tag) && !c.nodeList().switchInFlight();
}

struct ConnectTimes {
    double firstByte = -1;  // seconds from connect() to the first byte; -1: none within the limit
    double done = -1;       // seconds from connect() to its task's end
};

ConnectTimes timeAppConnect(app::AppComposition& c, const fs::path& configCopy, std::ofstream& windows) {
    FirstByteWatch watch(c.settings().launch.configPath().toStdString(), configCopy);
    const double t0 = monotonicSeconds();
    auto connecting = c.connection().connect(false);
    appbench::waitFor([&] { return watch.done() && connecting.done(); }, 90s, 2);
    const double t1 = monotonicSeconds();
    windows << fixed(t0, 6) << ' ' << fixed(t1, 6) << '\n' << std::flush;
    ConnectTimes t;
    if (watch.done()) t.firstByte = watch.at() - t0;
    if (connecting.done() && isConnected(c)) t.done = t1 - t0;
    return t;
}

// tessel started as the app starts it, with the configuration the app wrote.
double timeTesselStart(const fs::path& config, const std::string& workFolder) {
    const double t0 = monotonicSeconds();
    auto tessel = testing_support::Process::spawn(
        {BRENLOW_BIN_DIR "/tessel", "-config", config.string(), "-mem", "200"},
        testing_support::Process::Options{.env = {{"BRENLOW_API_TOKEN", "bench-token"}}, .cwd = workFolder});
    double at = -1;
    while (monotonicSeconds() - t0 < 30 && tessel.running()) {
        if (app::e2e::fetchThroughHttpProxy()) {
            at = monotonicSeconds() - t0;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    tessel.signal(SIGTERM);
    if (!tessel.wait(5s)) tessel.kill();
    return at;
}

void disconnect(app::AppComposition& c) {
    auto down = c.connection().disconnect();
    appbench::waitFor([&] { return down.done(); }, 30s);
    // Past the hold a disconnect puts on node operations.
    appbench::idleFor(2500ms);
}

std::string seconds(double s) {
    return s < 0 ? "none" : fixed(s, 3) + " s";
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication qapp(argc, argv);
    const Options opt = parseOptions(argc, argv);
    std::ofstream windows(opt.windows.empty() ? "/dev/null" : opt.windows);
    windows << "pid " << ::getpid() << '\n' << std::flush;

    app::e2e::World world;
    app::AppSettings settings = app::AppSettings::fromEnvironment();
    settings.launch.coreExecutable = QStringLiteral(BRENLOW_BIN_DIR "/tessel");
    auto c = std::make_unique<app::AppComposition>(std::move(settings), foundation::systemClock(),
                                                   foundation::LogService::instance());
    auto starting = c->start();
    appbench::waitFor([&] { return starting.done(); }, 30s);
    auto signingIn = c->accountNotifier().login(app::e2e::kDemoEmail, app::e2e::kDemoPassword);
    if (!appbench::waitFor([&] { return signingIn.done(); }, 30s) || !signingIn.result()) {
        std::fprintf(stderr, "app_connect_bench: sign-in failed\n%s", app::e2e::appLogTail().c_str());
        return 1;
    }
    const fs::path configCopy = world.path("tessel-config.json");

    // Connect, alternating with tessel's own start on the configuration the connect wrote.
    std::vector<double> appTimes, tesselTimes;
    std::printf("### Connect to first byte through 127.0.0.1:7890\n\n");
    appbench::printHeader({"round", "app: connect to first byte", "app: connect done", "tessel alone: start to first byte"});
    for (int round = 1; round <= opt.rounds; ++round) {
        std::error_code ec;
        fs::remove(configCopy, ec);
        const ConnectTimes app = timeAppConnect(*c, configCopy, windows);
        if (app.firstByte < 0 || app.done < 0) {
            std::fprintf(stderr, "app_connect_bench: connect %d failed: %s\n%s", round,
                         c->connection().state().message.toStdString().c_str(), app::e2e::appLogTail().c_str());
            return 1;
        }
        disconnect(*c);
        const double alone = fs::exists(configCopy) ? timeTesselStart(configCopy, c->settings().launch.workFolder.toStdString()) : -1;
        appbench::printRow({std::to_string(round), seconds(app.firstByte), seconds(app.done), seconds(alone)});
        appTimes.push_back(app.firstByte);
        if (alone >= 0) tesselTimes.push_back(alone);
    }
    const double added = appbench::median(appTimes) - appbench::median(tesselTimes);
    appbench::printRow({"median", seconds(appbench::median(appTimes)), "",
                        seconds(appbench::median(tesselTimes))});
    std::printf("\nThe app adds %s s to tessel's own start (median; target at most 0.5 s: %s).\n\n",
                fixed(added, 3).c_str(), appbench::verdict(!tesselTimes.empty() && added <= 0.5).c_str());

    // Node switches by hand while a client fetches through the proxy every 20 ms.
    auto connecting = c->connection().connect(false);
    appbench::waitFor([&] { return connecting.done(); }, 90s);
    if (!isConnected(*c) || !appbench::waitFor([&] { return settledOn(*c, {}); }, 30s)) {
        std::fprintf(stderr, "app_connect_bench: no connection for the switches\n%s", app::e2e::appLogTail().c_str());
        return 1;
    }
    appbench::idleFor(3s);  // past the connect's hold and its first latency check
    std::vector<double> switchMs;
    int failed = 0, requests = 0, unsettled = 0;
    {
        app::e2e::SteadyClient client;
        for (int i = 0; i < opt.switches; ++i) {
            const QString from = c->nodeList().state().selectedTag;
            QString target;
            for (const auto& [tag, port] : app::e2e::kNodes)
                if (tag != from) {
                    target = tag;
                    if (i % 2 == 0) break;
                }
            const double t0 = monotonicSeconds();
            auto picking = c->nodeList().pickNode(target);
            if (appbench::waitFor([&] { return settledOn(*c, target); }, 30s, 1))
                switchMs.push_back((monotonicSeconds() - t0) * 1000);
            else
                ++unsettled;
            appbench::waitFor([&] { return picking.done(); }, 10s);
            appbench::idleFor(500ms);
        }
        failed = client.failures();
        requests = client.requests();
    }
    std::printf("### Node switches by hand (client fetching every 20 ms)\n\n");
    appbench::printHeader({"switches", "p50", "p99", "not settled", "client requests", "failed requests"});
    appbench::printRow({std::to_string(switchMs.size()), fixed(appbench::percentile(switchMs, 50), 0) + " ms",
                        fixed(appbench::percentile(switchMs, 99), 0) + " ms", std::to_string(unsettled),
                        std::to_string(requests), std::to_string(failed)});

    // Connected and idle: the statistics poll runs, nothing else should.
    const pid_t self = ::getpid();
    const auto tessel = c->core().pid();
    appbench::idleFor(5s);
    const auto cpu = appbench::cpuPercentWhileIdle({self, static_cast<pid_t>(tessel.value_or(0))},
                                                   std::chrono::seconds(opt.idleSeconds));
    std::printf("\n### Connected and idle for %d s\n\n", opt.idleSeconds);
    appbench::printHeader({"process", "CPU (% of one core)", "resident", "target"});
    appbench::printRow({"app", fixed(cpu[0], 2), appbench::mib(appbench::residentKiB(self)),
                        "under 1 %: " + appbench::verdict(cpu[0] < 1.0)});
    if (tessel)
        appbench::printRow({"tessel", fixed(cpu[1], 2),
                            appbench::mib(appbench::residentKiB(static_cast<pid_t>(*tessel))), ""});
    std::printf("\n");

    auto down = c->shutdown();
    appbench::waitFor([&] { return down.done(); }, 30s);
    c.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return failed == 0 && unsettled == 0 ? 0 : 1;
}
