// The app with its window, as main runs it, connected and idle against the local test world:
// the backend requests per minute with the support chat open, then the installer download of the
// update service (the one the update dialog runs) of a large file from nginx on loopback, its
// peak resident memory against the app's idle figure and its rate against curl's from the same
// nginx, alternating, and the CPU time each spends per MiB. Prints markdown.
//
//   app_download_bench [--size MIB] [--rounds N] [--idle S]
//
// Runs inside a fresh network namespace with only loopback (bench/app_run makes it).
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QMap>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_bench_support.hpp"
#include "app_session.hpp"
#include "e2e_world.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "shell/root/root_shell.hpp"
#include "shell/screens/account/account_tab.hpp"
#include "shell/window/app_frame.hpp"
#include "support/process.hpp"
#include "update/update_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brenlow;
using appbench::fixed;

constexpr int kFilePort = 18080;

// nginx on 127.0.0.1 serving `root`, as the update's download sources are served.
testing_support::Process startFileServer(const fs::path& dir, const fs::path& root) {
    // The tmp folder's parent is `dir` itself, so this one call also makes the folder that
    // nginx.conf is written into; an ofstream would not create it.
    fs::create_directories(dir / "tmp");
    const std::string d = dir.string(), tmp = (dir / "tmp").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // config before nginx is spawned to read it. With the daemon and the master process off, the
    // spawned process is itself the server, so the returned handle controls it directly. The temp
    // paths keep nginx away from its built-in folders.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  sendfile on;\n  client_body_temp_path " << tmp << ";\n  proxy_temp_path " << tmp
        << ";\n  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path " << tmp
        << ";\n  server { listen 127.0.0.1:" << kFilePort << "; root " << root.string() << "; }\n}\n";
    auto nginx = testing_support::Process::spawn(
        {"/usr/sbin/nginx", "-p", d, "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()});
    // Up to 100 HEAD probes, 50 ms apart. Without -f, curl exits 0 on any HTTP answer, even an
    // error for the bare folder, so this tests only that the port answers. When no probe succeeds,
    // the process is still returned and the later downloads report the failure.
    for (int i = 0; i < 100; ++i) {
        if (testing_support::run({"curl", "-s", "-o", "/dev/null", "-I",
                                  "http://127.0.0.1:" + std::to_string(kFilePort) + "/"}, 5s).status.code == 0)
            break;
        std::this_thread::sleep_for(50ms);
    }
    return nginx;
}

// `seconds` stays negative unless the download succeeded, which is how the table tells a failure
// from a time. The CPU figure is filled either way, and `peakKiB` is set for the app alone.
struct Download {
    double seconds = -1;
    double cpuSeconds = 0;
    long peakKiB = 0;
};

// CPU seconds of the children waited for so far, curl's among them.
double childrenCpuSeconds() {
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so the running
    // nginx adds nothing. The total keeps growing, so callers subtract a reading taken before
    // their run.
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Runs the download inside this process, with a service of its own over the running app's
// preferences, clock and log. The folder is emptied before and after, so no round finds an earlier
// round's file.
Download appDownload(app::AppComposition& c, const QString& url, const QString& folder) {
    QDir(folder).removeRecursively();
    update::UpdateSettings settings =
        update::UpdateSettings::fromEnvironment(c.settings().backend.defaultApiBases.value(0));
    settings.folder = folder;
    update::UpdateService service(c.preferences(), c.clock(), c.log(), settings);
    // Reset directly before the download, so the peak read afterwards belongs to it and not to the
    // app's start. The CPU reading is for the whole process, so whatever the window does meanwhile
    // is counted too.
    appbench::resetPeakResident();
    const double cpu0 = appbench::cpuSeconds(::getpid());
    const double t0 = appbench::monotonicSeconds();
    auto downloading = service.downloadUpdate({url}, update::kInstallerFileName, [](double) {});
    appbench::waitFor([&] { return downloading.done(); }, 300s, 2);
    Download d;
    // Both a timeout and a finished task with a failed result leave `seconds` at -1. All readings
    // come before the folder is removed, so the clean-up is not measured.
    if (downloading.done() && downloading.result()) d.seconds = appbench::monotonicSeconds() - t0;
    d.cpuSeconds = appbench::cpuSeconds(::getpid()) - cpu0;
    d.peakKiB = appbench::peakResidentKiB(::getpid());
    QDir(folder).removeRecursively();
    return d;
}

Download curlDownload(const std::string& url, const fs::path& to) {
    const double cpu0 = childrenCpuSeconds();
    const double t0 = appbench::monotonicSeconds();
    // With -f an HTTP error gives a non-zero exit, so an error page is never timed as a download.
    // The time includes starting the curl process.
    const auto r = testing_support::run({"curl", "-s", "-f", "-o", to.string(), url}, 300s);
    Download d;
    if (r.status.code == 0) d.seconds = appbench::monotonicSeconds() - t0;
    d.cpuSeconds = childrenCpuSeconds() - cpu0;
    std::error_code ec;
    fs::remove(to, ec);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    int sizeMiB = 200, rounds = 3, idleSeconds = 60;
    // Options are read as name and value pairs. An unknown name is skipped with its value, and a
    // last name without a value is ignored: `--size 50 --rounds` gives 50 MiB and the default 3
    // rounds.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--size") sizeMiB = std::stoi(argv[i + 1]);
        else if (name == "--rounds") rounds = std::stoi(argv[i + 1]);
        else if (name == "--idle") idleSeconds = std::stoi(argv[i + 1]);
    }
    QApplication qapp(argc, argv);
    appbench::setUpLikeMain(qapp);
    app::e2e::World world;
    // Must be set before appDownload reads the update settings from the environment, since the
    // file is served over plain HTTP on loopback.
    qputenv("BRENLOW_UPDATE_ALLOW_LOOPBACK_HTTP", "1");

    const fs::path www = world.path("files");
    fs::create_directories(www);
    {
        std::ofstream file(www / "installer.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        // A pattern that repeats every 256 bytes, starting 7, 138, 13. The block is 1 << 20 bytes,
        // so writing it `sizeMiB` times gives exactly that many MiB.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (int i = 0; i < sizeMiB; ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    auto nginx = startFileServer(world.path("file-server"), www);
    const std::string url = "http://127.0.0.1:" + std::to_string(kFilePort) + "/installer.bin";

    const pid_t self = ::getpid();
    // Declared after the world and nginx, so it is destroyed first and the app shuts down while
    // its backend still exists.
    appbench::AppSession app;
    // The order matters: each step runs only if the one before it succeeded, so connecting is
    // tried only once the signed-in tab is shown.
    if (!appbench::waitFor([&] { return app.started().done(); }, 60s) || !app.signIn(30s) ||
        !appbench::waitFor([&] { return app.shownConnectTab() != nullptr; }, 60s) || !app.connect(90s)) {
        std::fprintf(stderr, "app_download_bench: no signed-in connection\n%s", app::e2e::appLogTail().c_str());
        return 1;
    }
    appbench::idleFor(5s);

    // The support chat open over the window, the app connected and idle.
    auto& root = app.shell().frame()->shell();
    root.selectPage(2);
    appbench::idleFor(500ms);
    auto* account = dynamic_cast<shell::screens::AccountTab*>(root.tab(2));
    if (!account) {
        std::fprintf(stderr, "app_download_bench: no ACCOUNT tab\n");
        return 1;
    }
    account->openSupportChat();
    appbench::idleFor(5s);
    // Requests up to here, from the start, the sign-in and the opening of the chat, are left out
    // by counting from this index.
    const qsizetype before = world.backend().requests().size();
    appbench::idleFor(std::chrono::seconds(idleSeconds));
    const auto seen = world.backend().requests();
    QMap<QString, int> byPath;
    for (qsizetype i = before; i < seen.size(); ++i)
        ++byPath[seen[i].value(QStringLiteral("path")).toString()];
    // Scaled to a minute: 6 requests in 30 s give 12.0.
    const double perMinute = static_cast<double>(seen.size() - before) * 60.0 / idleSeconds;
    std::printf("### Connected and idle with the support chat open, %d s\n\n", idleSeconds);
    appbench::printHeader({"backend requests per minute", "by path"});
    QStringList paths;
    for (auto it = byPath.cbegin(); it != byPath.cend(); ++it)
        paths << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    appbench::printRow({fixed(perMinute, 1), paths.isEmpty() ? "none" : paths.join(QStringLiteral(", ")).toStdString()});

    // The app's idle figure, the chat still open; then the downloads.
    const long idleKiB = appbench::residentKiB(self);
    std::printf("\n### Installer download of %d MiB from nginx on loopback\n\n", sizeMiB);
    appbench::printHeader({"round", "app: rate", "app: CPU per MiB", "app: peak resident", "over the idle figure",
                           "curl: rate", "curl: CPU per MiB"});
    std::vector<double> appRates, curlRates, appCpu, curlCpu;
    long worstOver = 0;
    const double mibs = sizeMiB;
    for (int round = 1; round <= rounds; ++round) {
        const Download d = appDownload(app.composition(), QString::fromStdString(url),
                                       QString::fromStdString(world.path("downloads").string()));
        const Download curl = curlDownload(url, world.path("curl.bin"));
        const long over = d.peakKiB - idleKiB;
        // `over` can be negative, but the worst starts at 0 and so never falls below it.
        worstOver = std::max(worstOver, over);
        const auto rate = [&](const Download& x) {
            return x.seconds < 0 ? std::string("failed") : fixed(mibs / x.seconds, 0) + " MiB/s";
        };
        // Seconds to milliseconds per MiB: 0.5 s for 200 MiB is 2.50 ms.
        const auto cpu = [&](const Download& x) { return fixed(x.cpuSeconds * 1000 / mibs, 2) + " ms"; };
        appbench::printRow({std::to_string(round), rate(d), cpu(d), appbench::mib(d.peakKiB), appbench::mib(over),
                            rate(curl), cpu(curl)});
        // A failed download adds no rate, so the medians cover successful ones only.
        if (d.seconds > 0) appRates.push_back(mibs / d.seconds);
        if (curl.seconds > 0) curlRates.push_back(mibs / curl.seconds);
        appCpu.push_back(d.cpuSeconds * 1000 / mibs);
        curlCpu.push_back(curl.cpuSeconds * 1000 / mibs);
    }
    // The rate target also needs one app rate per round, so a single failed app download misses it
    // whatever the ratio. The memory limit is in KiB: 16 * 1024 is 16384.
    const double ratio = appbench::median(appRates) / appbench::median(curlRates);
    std::printf("\nIdle figure %s. Peak at most %s over it (target within 16 MiB: %s); the app's rate is "
                "%sx curl's (median; target at least 0.8x: %s). CPU per MiB (median): app %s ms, curl %s ms.\n\n",
                appbench::mib(idleKiB).c_str(), appbench::mib(worstOver).c_str(),
                appbench::verdict(worstOver <= 16 * 1024).c_str(), fixed(ratio, 2).c_str(),
                appbench::verdict(!appRates.empty() && appRates.size() == static_cast<std::size_t>(rounds) &&
                                  ratio >= 0.8)
                    .c_str(),
                fixed(appbench::median(appCpu), 2).c_str(), fixed(appbench::median(curlCpu), 2).c_str());
    // A missed target changes only the printed verdict; the exit status is 1 only when the set-up
    // fails.
    return 0;
}
