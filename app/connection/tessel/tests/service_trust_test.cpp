// Who may answer on the service port, and that a connection whose answering side fails the check
// carries nothing: no token, no request.
#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

#include "connection/tessel/control_api.hpp"
#include "connection/tessel/core_service_client.hpp"
#include "foundation/clock.hpp"
#include "loopback_listener.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using Owner = ServiceTrust::Owner;

// An owner is a process id, if known, and a uid. Uid 0, the service's uid or the service's own
// process id is each enough alone: Owner{77, 1000} passes when the service's pid is 77, although
// 1000 is neither 0 nor 4242. A refusal names the pid when there is one and falls back to the uid,
// as for Owner{nullopt, 1000}.
TEST(ServiceTrust, RootOrTheServicesAccountOrItsProcessMayHoldThePort) {
    ServiceTrust trust;
    trust.serviceUid = 4242;
    struct Case {
        const char* name;
        std::optional<Owner> owner;
        std::optional<qint64> servicePid;
        const char* refusal;  // none when trusted
    };
    const Case cases[] = {
        {"root, its process out of sight", Owner{std::nullopt, 0}, std::nullopt, nullptr},
        {"the service's account", Owner{std::nullopt, 4242}, std::nullopt, nullptr},
        {"the service's process under another account", Owner{77, 1000}, 77, nullptr},
        {"another account, its process out of sight", Owner{std::nullopt, 1000}, 77,
         "service port 53490 is held by another program (uid 1000)"},
        {"another process of another account", Owner{78, 1000}, 77,
         "service port 53490 is held by another program (pid 78)"},
        {"no service process known", Owner{77, 1000}, std::nullopt,
         "service port 53490 is held by another program (pid 77)"},
        {"nothing listens", std::nullopt, 77, "service port 53490 has no listener the app can identify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no service pid to compare, an owner's pid proves nothing, so Owner{77, 1000} is
        // refused in that case.
        const auto refused = trust.refusal(53490, c.owner, c.servicePid);
        if (!c.refusal)
            EXPECT_FALSE(refused.has_value()) << refused->toStdString();
        else
            EXPECT_EQ(refused.value_or(QString()).toStdString(), c.refusal);
    }
}

// A loopback listener that keeps every byte it is sent and answers each request with `reply`.
struct RawListener : corekit::LoopbackListener {
    // Collects over all connections and is not cleared in between, so a later look at its start
    // also shows whether an earlier connection wrote anything.
    QByteArray received;
    QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

    RawListener()
        : LoopbackListener([this](const QByteArray& chunk, const QByteArray&) -> std::optional<QByteArray> {
              received += chunk;
              // A request may come in several pieces; without a reply the listener goes on
              // collecting until the blank line that ends the headers.
              if (!received.contains("\r\n\r\n")) return std::nullopt;
              return reply;
          }) {}
};

using corekit::settle;

TEST(ServiceConnections, EachConnectionIsCheckedOnItsOwnEndsBeforeAnythingIsWritten) {
    RawListener listener;
    ControlApiBase base;
    LoopbackControlApi api(foundation::systemClock(), base);
    // The check holds its own shares of this state, so the state lives as long as `base` keeps the
    // check.
    auto seen = std::make_shared<std::vector<ConnectionEnds>>();
    auto mutex = std::make_shared<std::mutex>();
    auto refuse = std::make_shared<bool>(true);
    // A text returned by the check refuses the connection and becomes the error of the request;
    // nullopt lets it through.
    base.set(listener.base(), QStringLiteral("secret-token"), [seen, mutex, refuse](const ConnectionEnds& ends) {
        std::lock_guard lock(*mutex);
        seen->push_back(ends);
        return *refuse ? std::optional<QString>(QStringLiteral("service port is held by another program"))
                       : std::nullopt;
    });

    // The body carries a secret of its own, so the empty `received` below covers the request's
    // content as well as the token.
    auto refused = api.post(QStringLiteral("/urltest"), R"({"nodes":[{"password":"node-secret"}]})", 3000);
    ASSERT_TRUE(settle(refused));
    ASSERT_FALSE(refused.result().has_value());
    EXPECT_EQ(refused.result().error().text, "service port is held by another program");
    // Gives the listener a turn to read bytes that might have been sent; without it the emptiness
    // below could just mean that nothing had been read yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(listener.received.isEmpty()) << listener.received.toStdString();
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->at(0).peerPort, listener.server.serverPort());
    EXPECT_EQ(seen->at(0).localPort, listener.lastPeerPort) << "the check sees this very connection";

    *refuse = false;
    auto sent = api.get(QStringLiteral("/stats"), 3000);
    ASSERT_TRUE(settle(sent));
    ASSERT_TRUE(sent.result().has_value()) << sent.result().error().text.toStdString();
    EXPECT_EQ(sent.result()->status, 200);
    EXPECT_EQ(sent.result()->body, "{\"ok\":true}");
    // Holds only if the refused request left no byte before this one.
    EXPECT_TRUE(listener.received.startsWith("GET /stats HTTP/1.1\r\n")) << listener.received.toStdString();
    EXPECT_TRUE(listener.received.contains("Authorization: Bearer secret-token\r\n"));
    ASSERT_EQ(seen->size(), 2u) << "a new connection, checked again";
    // A different local port shows that the check got the ends of the new connection and not the
    // ones it saw before.
    EXPECT_NE(seen->at(1).localPort, seen->at(0).localPort);
}

TEST(ServiceConnections, AStreamedReplyArrivesLineByLine) {
    RawListener listener;
    // The chunk borders fall inside the lines on purpose of the test: 6 bytes {"a":1, then 4 bytes
    // that close the first line and open the second, then 9 that end in the middle of the third,
    // then 5. Three whole lines must come out of these four chunks, without their line feeds.
    listener.reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\n{\"a\":1\r\n4\r\n}\n{\"\r\n9\r\nb\":2}\n{\"c\r\n5\r\n\":3}\n\r\n0\r\n\r\n";
    ControlApiBase base;
    LoopbackControlApi api(foundation::systemClock(), base);
    base.set(listener.base(), QStringLiteral("tok"), [](const ConnectionEnds&) { return std::optional<QString>(); });
    QList<QByteArray> lines;
    // The callback writes to a local by reference, so the request has to settle before the test
    // ends. It returns nullopt for each line, which lets the stream run on.
    auto streamed = api.postLines(QStringLiteral("/urltest"), "{}", 3000, 3000, [&](const QByteArray& line) {
        lines << line;
        return std::optional<QString>();
    });
    ASSERT_TRUE(settle(streamed));
    ASSERT_TRUE(streamed.result().has_value()) << streamed.result().error().text.toStdString();
    EXPECT_EQ(lines, (QList<QByteArray>{R"({"a":1})", R"({"b":2})", R"({"c":3})"}));
    EXPECT_TRUE(listener.received.endsWith("\r\n\r\n{}")) << listener.received.toStdString();
}

}  // namespace
}  // namespace brenlow::connection
