/*
 * Checks the text helpers that the system proxy code builds on, with plain strings in and values
 * out, and with no registry, command or event loop involved. Proxy entries and lists are turned
 * into endpoints and compared, hosts are sorted into the kinds shown in log lines, and registry
 * number text becomes integers. Command output is decoded, joined and cut to a length fit for a
 * log line. Cases sit in tables where inputs differ only slightly, so a new edge case is normally
 * one more row.
 */
#include "connection/system_proxy/proxy_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "connection/tessel/core_service_client.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

// The host is taken as written, with no lower-casing, so an expected endpoint must already be in
// the parser's normal form: "localhost" for an input of LOCALHOST.
ProxyEndpoint ep(const char* host, std::optional<int> port) {
    return {QString::fromUtf8(host), port};
}

TEST(ProxyText, ParsesProxyEntriesAsWindowsStoresThem) {
    struct Case {
        const char* text;
        std::optional<ProxyEndpoint> want;
    };
    // A port that is not a number rejects the whole entry, but port 0 keeps the host and drops the
    // port. A scheme before "=" or "://", quotes and IPv6 brackets are stripped, and the host
    // comes out in lower case.
    const Case cases[] = {
        {"127.0.0.1:7890", ep("127.0.0.1", 7890)},
        {"  http=127.0.0.1:7890  ", ep("127.0.0.1", 7890)},
        {"\"127.0.0.1:7890\"", ep("127.0.0.1", 7890)},
        {"socks=\"LOCALHOST:1080\"", ep("localhost", 1080)},
        {"Proxy.Example.COM", ep("proxy.example.com", std::nullopt)},
        {"http://corp.example:8080", ep("corp.example", 8080)},
        {"[::1]:7890", ep("::1", 7890)},
        {"127.0.0.1:0", ep("127.0.0.1", std::nullopt)},
        {"127.0.0.1:7890=", std::nullopt},  // the only "=" is last: parsed whole, and fails
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"http=", std::nullopt},
        {"host:notaport", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseProxyEndpoint(QString::fromUtf8(c.text)), c.want) << c.text;
}

TEST(ProxyText, ListsMatchOnHostAndPort) {
    const QString perScheme = QStringLiteral("http=127.0.0.1:7890;https=127.0.0.1:7890");
    EXPECT_EQ(firstProxyEndpoint(perScheme), ep("127.0.0.1", 7890));
    // The empty first entry and the unparsable "bad:port" are both passed over, so the third entry
    // is the first endpoint.
    EXPECT_EQ(firstProxyEndpoint(QStringLiteral(";bad:port;10.0.0.1:3128")), ep("10.0.0.1", 3128));
    EXPECT_EQ(firstProxyEndpoint(QStringLiteral(";;")), std::nullopt);

    const QString two = QStringLiteral("10.0.0.1:3128;127.0.0.1:7890");
    EXPECT_TRUE(proxyListContains(two, ep("127.0.0.1", 7890)));
    EXPECT_FALSE(proxyListContains(two, ep("127.0.0.1", 7891)));
    EXPECT_FALSE(proxyListContains(QString(), ep("127.0.0.1", 7890)));
    // No port matches only no port.
    EXPECT_TRUE(proxyListContains(QStringLiteral("corp.example"), ep("corp.example", std::nullopt)));
    EXPECT_FALSE(proxyListContains(QStringLiteral("corp.example:80"), ep("corp.example", std::nullopt)));
}

TEST(ProxyText, HostKindsAndTheAppTarget) {
    // "1.2.3" has three parts instead of four, so it is no IPv4 address and counts as a domain.
    const std::pair<const char*, const char*> kinds[] = {
        {"127.0.0.1", "loopback"}, {"LOCALHOST", "loopback"},       {"::1", "loopback"}, {"10.1.2.3", "ipv4"},
        {"fe80::1", "ipv6"},       {"proxy.example.com", "domain"}, {"1.2.3", "domain"},
    };
    for (const auto& [host, kind] : kinds)
        EXPECT_EQ(proxyHostKind(QString::fromUtf8(host)), kind) << host;
    EXPECT_EQ(describeProxyTarget(), "kind=loopback port=7890");
    EXPECT_EQ(describeProxyTarget(QStringLiteral("corp.example")), "kind=domain port=-");
    EXPECT_EQ(describeProxyTarget(QStringLiteral("")), "kind=unknown port=-");
}

TEST(ProxyText, RegistryNumbers) {
    // The 0x prefix may be in either case and means base 16, so 0X1F is 16 + 15 = 31. A prefix
    // without digits gives no number instead of 0.
    EXPECT_EQ(parseRegistryInt(QStringLiteral("0x1")), 1);
    EXPECT_EQ(parseRegistryInt(QStringLiteral("  1 ")), 1);
    EXPECT_EQ(parseRegistryInt(QStringLiteral("0X1F")), 31);
    EXPECT_EQ(parseRegistryInt(QStringLiteral("0")), 0);
    EXPECT_EQ(parseRegistryInt(QStringLiteral("yes")), std::nullopt);
    EXPECT_EQ(parseRegistryInt(QStringLiteral("0x")), std::nullopt);
    EXPECT_EQ(parseRegistryInt(std::nullopt), std::nullopt);
}

TEST(ProxyText, CommandOutputIsCompactedForLogs) {
    const CommandText r{1, QStringLiteral("  line one\r\n\r\n  line\ttwo "), QStringLiteral("\nerr\n")};
    // The two streams are joined with a newline and only the outer ends are trimmed. The blank
    // before the break and the empty line stay, since the error text itself starts with a newline.
    EXPECT_EQ(commandOutputText(r), "line one\r\n\r\n  line\ttwo \n\nerr");
    EXPECT_EQ(compactCommandOutput(r), "line one line two err");

    // Cut above 481 characters, to 480; the service manager's results above 1201, to 1200.
    struct Cut {
        bool sc;
        int length, kept;
        bool ellipsis;
    } cuts[] = {
        {false, 480, 480, false}, {false, 481, 481, false},  {false, 482, 480, true},
        {false, 5000, 480, true}, {true, 1201, 1201, false}, {true, 1202, 1200, true},
    };
    // One character over the limit is let through: 481 stays whole, while 482 becomes 480 plus the
    // dots. The raw-bytes overload takes its limit as an argument and follows the same rule at
    // 1200.
    for (const auto& c : cuts) {
        const QString text(c.length, QLatin1Char('x'));
        QString out;
        if (c.sc) {
            const std::string bytes(static_cast<std::size_t>(c.length), 'x');
            platform::CommandOutput raw;
            raw.out.assign(bytes.begin(), bytes.end());
            out = compactCommandOutput(raw, 1200);
        } else {
            out = compactCommandOutput(CommandText{0, text, QString()});
        }
        EXPECT_EQ(out, QString(c.kept, QLatin1Char('x')) + (c.ellipsis ? "..." : ""))
            << c.sc << " " << c.length;
    }
    // There is no one-character allowance here: 601 is cut to 600 already.
    EXPECT_EQ(compactLogText(QString(601, QLatin1Char('y'))), QString(600, QLatin1Char('y')) + "...");

    platform::CommandOutput raw;
    raw.out = {'o', 'k', 0xff};
    EXPECT_EQ(commandText(raw).out, QStringLiteral("ok\uFFFD"));  // malformed UTF-8 is replaced
}

}  // namespace
}  // namespace brenlow::connection
