/*
 * Covers the two ways rule-set files reach the work folder: copied from the install folders, or
 * decoded from base64 texts inside a subscription's nodes. Each test uses its own temporary folder
 * and looks at the files written as well as the node list handed back, from which the texts have
 * been removed. The second test fixes the text size from which decoding leaves the caller's turn.
 */
#include "connection/config/rule_set_files.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace {

using namespace brenlow::connection;

// A file that cannot be opened reads as empty, so absence is tested with QFile::exists and
// contents are compared with non-empty bytes.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// WriteOnly truncates, so writing the same path again replaces the old content.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The steps build on the files left by the earlier ones, so their order matters. Different fill
// letters show which source a file came from.
TEST(RuleSetFiles, SubscriptionTextsWinShippedFilesFillGaps) {
    QTemporaryDir dir;
    const QString work = dir.filePath("work");
    const QString install = dir.filePath("install");
    const InstallFolders where{install, dir.filePath("cwd")};
    // One byte short of usable: not copied.
    writeFile(install + "/geosite-cn.mrs", QByteArray(102399, 's'));
    // 10240 bytes is just enough for geoip, so this one is copied while geosite is not.
    writeFile(install + "/geoip-cn.mrs", QByteArray(10240, 'i'));
    installShippedRuleSets(work, where);
    EXPECT_FALSE(QFile::exists(work + "/geosite-cn.mrs"));
    EXPECT_EQ(readAll(work + "/geoip-cn.mrs"), QByteArray(10240, 'i'));
    writeFile(install + "/geosite-cn.mrs", QByteArray(102400, 's'));
    installShippedRuleSets(work, where);
    EXPECT_EQ(readAll(work + "/geosite-cn.mrs").size(), 102400);

    // A usable file is not replaced by a shipped one, but is by the subscription's text.
    writeFile(install + "/geoip-cn.mrs", QByteArray(20000, 'n'));
    // The 20000 new bytes would be usable too, yet the copy already in the work folder stays.
    installShippedRuleSets(work, where);
    EXPECT_EQ(readAll(work + "/geoip-cn.mrs"), QByteArray(10240, 'i'));
    // Above the 10240 limit and different from both earlier contents.
    const QByteArray fresh(12000, 'f');
    // The null geosite_srs carries no text: its key still goes from the output, and the geosite
    // file remains.
    boost::json::array nodes =
        boost::json::parse(R"([{"name":"A"},{"name":"B","routing":{"mode":"rule","geoip_srs":")" +
                           fresh.toBase64().toStdString() + R"(","geosite_srs":null}}])")
            .as_array();
    const auto before = boost::json::serialize(nodes);
    const auto out = extractNodesSync(nodes, work);
    EXPECT_EQ(readAll(work + "/geoip-cn.mrs"), fresh);
    EXPECT_EQ(boost::json::serialize(out), R"([{"name":"A"},{"name":"B","routing":{"mode":"rule"}}])");
    EXPECT_EQ(boost::json::serialize(nodes), before);
    // Exactly the two rule sets may remain. Hidden entries are counted as well, so a leftover
    // temporary file would show.
    EXPECT_TRUE(QDir(work).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot).size() == 2)
        << QDir(work)
               .entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
               .join(',')
               .toStdString();

    // A text that is no base64 leaves the maps as they came and the files in place.
    boost::json::array bad = boost::json::parse(R"([{"routing":{"geoip_srs":"%%%"}}])").as_array();
    EXPECT_EQ(boost::json::serialize(extractNodesSync(bad, work)), boost::json::serialize(bad));
    EXPECT_EQ(readAll(work + "/geoip-cn.mrs"), fresh);
}

// Base64 turns 3 bytes into 4 characters: 92160 bytes give 122880, the limit itself, and go to the
// worker. 92157 bytes give 122876 and are handled at once.
TEST(RuleSetFiles, LargeTextsAreWrittenByTheBackgroundWorker) {
    QTemporaryDir dir;
    const QByteArray site(92160, 'g');  // 122880 base64 characters
    // The rest of the test depends on this equality, so a new limit needs new byte counts here.
    ASSERT_EQ(site.toBase64().size(), kBackgroundTextChars);
    boost::json::array nodes =
        boost::json::parse(R"([{"routing":{"geosite_srs":")" + site.toBase64().toStdString() + R"("}}])")
            .as_array();
    // Just below the limit (base64 comes in fours) is handled on the caller's turn.
    const boost::json::array below =
        boost::json::parse(R"([{"routing":{"geoip_srs":")" + QByteArray(92157, 'i').toBase64().toStdString() +
                           R"("}}])")
            .as_array();
    ASSERT_EQ(ruleSetTextLength(below), kBackgroundTextChars - 4);
    bool belowDone = false;
    extractNodesInBackground(below, dir.path(), [&](boost::json::array) { belowDone = true; });
    // The callback has run before the call returned.
    EXPECT_TRUE(belowDone);
    EXPECT_EQ(ruleSetTextLength(nodes), kBackgroundTextChars);
    // Empty means that the callback has not run, which an empty array could not express.
    std::optional<boost::json::array> out;
    extractNodesInBackground(nodes, dir.path(), [&](boost::json::array r) { out = std::move(r); });
    EXPECT_FALSE(out.has_value());  // not on the caller's turn
    // ASSERT, since the next line reads the optional. The callback also writes to this local by
    // reference, so the test must not end before it has run.
    ASSERT_TRUE(testing::waitUntil([&] { return out.has_value(); }));
    EXPECT_EQ(boost::json::serialize(*out), R"([{"routing":{}}])");
    EXPECT_EQ(readAll(dir.filePath("geosite-cn.mrs")), site);
}

}  // namespace
}  // namespace brenlow::connection
