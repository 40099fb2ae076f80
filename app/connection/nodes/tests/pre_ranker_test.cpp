/*
 * Tests the TCP reachability probe over real loopback sockets and the pre-ranker over a scripted
 * replacement for that probe. In the probe tests two notions of time run side by side: the Qt
 * event loop moves the sockets, while the clock handed to the probe, real or manual, decides when
 * a limit expires. The pre-ranker tests open no socket. Each scripted call parks its resolver in a
 * queue, the test settles the calls in an order it picks, and the ranker's progress is checked
 * right after each settlement without turning the event loop.
 */
#include "connection/nodes/pre_ranker.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using foundation::Callback;
using foundation::LogService;
using foundation::ManualClock;
using foundation::ServerNode;
using foundation::Task;

// Gives up on real elapsed time, whatever clock the probe uses, so a task that never finishes
// makes the caller's assertion fail instead of hanging the run. With a ManualClock this loop moves
// socket events only; probe limits stay frozen until the test advances the clock.
template <class T>
bool spinUntilDone(const Task<T>& task, int limitMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!task.done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return task.done();
}

// The port is a qint64 so that a test can pass values such as 65536 that do not fit a TCP port.
ServerNode endpoint(const char* tag, const char* server, qint64 port) {
    ServerNode n;
    n.name = tag;
    n.type = "anytls";
    n.server = server;
    n.port = port;
    return n;
}

// A listening socket that nobody accepts from: what a stopped node looks like from outside, its
// kernel still completing the TCP handshakes.
struct SilentListener {
    int fd = -1;
    // Stays 0 until every setup step has succeeded, so a test detects a failed setup by checking
    // this field.
    quint16 port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The steps run left to right and stop at the first failure. Binding with port 0 lets the
        // kernel choose a free port, and getsockname then overwrites addr with the chosen one.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        // Also closes a descriptor whose bind or listen failed, since the constructor returns
        // early without cleaning up.
        if (fd >= 0) ::close(fd);
    }
};

TEST(TcpConnectProbe, TimesANodeThatAnswersAndFailsOneThatIsClosedOrSilent) {
    // Answers the opening flight by closing, as a node does with a hello it does not take.
    QTcpServer answering;
    ASSERT_TRUE(answering.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&answering, &QTcpServer::newConnection, [&answering] {
        // One signal may stand for several queued connections, so the loop drains them until null.
        // Each socket is the context of its own handler, which ties the connection to that
        // socket's lifetime.
        while (QTcpSocket* s = answering.nextPendingConnection())
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->disconnectFromHost(); });
    });
    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    // The port must be read before close(). Afterwards nothing listens there, and the connect is
    // refused.
    const quint16 closedPort = gone.serverPort();
    gone.close();

    auto& clock = foundation::systemClock();
    // All three probes start before the first wait, so they share the event loop and their waits
    // overlap.
    Task<qint64> ok = tcpConnectProbe(clock, "127.0.0.1", answering.serverPort());
    Task<qint64> hung = tcpConnectProbe(clock, "127.0.0.1", silent.port);
    Task<qint64> refused = tcpConnectProbe(clock, "127.0.0.1", closedPort);
    ASSERT_TRUE(spinUntilDone(ok));
    ASSERT_TRUE(spinUntilDone(hung));
    ASSERT_TRUE(spinUntilDone(refused));
    // Zero is a valid latency here: a loopback connect can take less than one millisecond.
    EXPECT_GE(ok.result(), 0);
    EXPECT_LE(ok.result(), kTcpProbeLimitMs);
    EXPECT_EQ(hung.result(), -1) << "a node that takes connections and never answers is not reachable";
    EXPECT_EQ(refused.result(), -1);
}

TEST(TcpConnectProbe, GivesUpAtTheLimit) {
    // The event loop does not turn here, so the connect cannot complete: only the limit ends it.
    ManualClock clock;
    // The server does listen, so the -1 below cannot come from a refused connect.
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    Task<qint64> probe = tcpConnectProbe(clock, "127.0.0.1", open.serverPort());
    clock.advance(kTcpProbeLimitMs);
    ASSERT_TRUE(probe.done());
    EXPECT_EQ(probe.result(), -1);
}

TEST(TcpConnectProbe, TheNodesAnswerHasAWindowOfItsOwnAfterTheConnect) {
    // The event loop turns only where the test lets it, so the manual clock stands for a slow path.
    ManualClock clock;
    QTcpServer node;
    ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
    // Filled in connection order: index 0 belongs to the first probe and index 1 to the second.
    std::vector<QTcpSocket*> taken;
    QObject::connect(&node, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = node.nextPendingConnection())
            taken.push_back(s);
    });
    // Bytes waiting at the node show that the probe has noticed its connect and sent its opening
    // flight. Only then may the manual clock move on, or the added time would count towards the
    // connect instead of the answer. The wait itself is bounded in real time.
    const auto helloArrived = [&](std::size_t i) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000 && (taken.size() <= i || taken[i]->bytesAvailable() == 0))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return taken.size() > i && taken[i]->bytesAvailable() > 0;
    };

    // A node 500 ms away: the connect takes one round trip, its answer another.
    Task<qint64> far = tcpConnectProbe(clock, "127.0.0.1", node.serverPort());
    // Advanced before the event loop turns, so the probe sees its connect complete at 500 ms,
    // which becomes the result.
    clock.advance(500);
    ASSERT_TRUE(helloArrived(0));
    clock.advance(500);
    ASSERT_FALSE(far.done()) << "a node that answers 1 s after the start was given up";
    taken[0]->disconnectFromHost();
    ASSERT_TRUE(spinUntilDone(far));
    EXPECT_EQ(far.result(), 500) << "the latency is that of the connect";

    // A node that takes the connection and stays silent: 700 ms after the connect it is unreachable.
    Task<qint64> silent = tcpConnectProbe(clock, "127.0.0.1", node.serverPort());
    clock.advance(300);
    ASSERT_TRUE(helloArrived(1));
    // The connect ended at 300 ms, so the answer window runs to 300 + 700 = 1000 ms. This stops at
    // 999, and the next step of 1 ms closes it. The first probe was still alive 1000 ms after its
    // start because only 500 ms of its window had passed.
    clock.advance(kTlsAnswerLimitMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(silent.done());
    clock.advance(1);
    ASSERT_TRUE(silent.done());
    EXPECT_EQ(silent.result(), -1);
}

// A probe that answers when the test says so.
struct ScriptedProbe {
    struct Call {
        QString host;
        int port;
        Callback<qint64>::Resolve resolve;
    };
    std::deque<Call> calls;  // references stay valid while a resolve queues more calls
    // The returned function keeps a pointer to this object, which must therefore stay in place and
    // outlive every user of the function.
    PreRanker::Probe fn() {
        return [this](QString host, int port) -> Task<qint64> {
            auto* self = this;
            Callback<qint64> wait([self, host, port](Callback<qint64>::Resolve r) {
                self->calls.push_back({host, port, std::move(r)});
            });
            // The coroutine lambda captures nothing and takes the callback as a parameter, which
            // is moved into the coroutine frame. A capture would live in the temporary lambda
            // object and dangle once this statement ends.
            return [](Callback<qint64> c) -> Task<qint64> { co_return co_await c; }(std::move(wait));
        };
    }
};

// Declaration order matters: log needs clock, and ranker needs log and probe, so each is built
// before its users and destroyed after them.
struct PreRank : ::testing::Test {
    ManualClock clock;
    LogService log{clock, [](const QString&) {}, {}};
    ScriptedProbe probe;
    PreRanker ranker{log, probe.fn()};
};

TEST_F(PreRank, BadEndpointsGiveMinusOneWithoutAConnect) {
    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535, and the third host is
    // blank once trimmed.
    Task<LatencyMap> run =
        ranker.runPreRank({endpoint("zero", "198.51.100.1", 0), endpoint("big", "198.51.100.1", 65536),
                           endpoint("blank", "  ", 443)});
    ASSERT_TRUE(run.done());
    EXPECT_EQ(run.result(), (LatencyMap{{"zero", -1}, {"big", -1}, {"blank", -1}}));
    EXPECT_TRUE(probe.calls.empty());
    int warnings = 0;
    for (const auto& e : log.snapshot())
        if (e.tag == "PreRank" && e.message.startsWith("bad endpoint tag=")) ++warnings;
    EXPECT_EQ(warnings, 3);

    Task<LatencyMap> none = ranker.runPreRank({});
    ASSERT_TRUE(none.done());
    EXPECT_TRUE(none.result().empty());
}

TEST_F(PreRank, TwoConnectsPerNodeTheFasterSuccessCounts) {
    Task<LatencyMap> run =
        ranker.runPreRank({endpoint("one", " 198.51.100.7 ", 8443), endpoint("none", "h", 1)});
    // Two nodes with two connects each give four calls, grouped by node: 0 and 1 for "one", 2 and
    // 3 for "none".
    ASSERT_EQ(probe.calls.size(), 4u);
    EXPECT_EQ(probe.calls[0].host, QString("198.51.100.7"));
    EXPECT_EQ(probe.calls[0].port, 8443);
    // A plain minimum of -1 and 25 would report the failure; the expected 25 shows that failures
    // are left out of the comparison.
    probe.calls[0].resolve(-1);
    probe.calls[1].resolve(25);
    probe.calls[2].resolve(-1);
    EXPECT_FALSE(run.done());
    probe.calls[3].resolve(-1);
    ASSERT_TRUE(run.done());
    EXPECT_EQ(run.result(), (LatencyMap{{"one", 25}, {"none", -1}}));
}

TEST_F(PreRank, AtMostSixteenNodesAreProbedAtOnce) {
    std::vector<ServerNode> nodes;
    for (int i = 0; i < 17; ++i)
        nodes.push_back(endpoint(qPrintable(QString("n%1").arg(i)), "h", 100 + i));
    Task<LatencyMap> run = ranker.runPreRank(nodes);
    // Sixteen nodes with two connects each make 32 calls; the seventeenth node has to wait for a
    // free slot.
    ASSERT_EQ(probe.calls.size(), 32u);
    probe.calls[4].resolve(10);  // n2's first connect: n2 is still in flight
    EXPECT_EQ(probe.calls.size(), 32u);
    probe.calls[5].resolve(12);
    ASSERT_EQ(probe.calls.size(), 34u);
    // Ports are 100 + i, so 116 identifies n16, the node that was waiting.
    EXPECT_EQ(probe.calls[32].port, 116);
    for (std::size_t i = 0; i < probe.calls.size(); ++i)
        if (i != 4 && i != 5) probe.calls[i].resolve(50);
    ASSERT_TRUE(run.done());
    EXPECT_EQ(run.result().size(), 17u);
    EXPECT_EQ(run.result().at("n2"), 10);
}

}  // namespace
}  // namespace brenlow::connection
