/*
 * Measures processes through /proc, waits on the Qt event loop, and formats the results as
 * markdown rows. The /proc readers open their file anew on each call and keep nothing between
 * calls, so CPU use comes from subtracting two cumulative readings taken around a wait. The waits
 * run a nested QEventLoop: they need a Qt application object, and other timers and queued calls of
 * the thread run inside them. Table output goes through one row printer, which the header printer
 * calls too.
 */
#include "app_bench_support.hpp"

#include <unistd.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "e2e_world.hpp"

namespace brenlow::appbench {

namespace {

// The world's nodes take this edge key (the test nodes are started with it).
constexpr const char* kBenchNodePsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The colon in the prefix keeps a field from matching a longer name that starts the same way. stol
// skips the padding before the number and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
long statusFieldKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
}

}  // namespace

double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processStartSeconds() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or parentheses, so fields are split only after the
    // last closing one; the +2 also skips the space behind it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // The first field after the name is number 3 of the stat line. Field 22 is the start time in
    // clock ticks: 12345 at 100 ticks a second gives 123.45.
    for (int i = 3; fields >> field; ++i)
        if (i == 22) return std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return 0;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are counted from its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid) {
    return statusFieldKiB(pid, "VmRSS");
}

long peakResidentKiB(pid_t pid) {
    return statusFieldKiB(pid, "VmHWM");
}

void resetPeakResident() {
    // Writing 5 asks the kernel to reset the peak. The temporary stream is flushed and closed at
    // the end of this statement, so the reset is done on return.
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit, int pollMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    // The condition runs inside the loop on this thread, so it may read state that the loop's own
    // callbacks change.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    poll.start(pollMs);
    loop.exec();
    // Asked once more because the loop also ends at the limit; a condition that became true just
    // then still counts. It must therefore stay true once met.
    return done();
}

void idleFor(std::chrono::milliseconds d) {
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

std::vector<double> cpuPercentWhileIdle(const std::vector<pid_t>& pids, std::chrono::milliseconds d) {
    std::vector<double> before;
    for (pid_t p : pids) before.push_back(cpuSeconds(p));
    const double t0 = monotonicSeconds();
    idleFor(d);
    // Divides by the measured time, as the wait can overrun `d`. With 0.3 CPU seconds over 60 s
    // the result is 0.5 percent; several busy threads can exceed 100. A pid with no stat file at
    // either reading gives 0.
    const double wall = monotonicSeconds() - t0;
    std::vector<double> out;
    for (std::size_t i = 0; i < pids.size(); ++i) out.push_back(100.0 * (cpuSeconds(pids[i]) - before[i]) / wall);
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // For 20 values, p50 takes rank 10 and p99 takes ceil(19.8) = 20, the largest. The clamp keeps
    // the rank within the list before it becomes an index.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// With an even count this is the lower middle value, not a mean: 1, 2, 3, 4 gives 2.
double median(std::vector<double> values) {
    return percentile(std::move(values), 50);
}

void scriptNodes(app::e2e::World& world, int count) {
    QJsonArray nodes;
    // Names count from 1 and are padded to three digits, while ports repeat by remainder, so many
    // listed nodes share one local server.
    for (int i = 0; i < count; ++i)
        nodes.append(QJsonObject{{"name", QStringLiteral("N %1").arg(i + 1, 3, 10, QLatin1Char('0'))},
                                 {"type", "ovra_v2"},
                                 {"server", "127.0.0.1"},
                                 {"server_port", app::e2e::kNodes[static_cast<std::size_t>(i) % app::e2e::kNodes.size()].second},
                                 {"password", "pw"},
                                 {"ovra_v2_edge_psk", kBenchNodePsk}});
    world.backend().script(QJsonObject{
        {"accounts", QJsonObject{{"Bearer demo-auth", QJsonObject{{"token", "demo-token"},
                                                                  {"email", app::e2e::kDemoEmail},
                                                                  {"password", app::e2e::kDemoPassword}}}}},
        {"subscription", QJsonObject{{"nodes", nodes},
                                     {"encrypt", "hkdf"},
                                     {"key_material", qEnvironmentVariable("BRENLOW_SUB_KEY_MATERIAL")}}},
    });
}

void printHeader(const std::vector<std::string>& columns) {
    printRow(columns);
    std::vector<std::string> rule(columns.size(), "---");
    printRow(rule);
}

void printRow(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const auto& c : cells) line += " " + c + " |";
    std::printf("%s\n", line.c_str());
    // Stdout is fully buffered when piped; the flush lets each row appear as soon as it is
    // measured.
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string mib(long kib) {
    return fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB";
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace brenlow::appbench
