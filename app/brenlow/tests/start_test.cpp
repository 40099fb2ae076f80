// The program starts offscreen, loads its preferences, logs its start and ends cleanly on SIGTERM.
// It runs inside a fresh network namespace with only loopback: its window's start-up asks the
// backend, which must not leave the machine.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace {

TEST(BrenlowProgram, StartsLoadsPreferencesAndExitsCleanly) {
    testing_support::NetNs ns = testing_support::NetNs::create("start");
    QTemporaryDir dir;
    {
        QDir(dir.path()).mkpath("roaming/Brenlow");
        QFile prefs(dir.filePath("roaming/Brenlow/preferences.json"));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write(R"({"routing_mode_v1":"global","privacy_notice_acked_v3":true})");
    }
    QProcess proc;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("APPDATA", dir.filePath("roaming"));
    env.insert("LOCALAPPDATA", dir.filePath("local"));
    env.insert("BRENLOW_CONSOLE_LEVEL", "info");
    // The start-up clean-up reads the registry store and the service database: the test's own.
    env.insert("BRENLOW_STATE_DIR", dir.filePath("state"));
    env.insert("PROGRAMDATA", dir.filePath("programdata"));
    proc.setProcessEnvironment(env);
    proc.setProcessChannelMode(QProcess::MergedChannels);
    // "ip netns exec" replaces itself with the program: the signal below reaches it.
    proc.start(QStringLiteral("ip"),
               {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns.name()),
                QStringLiteral(BRENLOW_BIN_DIR "/brenlow")});
    ASSERT_TRUE(proc.waitForStarted(10'000));

    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    // Once the window is up and its start-up done (the update check has failed in the namespace): its
    // close hides it to the tray, which must not keep the signal from ending the program.
    while (!out.contains("[Update]") && proc.state() == QProcess::Running && waited.elapsed() < 30'000) {
        proc.waitForReadyRead(200);
        out += proc.readAll();
    }
    EXPECT_TRUE(out.contains("[INF] [App] start")) << out.toStdString();
    EXPECT_TRUE(out.contains("prefs=2")) << out.toStdString();
    proc.waitForFinished(1000);  // the window shown

    proc.terminate();
    ASSERT_TRUE(proc.waitForFinished(20'000)) << "no exit after SIGTERM";
    out += proc.readAll();
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[INF] [App] exit code=0")) << out.toStdString();
    EXPECT_TRUE(QDir(dir.filePath("local/Brenlow")).exists()) << "work folder not created";
    const auto left = ns.processes_left();
    EXPECT_TRUE(left.empty()) << "processes left in the namespace:\n" << left;
}

}  // namespace
