// The composition root's joins that no other test walks: the administrator dialog between the
// connection controller, the shell's window and the engine mode, and the folders it was given.
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "connection/stats/stats_poller.hpp"
#include "connection/system_proxy/system_proxy_control.hpp"
#include "connection/ports/traffic_stats.hpp"
#include "platform/registry.hpp"

#include "brenlow/app_composition.hpp"
#include "e2e_world.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::app {
namespace {

using namespace std::chrono_literals;

// The app's folders and state in a temporary folder of the test, through the settings the
// composition reads from the environment.
struct AppFolders {
    QTemporaryDir dir;
    AppFolders() {
        for (const char* d : {"state", "programdata", "local", "roaming"})
            QDir(dir.path()).mkpath(d);
        qputenv("BRENLOW_STATE_DIR", dir.filePath("state").toUtf8());
        qputenv("PROGRAMDATA", dir.filePath("programdata").toUtf8());
        qputenv("LOCALAPPDATA", dir.filePath("local").toUtf8());
        qputenv("APPDATA", dir.filePath("roaming").toUtf8());
    }
    ~AppFolders() {
        for (const char* name : {"BRENLOW_STATE_DIR", "PROGRAMDATA", "LOCALAPPDATA", "APPDATA"})
            qunsetenv(name);
    }
};

TEST(AppComposition, JoinsTheAdministratorDialogToTheWindowTheEngineAndTheConnection) {
    const AppFolders folders;
    const QTemporaryDir& dir = folders.dir;
    {
        AppComposition app(AppSettings::fromEnvironment(), foundation::systemClock(),
                           foundation::LogService::instance());
        EXPECT_EQ(app.settings().launch.workFolder, QDir(dir.filePath("local")).filePath("Brenlow"));
        EXPECT_TRUE(app.settings().preferenceFile.startsWith(dir.filePath("roaming")));
        int shown = 0;
        QObject::connect(&app.elevation(), &connection::ElevationController::adminDialogRequested,
                         [&shown] { ++shown; });
        auto stored = app.engineMode().setEngineMode(foundation::EngineMode::tun);
        ASSERT_TRUE(stored.done());

        // Before the window is up the request has nowhere to show.
        app.connection().requestElevation();
        EXPECT_EQ(shown, 0);
        app.setWindowAvailable(true);
        app.connection().requestElevation();
        EXPECT_EQ(shown, 1);
        EXPECT_TRUE(app.elevation().adminDialogOpen());

        // "Use System Proxy": the engine changes and a connect runs (and stops at the privacy notice).
        app.elevation().useSystemProxyInstead();
        EXPECT_EQ(app.engineMode().mode(), foundation::EngineMode::systemProxy);
        ASSERT_TRUE(e2e::spinUntil(
            [&] { return app.connection().state().status == foundation::ConnectionStatus::error; }, 10s));
        EXPECT_EQ(app.connection().state().error.value_or(""),
                  app.language().pick(
                      QStringLiteral("请先同意隐私与服务声明后再继续使用"),
                      QStringLiteral("Please agree to the privacy and service notice before continuing")));
    }
}

// The analysis asks the engine-mode holder whether the connection is TUN: the running tessel's own
// mode is none while no child runs (between an exit and the next start, as here).
TEST(AppComposition, TheStatisticsAnalysisTakesTunFromTheEngineMode) {
    const AppFolders folders;
    AppComposition app(AppSettings::fromEnvironment(), foundation::systemClock(),
                       foundation::LogService::instance());
    const auto tunChecks = [] {
        int n = 0;
        for (const auto& e : foundation::LogService::instance().snapshot())
            if (e.message.startsWith(QStringLiteral("Windows TUN stall check skip="))) n += e.repeatCount;
        return n;
    };
    auto stored = app.engineMode().setEngineMode(foundation::EngineMode::tun);
    ASSERT_TRUE(stored.done());
    const int before = tunChecks();
    // Dial errors that grew by 5 with a refusal: in TUN the rebuild rule looks at them and says why
    // it does not act; outside TUN it does not look.
    app.stats().health().analyse(boost::json::object{{"dialErr", 5}, {"lastErr", "connection refused"}},
                                 connection::TrafficStats{});
    EXPECT_EQ(tunChecks(), before + 1);
}

// A killed run's proxy marker: the composition's start leaves it to the shell's start-up sequence,
// whose one clean-up removes it.
TEST(AppComposition, StartLeavesTheStaleProxyToTheShellsOneCleanUp) {
    const AppFolders folders;
    const QTemporaryDir& dir = folders.dir;
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    const auto registryFile = std::filesystem::path(dir.filePath("state").toStdString()) / "registry.json";
    const auto markerLeft = [&] {
        const auto v =
            platform::open_registry(registryFile)->read(key, connection::kProxyMarker.toStdString());
        return v && v->has_value();
    };
    {
        auto registry = platform::open_registry(registryFile);
        ASSERT_TRUE(registry->write(key, "ProxyEnable", std::uint32_t{1}));
        ASSERT_TRUE(registry->write(key, "ProxyServer", std::string("127.0.0.1:7890")));
        ASSERT_TRUE(registry->write(key, connection::kProxyMarker.toStdString(), std::uint32_t{1}));
    }
    {
        AppComposition app(AppSettings::fromEnvironment(), foundation::systemClock(),
                           foundation::LogService::instance());
        auto starting = app.start();
        ASSERT_TRUE(e2e::finish(starting, 30s));
        EXPECT_TRUE(markerLeft()) << "the composition's start cleaned the proxy up itself";
        auto cleaning = app.systemProxy().cleanupStaleProxyMarkers();
        ASSERT_TRUE(e2e::finish(cleaning, 30s));
        EXPECT_FALSE(markerLeft());
        auto down = app.shutdown();
        EXPECT_TRUE(e2e::finish(down, 30s));
    }
}

}  // namespace
}  // namespace brenlow::app
