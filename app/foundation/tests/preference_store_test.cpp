/*
 * Checks that typed settings written by one store can be read back by another store on the same
 * file, and that a damaged file does not block later use. load returns an error text that is empty
 * on success. The files live in a temporary directory that is removed when the test ends.
 */
#include "foundation/preference_store.hpp"

#include <gtest/gtest.h>

#include "testing/qt_gtest.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace brenlow::foundation {
namespace {

TEST(PreferenceStore, ValuesSurviveReloadWithTheirTypes) {
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    {
        PreferenceStore prefs(path);
        // No file exists yet, and that counts as a successful load.
        EXPECT_TRUE(prefs.load().isEmpty());
        EXPECT_TRUE(prefs.setString("routing_mode_v1", "global"));
        EXPECT_TRUE(prefs.setBool("privacy_notice_acked_v3", true));
        // The value needs more than 32 bits, so a narrowing on the way to disk and back would
        // show.
        EXPECT_TRUE(prefs.setInt("node_latency_cache_at_ms_v1", 1'734'000'000'123));
        EXPECT_TRUE(prefs.setStringList("hosts", {"a", "b"}));
        EXPECT_TRUE(prefs.setString("gone", "x"));
        EXPECT_TRUE(prefs.remove("gone"));
    }
    PreferenceStore prefs(path);
    EXPECT_TRUE(prefs.load().isEmpty());
    EXPECT_EQ(prefs.getString("routing_mode_v1"), "global");
    EXPECT_EQ(prefs.getBool("privacy_notice_acked_v3"), true);
    EXPECT_EQ(prefs.getInt("node_latency_cache_at_ms_v1"), 1'734'000'000'123);
    EXPECT_EQ(prefs.getStringList("hosts"), (QStringList{"a", "b"}));
    EXPECT_FALSE(prefs.contains("gone"));
    // A value of another type reads as missing.
    EXPECT_EQ(prefs.getInt("routing_mode_v1"), std::nullopt);
    EXPECT_EQ(prefs.getString("privacy_notice_acked_v3"), std::nullopt);
    EXPECT_EQ(prefs.getBool("missing"), std::nullopt);
}

TEST(PreferenceStore, FractionalNumberIsNotAnInteger) {
    PreferenceStore prefs;
    prefs.setDouble("r", 1.5);
    EXPECT_EQ(prefs.getInt("r"), std::nullopt);
    EXPECT_EQ(prefs.getDouble("r"), 1.5);
}

TEST(PreferenceStore, UnreadableFileIsKeptAsideAndStoreStartsEmpty) {
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    {
        // The inner scope closes the file, which flushes the cut-off JSON to disk before the store
        // reads it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"routing_mode_v1\": \"glob");
    }
    PreferenceStore prefs(path);
    EXPECT_FALSE(prefs.load().isEmpty());
    EXPECT_TRUE(prefs.keys().isEmpty());
    EXPECT_TRUE(QFile::exists(path + ".bad"));
    EXPECT_TRUE(prefs.setString("k", "v"));
    // prefs is still alive here, so the value must have reached the file before its destructor
    // runs.
    PreferenceStore again(path);
    EXPECT_TRUE(again.load().isEmpty());
    EXPECT_EQ(again.getString("k"), "v");
}

}  // namespace
}  // namespace brenlow::foundation
