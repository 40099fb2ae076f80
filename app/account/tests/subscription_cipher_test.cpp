/*
 * Checks the way of a subscription body from received text to node record: key derivation,
 * decryption, JSON checks and the copy made for the cache. The bodies are fixed, so the results
 * can be compared exactly. Decryption tries the key derived from the token and then the raw key
 * material, while plain JSON passes through unchanged. Failures come back as error texts, whose
 * prefix tells a decryption error from a format error.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "account/subscription_cache.hpp"
#include "account/subscription_cipher.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

// Bodies made by the mock backend's encryptor with this key material.
const QByteArray kMaterial =
    QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QString kHkdfBody =
    "LQHUie1BrylcQHf9R8o3V9B48qgiZth6sztMdSl3kbdksD4dlQ9M9SCdWnmk6guPGxhGephmCbyX6g8e";  // token tok-123
// Encrypted with the raw material, so it opens with any token and also with none.
const QString kRawBody = "M0JnCMD7NVFV4xAFdLrLCATtdlQk5My8x6XDxNcWxA3lLE28MTHLuZV4";
const QString kRawInvalidUtf8 = "ukEpwZMNE8AhFhO3ZMBeBXbr87nA1xjefnpg3d+y";

TEST(HkdfSha256, MatchesRfc5869FirstBlock) {
    // RFC 5869 test case 1, first 32 bytes of the output.
    const QByteArray okm = hkdfSha256(QByteArray(22, 0x0b), QByteArray::fromHex("000102030405060708090a0b0c"),
                                      QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9"));
    EXPECT_EQ(okm.toHex(), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(DecodeSubscriptionBody, KeysAndShapes) {
    EXPECT_EQ(decodeSubscriptionBody(kHkdfBody, "tok-123", kMaterial),
              QString(R"([{"name":"HK1","type":"anytls"}])"));
    // Made with the raw material: the token's key fails and the raw key is tried.
    EXPECT_EQ(decodeSubscriptionBody(kRawBody, "tok-123", kMaterial), QString(R"({"name":"JP1"})"));
    EXPECT_EQ(decodeSubscriptionBody(kRawBody, "", kMaterial), QString(R"({"name":"JP1"})"));
    EXPECT_EQ(decodeSubscriptionBody("[1]", "tok", kMaterial), QString("[1]"));
    // The 80 characters of kHkdfBody hold 60 bytes for 32 bytes of text, an overhead of 28. A body
    // of 28 bytes thus has no room for text and is returned as it came.
    const QString short28 = QString::fromLatin1(QByteArray(28, 'a').toBase64());
    EXPECT_EQ(decodeSubscriptionBody(short28, "tok", kMaterial), short28);

    // Swapping four characters for four others keeps the length, so that body is still base64 and
    // fails at decryption, while the percent signs are not base64 at all. Both must give the same
    // error prefix.
    for (const QString& bad :
         {kHkdfBody.left(40) + "AAAA" + kHkdfBody.mid(44), QString("%%%%"), kRawInvalidUtf8}) {
        auto r = decodeSubscriptionBody(bad, "other-token", kMaterial);
        ASSERT_FALSE(r.has_value()) << bad.toStdString();
        EXPECT_TRUE(r.error().startsWith("Subscription decryption failed: ")) << r.error().toStdString();
    }
}

TEST(ParseSubscriptionBody, RecordsAndFormatErrors) {
    auto rec = parseSubscriptionBody(kHkdfBody.toUtf8(), "tok-123", kMaterial);
    ASSERT_TRUE(rec.has_value()) << rec.error().toStdString();
    EXPECT_EQ(rec->nodeCount, 1);
    // The raw size counts the 80 base64 characters received, the decoded size the 32 characters of
    // JSON inside.
    EXPECT_EQ(rec->rawBytes, kHkdfBody.size());
    EXPECT_EQ(rec->decodedBytes, 32);
    EXPECT_FALSE(rec->containsSrs);
    EXPECT_EQ(rec->cacheJson, rec->resultJson);

    // A single object is taken as a list of one node. It has no name, so the tag supplies one,
    // trimmed from " A " to "A".
    auto one = parseSubscriptionBody(R"( {"tag":" A ","server":"h"} )", "", kMaterial);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->nodeCount, 1);
    EXPECT_TRUE(one->resultJson.contains(R"("name":"A")")) << one->resultJson.toStdString();

    // A number, and an encrypted JSON text: both decode but are no node list.
    for (const char* body : {"42", "i4x3sPIugRhzvfGHU7W9Ot2jVdG/z5yhZzxsqwOcXY9hLA=="}) {
        auto r = parseSubscriptionBody(body, "", kMaterial);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "invalid_subscription_response_format");
    }
    // Short base64 is not decrypted; the JSON step refuses it.
    auto shortBody = parseSubscriptionBody(QByteArray(28, 'a').toBase64(), "t", kMaterial);
    ASSERT_FALSE(shortBody.has_value());
    EXPECT_FALSE(shortBody.error().startsWith("Subscription decryption failed"));
}

TEST(BuildCacheJson, StripsRuleSetTextsFromCopies) {
    boost::json::array nodes = boost::json::parse(R"([
        {"name":"A","routing":{"mode":"rule","geosite_srs":"QUJD","geoip_srs":null}},
        {"name":"B","routing":{"geoip_srs":null}}, 7])")
                                   .as_array();
    // Kept to show that the stripping works on copies: the caller's nodes must read the same
    // afterwards.
    const auto before = boost::json::serialize(nodes);
    // The second argument is a marker that is no JSON, so the output shows whether the text was
    // rebuilt or simply passed through.
    const CacheJson c = buildCacheJson(nodes, "RESULT");
    EXPECT_TRUE(c.containsSrs);
    // Both rule-set keys go, even where the value is null, and an entry that is no object, like
    // the 7, is copied as it is.
    EXPECT_EQ(c.cacheJson, R"([{"name":"A","routing":{"mode":"rule"}},{"name":"B","routing":{}},7])");
    EXPECT_EQ(boost::json::serialize(nodes), before);

    boost::json::array nullOnly = boost::json::parse(R"([{"routing":{"geosite_srs":null}}])").as_array();
    const CacheJson n = buildCacheJson(nullOnly, "RESULT");
    // A null holds no rule set, so nothing counts as contained and the given text is used without
    // rebuilding.
    EXPECT_FALSE(n.containsSrs);
    EXPECT_EQ(n.cacheJson, "RESULT");
}

}  // namespace
}  // namespace brenlow::account
