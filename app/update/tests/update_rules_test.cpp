/*
 * Checks the pure update rules on fixed inputs: how versions compare, how a published hash is
 * normalised, how a backend reply becomes an offer, and how the helpers behind a resumed download
 * read headers and records. These calls need no server, and the offer table compares whole
 * UpdateInfo values, so a change in one field shows up in its row. The resume record test works on
 * real files in a temporary directory and its steps build on each other: the record written first
 * is replaced by broken texts, and the last of them is still on disk when deletion is checked.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <boost/json/parse.hpp>

#include "platform/user_file.hpp"
#include "testing/qt_gtest.hpp"
#include "update/download_files.hpp"
#include "update/update_info.hpp"

namespace brenlow::update {
namespace {

namespace json = boost::json;

TEST(VersionRules, ComparesDottedVersions) {
    struct Case {
        const char* candidate;
        const char* reference;
        bool newer;
    };
    const Case cases[] = {
        {"1.2", "1.1.1.15", true},
        {"1.1.1.15.0", "1.1.1.15", false},
        {"1.1.1.x", "1.1.1.15", false},
        {"1.1.1.16", "1.1.1.15", true},
        {"1.1.1.15", "1.1.1.15", false},
        {"1.1.1.9", "1.1.1.15", false},
        {"2", "1.9.9.9", true},
        {"", "0.0.0", false},
        {"1.1.2", "1.1.1.99", true},
        // Past the fourth part: more parts than the running version still count.
        {"1.1.1.15.1", "1.1.1.15", true},
        {"1.1.1.15", "1.1.1.15.1", false},
        {"1.1.1.14.9", "1.1.1.15", false},
        {"1.1.1.15.0.1", "1.1.1.15", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isVersionNewer(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
}

TEST(VersionRules, NormalisesPublishedHashes) {
    const QString digest(64, 'a');
    // Outer spaces and upper case are forgiven, so this text must come out as the 64 lower-case
    // digits of digest.
    const json::value upper = json::string(" " + QString(64, 'A').toStdString() + " ");
    EXPECT_EQ(normalizeSha256(&upper), digest);
    // A text one digit short gives an empty result; it is neither padded nor passed on. The number
    // and the null pointer below end the same way.
    const json::value shortOne = json::string(QString(63, 'a').toStdString());
    EXPECT_EQ(normalizeSha256(&shortOne), "");
    const json::value number = 12;
    EXPECT_EQ(normalizeSha256(&number), "");
    EXPECT_EQ(normalizeSha256(nullptr), "");
}

// Wraps a version record in the envelope that updateInfoFromReply accepts, so the table rows reach
// the rules for the data itself. json::parse throws on broken text, so a typo in a row surfaces as
// an exception and not as a wrong offer.
json::object reply(const char* data) {
    return json::object{{"status", "success"}, {"data", json::parse(data)}};
}

TEST(VersionRules, MakeTheOfferedUpdate) {
    const std::string a(64, 'a'), b(64, 'b');
    struct Case {
        std::string data;
        std::optional<UpdateInfo> expected;
        // Set when the reply must be an error, not merely without an update; expected is then not
        // compared.
        bool error = false;
    };
    const QString cur = QStringLiteral("1.1.1.15");
    const QString ha = QString::fromStdString(a), hb = QString::fromStdString(b);
    constexpr auto noHash = InstallBlock::noHash;
    constexpr auto malformed = InstallBlock::malformedHash;
    // The first row is mandatory although its version equals the running one, because the minimum
    // alone decides that. The row with an empty version yields nothing even though its minimum of
    // 9 is above the running version.
    const Case cases[] = {
        {R"({"version":"1.1.1.15","min_client_version":"1.1.1.16","download_url":"https://d/x.exe"})",
         UpdateInfo{"1.1.1.15", cur, {"https://d/x.exe"}, "", true, "", std::nullopt, noHash}},
        {R"({"version":" 1.2 ","download_urls":["  ",null,"https://d/a.exe  "],"download_url":"https://d/b.exe","changelog":" - one \n"})",
         UpdateInfo{"1.2", cur, {"https://d/a.exe"}, "- one", false, "", std::nullopt, noHash}},
        {R"({"version":"1.2","download_urls":[],"download_url":"https://d/b.exe"})",
         UpdateInfo{"1.2", cur, {"https://d/b.exe"}, "", false, "", std::nullopt, noHash}},
        {R"({"version":"1.2"})", std::nullopt},
        {R"({"version":"1.1.1.15","download_url":"https://d/b.exe"})", std::nullopt},
        {R"({"version":"","min_client_version":"9","download_url":"https://d/b.exe"})", std::nullopt},
        // The Windows member is taken first, whatever the generic ones say.
        {R"({"version":"1.2","download_url":"u","sha256":"bad","windows_download_sha256":")" + a + R"("})",
         UpdateInfo{"1.2", cur, {"u"}, "", false, ha}},
        {R"({"version":"1.2","download_url":"u","sha256":")" + b + R"(","apk_sha256":")" + a + R"("})",
         UpdateInfo{"1.2", cur, {"u"}, "", false, hb}},
        {R"({"version":"1.2","download_url":"u","sha256":null,"download_sha256":")" + a + R"("})",
         UpdateInfo{"1.2", cur, {"u"}, "", false, ha}},
        // A present but malformed hash marks the update, with no later member standing in.
        {R"({"version":"1.2","download_url":"u","sha256":")" + std::string(63, 'a') +
             R"(","download_sha256":")" + a + R"("})",
         UpdateInfo{"1.2", cur, {"u"}, "", false, "", std::nullopt, malformed}},
        {R"({"version":"1.2","min_client_version":"1.2","download_url":"u","windows_download_sha256":"xyz"})",
         UpdateInfo{"1.2", cur, {"u"}, "", true, "", std::nullopt, malformed}},
        // The published size, when it is a positive whole number.
        {R"({"version":"1.2","download_url":"u","sha256":")" + a + R"(","size":"73400320"})",
         UpdateInfo{"1.2", cur, {"u"}, "", false, ha, 73400320}},
        {R"({"version":"1.2","download_url":"u","sha256":")" + a + R"(","size":-1})",
         UpdateInfo{"1.2", cur, {"u"}, "", false, ha}},
        {R"("not an object")", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto got = updateInfoFromReply(reply(c.data.c_str()), cur);
        // The outer result has to be checked before it is read, since *got is undefined when it
        // holds an error. A mismatch here ends the test, while a wrong offer lets the remaining
        // rows run.
        ASSERT_EQ(got.has_value(), !c.error) << c.data;
        if (got) {
            EXPECT_EQ(*got, c.expected) << c.data;
        }
    }
    // The status is compared exactly, so a capital S means no update even for version 9. That is
    // not an error: the outer result holds a value and the inner optional is empty.
    const auto otherCase = updateInfoFromReply(
        json::object{{"status", "Success"}, {"data", json::parse(R"({"version":"9","download_url":"u"})")}},
        cur);
    ASSERT_TRUE(otherCase.has_value());
    EXPECT_FALSE(otherCase->has_value());
    const auto noData = updateInfoFromReply(json::object{{"status", "success"}}, cur);
    ASSERT_TRUE(noData.has_value());
    EXPECT_FALSE(noData->has_value());
}

TEST(DownloadRules, ReadRangesAndValidators) {
    // A star for the total leaves it unknown, and the unit may vary in case and spacing. A range
    // without a start, or one without the slash and total, is refused as a whole.
    EXPECT_EQ(parseContentRange(QString("bytes 100-199/*")), (ContentRange{100, std::nullopt}));
    EXPECT_EQ(parseContentRange(QString(" BYTES  5-9/10 ")), (ContentRange{5, 10}));
    EXPECT_EQ(parseContentRange(QString("bytes */10")), std::nullopt);
    EXPECT_EQ(parseContentRange(QString("bytes 1-2")), std::nullopt);
    EXPECT_EQ(parseContentRange(std::nullopt), std::nullopt);
    EXPECT_EQ(validatorFromHeaders({{"ETag", "\"v1\""}, {"Last-Modified", "Mon"}}), QString("\"v1\""));
    // A blank ETag counts as absent, so Last-Modified takes its place. Header names match in
    // either case.
    EXPECT_EQ(validatorFromHeaders({{"etag", " "}, {"last-modified", "Mon"}}), QString("Mon"));
    EXPECT_EQ(validatorFromHeaders({{"Content-Length", "3"}}), std::nullopt);
}

TEST(DownloadRules, ResumeRecordsAreTheUsersAloneAndReadStrictly) {
    QTemporaryDir dir;
    const QString meta = dir.filePath("x.part.meta");
    // A file that does not exist reads as no record, not as a failure.
    EXPECT_EQ(readResumeRecord(meta), std::nullopt);
    ASSERT_TRUE(writeResumeRecord(meta, {"https://d/x.exe", "\"v1\""}));
    EXPECT_EQ(readResumeRecord(meta), (ResumeRecord{"https://d/x.exe", "\"v1\""}));
    // Masks out the read and write bits of the user and owner; whatever remains would be a right
    // for the group or others, or the right to execute.
    EXPECT_EQ(QFileInfo(meta).permissions() &
                  ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
              QFileDevice::Permissions());
    // Each text breaks one condition: another format version, an empty URL, a missing validator,
    // an array where an object belongs, and JSON that stops early.
    for (const char* text :
         {R"({"version":2,"url":"u","validator":"v"})", R"({"version":1,"url":"","validator":"v"})",
          R"({"version":1,"url":"u"})", "[]", "{"}) {
        QFile f(meta);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        EXPECT_EQ(readResumeRecord(meta), std::nullopt) << text;
    }
    // A link planted in the file's place is never written through.
    const QString victim = dir.filePath("victim");
    // Opening for writing creates the file empty, so the size of 0 checked below proves that
    // neither call wrote through the link.
    QFile(victim).open(QIODevice::WriteOnly);
    const QString part = dir.filePath("x.part");
    ASSERT_TRUE(QFile::link(victim, part));
    EXPECT_FALSE(platform::open_user_file(part.toStdString(), platform::UserFileMode::append).has_value());
    EXPECT_FALSE(writeResumeRecord(part, {"u", "v"}));
    EXPECT_EQ(QFileInfo(victim).size(), 0);
    // Deleting has to remove the link itself and the broken record left over from the loop above.
    // The partial length then reads as 0, which a download takes as a fresh start.
    deletePartialDownload(part, meta);
    EXPECT_FALSE(QFileInfo::exists(meta));
    EXPECT_FALSE(QFileInfo(part).isSymLink());
    EXPECT_EQ(partialFileLength(part), 0);
}

}  // namespace
}  // namespace brenlow::update
