#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "foundation/clock.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"
#include "update/body_stream.hpp"
#include "update/update_service.hpp"

namespace brenlow::update {
namespace {

using testing::waitUntil;

// A server of ours on loopback that answers one GET with a head and then sends the body only
// when told, so the test decides when body data arrives against a manual clock.
class HeldBodyServer {
  public:
    HeldBodyServer() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { client_ = server_.nextPendingConnection(); });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/installer").arg(server_.serverPort())); }
    bool answerHead(int length) {
        if (!waitUntil([&] { return client_ && client_->bytesAvailable() > 0; })) return false;
        client_->readAll();
        client_->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n");
        return true;
    }
    void send(const QByteArray& bytes) { client_->write(bytes); }
    bool requestArrived() {
        return waitUntil([&] { return client_ && client_->bytesAvailable() > 0; });
    }

  private:
    QTcpServer server_;
    QTcpSocket* client_ = nullptr;
};

// Reads the body until `bytes` of it have arrived; false when it ended or failed first.
bool readUpTo(BodyStream& stream, qint64 bytes, qint64& received) {
    while (received < bytes) {
        auto reading = stream.next();
        if (!waitUntil([&] { return reading.done(); })) return false;
        if (!reading.result() || reading.result()->isEmpty()) return false;
        received += reading.result()->size();
    }
    return true;
}

TEST(BodyStreamTest, TheIdleLimitCountsFromTheLastBodyData) {
    foundation::ManualClock clock;
    HeldBodyServer server;
    BodyStream stream(clock, "GET", server.url(), {}, BodyStream::Limits{15'000, 5'000});
    ASSERT_TRUE(server.answerHead(3000));
    auto heading = stream.head();
    ASSERT_TRUE(waitUntil([&] { return heading.done(); }));
    ASSERT_TRUE(heading.result().has_value());

    qint64 received = 0;
    server.send(QByteArray(1000, 'a'));
    ASSERT_TRUE(readUpTo(stream, 1000, received));
    // Quiet spells shorter than the limit, longer than it together: the body goes on.
    clock.advance(3000);
    server.send(QByteArray(1000, 'b'));
    ASSERT_TRUE(readUpTo(stream, 2000, received));
    clock.advance(3000);
    auto waiting = stream.next();
    ASSERT_FALSE(waitUntil([&] { return waiting.done(); }, 200));
    clock.advance(1999);
    ASSERT_FALSE(waitUntil([&] { return waiting.done(); }, 200));
    // A full limit without data since the last piece ends it.
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return waiting.done(); }));
    ASSERT_FALSE(waiting.result().has_value());
    EXPECT_EQ(waiting.result().error().text(), "TimeoutException: no body data for 5000 ms");
}

TEST(BodyStreamTest, AResponseHeadIsAwaited15Seconds) {
    const UpdateSettings defaults;
    for (const BodyStream::Limits limits :
         {BodyStream::Limits{}, BodyStream::Limits{defaults.headTimeoutMs, defaults.idleTimeoutMs}}) {
        foundation::ManualClock clock;
        HeldBodyServer server;  // takes the request and never answers it
        BodyStream stream(clock, "GET", server.url(), {}, limits);
        auto heading = stream.head();
        ASSERT_TRUE(server.requestArrived());
        clock.advance(14'999);
        ASSERT_FALSE(waitUntil([&] { return heading.done(); }, 200));
        clock.advance(1);
        ASSERT_TRUE(waitUntil([&] { return heading.done(); }));
        ASSERT_FALSE(heading.result().has_value());
        EXPECT_EQ(heading.result().error().text(), "TimeoutException: no response within 15000 ms");
    }
}

}  // namespace
}  // namespace brenlow::update
