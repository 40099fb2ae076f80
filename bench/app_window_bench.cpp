// The app with its window, as main runs it, against the local test world with 300 nodes: memory
// signed in, CPU while connected with the window shown and while hidden to the tray, frame times
// while the node list scrolls and while a latency check updates every row; then the time from
// process start to the first painted frame and to the signed-in CONNECT tab against a bare
// Qt Widgets window of the same size (each a fresh process of this program). Prints markdown.
//
//   app_window_bench [--nodes N] [--idle S] [--starts N]
//   app_window_bench --child app|bare WIDTH HEIGHT     (one start; prints its times)
//
// Runs inside a fresh network namespace with only loopback (bench/app_run makes it).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QScrollBar>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app_bench_support.hpp"
#include "app_session.hpp"
#include "e2e_world.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "frame_watch.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/screens/connect/node_list_panel.hpp"
#include "shell/window/app_frame.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace brenlow;
using appbench::fixed;
using appbench::monotonicSeconds;

// One start of this program as a child: the times it printed, as seconds after the spawn.
struct StartTimes {
    double firstFrame = -1;
    double connectTab = -1;
};

// A child's start, its frames and its way out (the composition's shutdown within its own bound).
constexpr double kChildLimitSeconds = 120;

StartTimes timeChildStart(const std::string& kind, QSize size) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string self = "/proc/self/exe", w = std::to_string(size.width()), h = std::to_string(size.height());
    std::vector<std::string> args{self, "--child", kind, w, h};
    // APPBENCH_CHILD_PERF=PREFIX: each app start under perf, in PREFIX-N.perf, for finding where
    // the time to the first frame goes.
    static int profiled = 0;
    if (const QString prefix = qEnvironmentVariable("APPBENCH_CHILD_PERF"); !prefix.isEmpty() && kind == "app") {
        char exe[4096] = {};
        if (::readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
            args = {"/usr/bin/perf", "record", "-q", "-F", "2999", "--call-graph", "dwarf,16384",
                    "-o",           prefix.toStdString() + "-" + std::to_string(++profiled) + ".perf",
                    "--",           exe, "--child", kind, w, h};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const double t0 = monotonicSeconds();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    StartTimes times;
    if (rc == 0) {
        // Until the child closes its output by ending; one that outlives the limit is killed and
        // counts as failed.
        std::string text;
        char buf[512];
        bool ended = false;
        for (;;) {
            const double left = t0 + kChildLimitSeconds - monotonicSeconds();
            if (left <= 0) break;
            pollfd in{out[0], POLLIN, 0};
            const int ready = ::poll(&in, 1, static_cast<int>(left * 1000) + 1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) {
                ended = n == 0;
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        if (!ended) {
            std::fprintf(stderr, "app_window_bench: the %s child did not end within %.0f s\n", kind.c_str(),
                         kChildLimitSeconds);
            ::kill(pid, SIGKILL);
            text.clear();
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        double at = 0;
        if (const auto p = text.find("first-frame "); p != std::string::npos && std::sscanf(text.c_str() + p, "first-frame %lf", &at) == 1)
            times.firstFrame = at - t0;
        if (const auto p = text.find("connect-tab "); p != std::string::npos && std::sscanf(text.c_str() + p, "connect-tab %lf", &at) == 1)
            times.connectTab = at - t0;
    }
    ::close(out[0]);
    return times;
}

// The child: prints when the first frame was painted and, for the app, when a frame showed the
// signed-in CONNECT tab, then ends as main ends: exit(), not quit(), since quit() first asks the
// windows to close and the app's window turns a close into a hide.
int runChild(int argc, char** argv) {
    appbench::FrameTimingApplication qapp(argc, argv);
    // APPBENCH_TRACE: the steps of the start and the way out, in seconds after the process start.
    const bool trace = qEnvironmentVariableIsSet("APPBENCH_TRACE");
    const auto mark = [trace](const char* what) {
        if (trace)
            std::fprintf(stderr, "child +%.3f s %s\n", monotonicSeconds() - appbench::processStartSeconds(), what);
    };
    mark("application object built");
    const std::string kind = argv[2];
    const QSize size(std::stoi(argv[3]), std::stoi(argv[4]));
    bool first = true;
    if (kind == "bare") {
        qapp.onFrame([&](double end, double, double) {
            if (!first) return;
            first = false;
            std::printf("first-frame %.6f\n", end);
            std::fflush(stdout);
            QTimer::singleShot(0, &qapp, [] { QCoreApplication::exit(0); });
        });
        QWidget window;
        window.resize(size);
        window.show();
        QTimer::singleShot(30s, &qapp, [] { QCoreApplication::exit(1); });
        return qapp.exec();
    }
    appbench::setUpLikeMain(qapp);
    mark("theme set");
    std::optional<appbench::AppSession> session;
    bool shownTab = false;
    qapp.onFrame([&](double end, double, double) {
        if (shownTab) return;
        if (first) {
            first = false;
            std::printf("first-frame %.6f\n", end);
            std::fflush(stdout);
            mark("first frame painted");
        }
        if (session && session->shownConnectTab()) {
            // The log's clock moved to the process start, beside the marks.
            const double logOrigin = monotonicSeconds() - appbench::processStartSeconds() -
                                     static_cast<double>(foundation::systemClock().monotonicMs()) / 1000.0;
            if (trace)
                for (const auto& e : foundation::LogService::instance().snapshot())
                    std::fprintf(stderr, "child +%.3f s log %s: %s\n",
                                 logOrigin + static_cast<double>(e.monotonicMs) / 1000.0,
                                 e.tag.toUtf8().constData(), e.message.left(160).toUtf8().constData());
            if (trace)
                std::fprintf(stderr, "%.3f CONNECT tab painted (process up %.3f s)\n",
                             static_cast<double>(foundation::systemClock().monotonicMs()) / 1000.0,
                             end - appbench::processStartSeconds());
            std::printf("connect-tab %.6f\n", end);
            std::fflush(stdout);
            shownTab = true;
            QTimer::singleShot(0, &qapp, [] { QCoreApplication::exit(0); });
        }
    });
    session.emplace(mark);
    mark("app built and started");
    QTimer::singleShot(60s, &qapp, [] { QCoreApplication::exit(1); });
    const int rc = qapp.exec();
    mark("event loop ended");
    session.reset();
    mark("app shut down");
    return rc;
}

struct FrameStats {
    std::vector<double> ms;
    std::vector<double> cpuMs;
    void add(double v, double cpu) {
        ms.push_back(v);
        cpuMs.push_back(cpu);
    }
    long over(double limit) const {
        return std::count_if(ms.begin(), ms.end(), [limit](double v) { return v > limit; });
    }
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double worstCpu() const { return cpuMs.empty() ? 0 : *std::max_element(cpuMs.begin(), cpuMs.end()); }
};

void printFrames(const std::string& what, const FrameStats& f) {
    appbench::printRow({what, std::to_string(f.ms.size()), fixed(appbench::percentile(f.ms, 50), 2) + " ms",
                        fixed(appbench::percentile(f.ms, 99), 2) + " ms", fixed(f.worst(), 2) + " ms",
                        std::to_string(f.over(16.0)), appbench::verdict(!f.ms.empty() && f.over(16.0) == 0),
                        fixed(appbench::percentile(f.cpuMs, 99), 2) + " / " + fixed(f.worstCpu(), 2) + " ms"});
}

// Scrolls the list from top to bottom and back in wheel-sized steps, one frame per step.
FrameStats scrollFrames(appbench::FrameTimingApplication& qapp, shell::screens::connect::NodeListPanel& list) {
    FrameStats stats;
    qapp.onFrame([&](double, double ms, double cpu) { stats.add(ms, cpu); });
    QScrollBar* bar = list.verticalScrollBar();
    const int step = 40;
    std::vector<int> offsets;
    for (int v = bar->minimum(); v <= bar->maximum(); v += step) offsets.push_back(v);
    for (int v = bar->maximum(); v >= bar->minimum(); v -= step) offsets.push_back(v);
    for (int v : offsets) {
        const long before = qapp.frames();
        bar->setValue(v);
        appbench::waitFor([&] { return qapp.frames() > before; }, 200ms, 1);
        appbench::idleFor(16ms);
    }
    qapp.onFrame({});
    return stats;
}

std::string paintedText(const QMap<QString, int>& painted) {
    QStringList parts;
    for (auto it = painted.cbegin(); it != painted.cend(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    return parts.join(QStringLiteral(", ")).toStdString();
}

struct Options {
    int nodes = 300;
    int idleSeconds = 60;
    int starts = 5;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--child") return runChild(argc, argv);
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--nodes") opt.nodes = std::stoi(argv[i + 1]);
        else if (name == "--idle") opt.idleSeconds = std::stoi(argv[i + 1]);
        else if (name == "--starts") opt.starts = std::stoi(argv[i + 1]);
    }

    appbench::FrameTimingApplication qapp(argc, argv);
    appbench::setUpLikeMain(qapp);
    app::e2e::World world;
    appbench::scriptNodes(world, opt.nodes);
    const pid_t self = ::getpid();
    QSize windowSize;
    {
        appbench::AppSession app;
        shell::screens::connect::ConnectTab* tab = nullptr;
        if (!appbench::waitFor([&] { return app.started().done(); }, 60s) || !app.signIn(30s) ||
            !appbench::waitFor([&] { return (tab = app.shownConnectTab()) != nullptr; }, 60s) ||
            !app.connect(90s)) {
            std::fprintf(stderr, "app_window_bench: no signed-in connection\n%s", app::e2e::appLogTail().c_str());
            return 1;
        }
        auto& list = *tab->nodeList();
        const auto rows = [&] { return static_cast<int>(app.composition().nodeList().state().nodes.size()); };
        if (!appbench::waitFor([&] { return rows() >= opt.nodes; }, 60s)) {
            std::fprintf(stderr, "app_window_bench: the list has %d nodes\n", rows());
            return 1;
        }
        windowSize = app.shell().frame()->size();
        // Past the connect's first latency check and its follow-ups.
        appbench::waitFor([&] { return !list.retestSpinning(); }, 60s);
        appbench::idleFor(10s);
        auto& nodes = app.composition().nodeList();
        appbench::waitFor([&] { return !nodes.state().isSwitching && !nodes.switchInFlight(); }, 60s);

        const long rss = appbench::residentKiB(self);
        std::printf("### The app with its window, signed in, %d nodes in the list\n\n", rows());
        appbench::printHeader({"figure", "value", "target"});
        appbench::printRow({"resident memory", appbench::mib(rss), "at most 80 MiB: " + appbench::verdict(rss <= 80 * 1024)});

        long framesBefore = qapp.frames();
        qapp.takePainted();
        const double shownCpu = appbench::cpuPercentWhileIdle({self}, std::chrono::seconds(opt.idleSeconds))[0];
        const long shownFrames = qapp.frames() - framesBefore;
        appbench::printRow({"CPU connected, window shown, idle " + std::to_string(opt.idleSeconds) + " s",
                            fixed(shownCpu, 2) + " % (" + std::to_string(shownFrames) + " frames)",
                            "under 1 %: " + appbench::verdict(shownCpu < 1.0)});
        if (shownFrames > 0) appbench::printRow({"painted while idle", paintedText(qapp.takePainted()), ""});

        qapp.takePainted();
        // APPBENCH_PERF=FILE: a profile of the scrolling alone, for finding where a frame goes.
        std::optional<testing_support::Process> profiler;
        if (const QString file = qEnvironmentVariable("APPBENCH_PERF"); !file.isEmpty()) {
            profiler = testing_support::Process::spawn(
                {"perf", "record", "-q", "-F", "2999", "-g", "-p", std::to_string(self), "-o", file.toStdString()});
            appbench::idleFor(1s);
        }
        const FrameStats scrolled = scrollFrames(qapp, list);
        if (profiler) {
            profiler->signal(SIGINT);
            profiler->wait(30s);
        }
        const std::string scrollPainted = paintedText(qapp.takePainted());

        // A latency check of every node: its results update all rows.
        FrameStats updated;
        qapp.onFrame([&](double, double ms, double cpu) { updated.add(ms, cpu); });
        auto checking = nodes.runNodeCheck();
        appbench::waitFor([&] { return checking.done(); }, 180s);
        appbench::idleFor(1s);
        qapp.onFrame({});
        int measured = 0;
        for (const auto& n : nodes.state().nodes)
            if (n.latencyMs >= 0) ++measured;

        app.shell().tray().hideToTray();
        appbench::idleFor(2s);
        framesBefore = qapp.frames();
        const double hiddenCpu = appbench::cpuPercentWhileIdle({self}, std::chrono::seconds(opt.idleSeconds))[0];
        const long hiddenFrames = qapp.frames() - framesBefore;
        appbench::printRow({"CPU connected, hidden to the tray, idle " + std::to_string(opt.idleSeconds) + " s",
                            fixed(hiddenCpu, 2) + " % (" + std::to_string(hiddenFrames) + " frames)",
                            "under 1 %: " + appbench::verdict(hiddenCpu < 1.0)});

        std::printf("\n### Frames of the node list (%d nodes, window %dx%d)\n\n", rows(), windowSize.width(),
                    windowSize.height());
        appbench::printHeader({"while", "frames", "p50", "p99", "worst", "over 16 ms", "none over 16 ms",
                               "thread CPU in a frame: p99 / worst"});
        printFrames("scrolling top to bottom and back, 40 px a step", scrolled);
        printFrames("a latency check updates the rows (" + std::to_string(measured) + " with a latency)", updated);
        std::printf("\nPainted while scrolling: %s.\n", scrollPainted.c_str());
        std::printf("\n");
    }

    std::printf("### Process start to first frame (%dx%d) and to the signed-in CONNECT tab\n\n",
                windowSize.width(), windowSize.height());
    appbench::printHeader({"start", "bare Qt Widgets window: first frame", "app: first frame", "app: CONNECT tab"});
    std::vector<double> bare, first, tab;
    const auto shown = [](double s) { return s < 0 ? std::string("none") : fixed(s * 1000, 0) + " ms"; };
    for (int i = 1; i <= opt.starts; ++i) {
        const StartTimes b = timeChildStart("bare", windowSize);
        const StartTimes a = timeChildStart("app", windowSize);
        appbench::printRow({std::to_string(i), shown(b.firstFrame), shown(a.firstFrame), shown(a.connectTab)});
        if (b.firstFrame >= 0) bare.push_back(b.firstFrame);
        if (a.firstFrame >= 0) first.push_back(a.firstFrame);
        if (a.connectTab >= 0) tab.push_back(a.connectTab);
    }
    const double ratio = appbench::median(first) / appbench::median(bare);
    appbench::printRow({"median", shown(appbench::median(bare)), shown(appbench::median(first)),
                        shown(appbench::median(tab))});
    std::printf("\nThe app's first frame takes %sx the bare window's (target within 1.5x: %s).\n\n",
                fixed(ratio, 2).c_str(), appbench::verdict(!bare.empty() && ratio <= 1.5).c_str());
    return 0;
}
