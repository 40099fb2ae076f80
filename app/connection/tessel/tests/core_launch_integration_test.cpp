// The real tessel as the app's child: started by the core launcher in proxy mode inside a fresh
// network namespace with only loopback, read over its control API, stopped with nothing left.
#include <QDir>

#include <gtest/gtest.h>

#include "launcher_fixture.hpp"
#include "support/netns.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using corekit::finish;
using testing_support::NetNs;

constexpr const char* kLaunchPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(CoreLaunchIntegration, RealTesselRunsAsAChildInProxyModeAndStopsCleanly) {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    NetNs ns = NetNs::create("appcore");
    std::optional<qint64> pid;
    {
        testing_support::Entered inside(ns);
        corekit::LauncherFixture f(QStringLiteral(BRENLOW_BIN_DIR "/tessel"));
        qputenv("BRENLOW_STATE_DIR", f.dir.filePath("state").toUtf8());
        f.settings.httpProxyPort = 7890;
        f.build();

        // No node answers: the proxies and the control API still come up.
        const QString config = QStringLiteral(
                                   R"({"type":"ovra_v2","server":"127.0.0.1","server_port":19001,"password":"pw",)"
                                   R"("ovra_v2_edge_psk":"%1","mode":"proxy","proxy_port":7890,"socks_port":7891})")
                                   .arg(QLatin1String(kLaunchPsk));
        auto started = f.manager->startCore({config, foundation::EngineMode::systemProxy});
        ASSERT_TRUE(finish(started, 30'000));
        ASSERT_TRUE(started.result().has_value()) << started.result().error().text;
        EXPECT_EQ(f.proxy.ops, (QStringList{"disable", "enable"})) << "the HTTP proxy port came up\n" << f.log.lines().join("\n").toStdString();
        EXPECT_FALSE(QFile::exists(f.settings.configPath()));
        pid = f.manager->pid();
        ASSERT_TRUE(pid.has_value());

        auto stats = f.api->getStats();
        ASSERT_TRUE(finish(stats));
        ASSERT_TRUE(stats.result().has_value());
        EXPECT_TRUE(CoreApiClient::isCoreReady(stats.result()));
        EXPECT_TRUE(stats.result()->contains("rx"));

        // Without the token tessel refuses the caller.
        auto refused = f.http->get(*f.base.base() + "/stats", QString(), 3000);
        ASSERT_TRUE(finish(refused));
        ASSERT_TRUE(refused.result().has_value());
        EXPECT_EQ(refused.result()->status, 401);

        auto stopping = f.manager->stopCore();
        ASSERT_TRUE(finish(stopping, 15'000));
        EXPECT_FALSE(corekit::processAlive(*pid));
        EXPECT_EQ(f.proxy.ops, (QStringList{"disable", "enable", "disable"}));
        EXPECT_EQ(f.runner.count("taskkill"), 0) << "tessel ends on the termination request";
        EXPECT_TRUE(f.log.has("info Core core stopped"));
        qunsetenv("BRENLOW_STATE_DIR");
    }
    ASSERT_TRUE(pid.has_value());
    EXPECT_FALSE(corekit::processAlive(*pid));
}

}  // namespace
}  // namespace brenlow::connection
