/*
 * Checks the functions that turn a typed token or a subscription link into request addresses:
 * finding the token, recognising a grant link, choosing hosts and ports, and building the query.
 * Fixed texts go in and the resulting texts are compared, with no backend and no state shared
 * between tests. An address or token that cannot be made comes back as an empty string.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "account/subscribe_urls.hpp"

namespace brenlow::account {
namespace {

TEST(TokenFromInput, TokenOrLinkForms) {
    struct Case {
        const char* in;
        const char* token;
    };
    // A token is taken from plain text, from the token parameter or from the path part after /s/,
    // and is trimmed. A link with only a grant has no token and gives an empty string.
    const Case cases[] = {
        {"  abc123 ", "abc123"},
        {"https://h.example/api/v1/client/subscribe?token= t1 &flag=x", "t1"},
        {"https://h.example/s/t2", "t2"},
        {"https://h.example/x/s/t3?other=1", "t3"},
        {"https://h.example/s/", ""},
        {"https://h.example/api?app_grant=g", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenFromInput(QString::fromUtf8(c.in)), QString::fromUtf8(c.token)) << c.in;
}

TEST(GrantAndBases, PortAndOriginRules) {
    EXPECT_TRUE(isGrantUrl("https://h.example/api/v1/client/subscribe?token=t&app_grant=g"));
    // A grant of only blanks counts as none, and the next case shows that a link without a scheme
    // is refused too.
    EXPECT_FALSE(isGrantUrl("https://h.example/?app_grant=%20"));
    EXPECT_FALSE(isGrantUrl("h.example/?app_grant=g"));
    EXPECT_EQ(originOf("https://h.example:8443/a?b=1"), "https://h.example:8443");
    EXPECT_EQ(originOf("https://h.example/a"), "https://h.example");
    // The port is replaced whatever it was, and the path is dropped; a scheme other than a web one
    // gives an empty string.
    EXPECT_EQ(port8443Variant("https://h.example:9000/p"), "https://h.example:8443");
    EXPECT_EQ(port8443Variant("ftp://h.example"), "");
    EXPECT_TRUE(isSubscribeBase("https://h.example:8443", "direct.example"));
    // A subscription base needs both port 8443 and a host other than the direct one, so each of
    // these two cases breaks one condition.
    EXPECT_FALSE(isSubscribeBase("https://direct.example:8443", "direct.example"));
    EXPECT_FALSE(isSubscribeBase("https://h.example", "direct.example"));
    // Only port 8443 is removed; another port such as 9443 belongs to the panel and stays.
    EXPECT_EQ(panelBaseOf("https://h.example:8443/x"), "https://h.example");
    EXPECT_EQ(panelBaseOf("https://h.example:9443"), "https://h.example:9443");
    // Empty entries and the direct host are skipped, a missing scheme becomes https, and port 8443
    // is set on what remains.
    EXPECT_EQ(panelBasesFrom("https://s1.example", "", "s2.example:8443", "direct.example"),
              (QStringList{"https://s1.example:8443", "https://s2.example:8443"}));
    EXPECT_EQ(panelBasesFrom("", "https://direct.example", "", "direct.example"), QStringList{});
}

TEST(SubscribePath, EncodesTokenAndLocale) {
    // The base gives only its origin, so /ignored is lost. The space becomes + and the real plus
    // %2B, since a bare plus would be read back as a space.
    const QString url = subscribePath("https://s.example:8443/ignored", "a b+c", {-3, "zh_CN"});
    EXPECT_EQ(url,
              "https://s.example:8443/api/v1/client/subscribe?token=a+b%2Bc&flag=ovra&tz=-3&lang=zh_CN"
              "&rule_caps=udp_port");
    EXPECT_EQ(subscribePath("", "t", {}), "");
    EXPECT_EQ(withSkipSrs(withDefaultFlag("https://s.example/x?a=1")),
              "https://s.example/x?a=1&flag=ovra&skip_srs=1");
    // A flag already in the link is kept, not doubled or replaced.
    EXPECT_EQ(withDefaultFlag("https://s.example/x?flag=z"), "https://s.example/x?flag=z");
}

TEST(SubscribeUrlFromGrant, LinkHostOnPort8443OrPathTokenOnFirstBase) {
    EXPECT_EQ(subscribeUrlFromGrant("https://link.example/api/v1/client/subscribe?token=t&app_grant=g",
                                    "https://s1.example", "direct.example"),
              "https://link.example:8443/api/v1/client/subscribe?token=t&app_grant=g");
    // A link without a path gets the subscription path, and its grant is kept.
    EXPECT_EQ(subscribeUrlFromGrant("https://link.example?app_grant=g", "", "direct.example"),
              "https://link.example:8443/api/v1/client/subscribe?app_grant=g");
    // Here the token sits in the path, so the address is rebuilt on the first base, which is on
    // port 8443, and the link's flag and grant are carried over.
    const QUrl fromToken(subscribeUrlFromGrant("https://link.example/s/tok9?app_grant=g&flag=f",
                                               "https://s1.example:8443", "direct.example"));
    EXPECT_EQ(fromToken.host(), "s1.example");
    EXPECT_EQ(fromToken.path(), "/api/v1/client/subscribe");
    const QUrlQuery q(fromToken);
    EXPECT_EQ(q.queryItemValue("token"), "tok9");
    EXPECT_EQ(q.queryItemValue("flag"), "f");
    EXPECT_EQ(q.queryItemValue("rule_caps"), "udp_port");
    EXPECT_EQ(q.queryItemValue("app_grant"), "g");
    // The first built-in base is not a subscription base: the link's own host serves.
    EXPECT_EQ(QUrl(subscribeUrlFromGrant("https://link.example/s/tok9", "https://s1.example", "x")).port(),
              8443);
    EXPECT_EQ(subscribeUrlFromGrant("not a url", "", ""), "");
}

}  // namespace
}  // namespace brenlow::account
