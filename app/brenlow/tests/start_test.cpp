// The program starts offscreen, loads its preferences, logs its start and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

TEST(BrenlowProgram, StartsLoadsPreferencesAndExitsCleanly) {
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
    proc.setProcessEnvironment(env);
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(BRENLOW_BIN_DIR "/brenlow", {});
    ASSERT_TRUE(proc.waitForStarted(10'000));

    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains("prefs=2") && proc.state() == QProcess::Running && waited.elapsed() < 30'000) {
        proc.waitForReadyRead(200);
        out += proc.readAll();
    }
    EXPECT_TRUE(out.contains("[INF] [App] start")) << out.toStdString();
    EXPECT_TRUE(out.contains("prefs=2")) << out.toStdString();

    proc.terminate();
    ASSERT_TRUE(proc.waitForFinished(20'000)) << "no exit after SIGTERM";
    out += proc.readAll();
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[INF] [App] exit code=0")) << out.toStdString();
    EXPECT_TRUE(QDir(dir.filePath("local/Brenlow")).exists()) << "work folder not created";
}

}  // namespace
