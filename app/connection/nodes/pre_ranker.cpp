#include "connection/nodes/pre_ranker.hpp"

#include <QAbstractSocket>
#include <QObject>
#include <QSslSocket>

#include <algorithm>
#include <memory>
#include <optional>

namespace brenlow::connection {

using foundation::Callback;
using foundation::Clock;
using foundation::ServerNode;
using foundation::Task;

namespace {

// One connect attempt: the node's answer, an error or the limit settles it.
struct ProbeAttempt {
    QSslSocket* socket = nullptr;
    foundation::TimerHandle timer;
    Callback<qint64>::Resolve resolve;
    qint64 startedMs = 0;
    std::optional<qint64> connectedMs;

    void settle(qint64 ms) {
        if (!resolve) return;
        auto done = std::exchange(resolve, nullptr);
        timer.cancel();
        if (socket) {
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            socket->deleteLater();
            socket = nullptr;
        }
        done(ms);
    }
};

}  // namespace

Task<qint64> tcpConnectProbe(Clock& clock, QString host, int port) {
    Callback<qint64> call([&clock, host, port](Callback<qint64>::Resolve resolve) {
        auto attempt = std::make_shared<ProbeAttempt>();
        attempt->resolve = std::move(resolve);
        attempt->startedMs = clock.monotonicMs();
        attempt->socket = new QSslSocket();
        // A stopped or wedged node still completes TCP handshakes from its kernel's backlog: only
        // an answer to the opening flight (a server hello, an alert, a close) shows that it runs.
        // Its certificate is not checked here; the latency is that of the connect.
        attempt->socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        // A node far away needs one round trip for the connect and another for its answer: the
        // answer's window starts with the connection, so a live node over a slow path is not
        // ranked unreachable.
        QObject::connect(attempt->socket, &QAbstractSocket::connected, attempt->socket, [attempt, &clock] {
            attempt->connectedMs = std::max<qint64>(0, clock.monotonicMs() - attempt->startedMs);
            attempt->timer.cancel();
            attempt->timer = clock.startTimer(kTlsAnswerLimitMs, [attempt] { attempt->settle(-1); });
        });
        QObject::connect(attempt->socket, &QSslSocket::encrypted, attempt->socket,
                         [attempt] { attempt->settle(attempt->connectedMs.value_or(-1)); });
        QObject::connect(
            attempt->socket, &QAbstractSocket::errorOccurred, attempt->socket,
            [attempt](QAbstractSocket::SocketError) { attempt->settle(attempt->connectedMs.value_or(-1)); });
        attempt->timer = clock.startTimer(kTcpProbeLimitMs, [attempt] { attempt->settle(-1); });
        attempt->socket->connectToHostEncrypted(host, static_cast<quint16>(port));
    });
    const qint64 ms = co_await call;
    co_return ms;
}

PreRanker::PreRanker(foundation::LogService& log, Clock& clock)
    : PreRanker(log,
                [&clock](QString host, int port) { return tcpConnectProbe(clock, std::move(host), port); }) {}

Task<qint64> PreRanker::probeCandidate(ServerNode node) {
    const QString host = node.server.trimmed();
    if (host.isEmpty() || node.port < 1 || node.port > 65535) {
        log_.logWarn(QStringLiteral("PreRank"), QStringLiteral("bad endpoint tag=") + node.name +
                                                    QStringLiteral(" endpoint=") + host + QLatin1Char(':') +
                                                    QString::number(node.port) + QStringLiteral("/direct"));
        co_return -1;
    }
    const int port = static_cast<int>(node.port);
    // Both connects run at once; the faster success counts.
    Task<qint64> first = probe_(host, port);
    Task<qint64> second = probe_(host, port);
    const qint64 a = co_await first;
    const qint64 b = co_await second;
    if (a >= 0 && b >= 0) co_return std::min(a, b);
    co_return a >= 0 ? a : b;
}

namespace {

// Owned by the probes in flight only: when a caller stops waiting and the probes are dropped,
// the run goes with them.
struct PreRankRun {
    std::vector<ServerNode> candidates;
    LatencyMap results;
    std::size_t next = 0;
    int inFlight = 0;
    Callback<LatencyMap>::Resolve complete;
};

struct Pump {
    // Starting a probe may finish it at once; the window is refilled either way.
    static void fill(PreRanker* self, const std::shared_ptr<PreRankRun>& run,
                     Task<qint64> (*probe)(PreRanker*, ServerNode)) {
        while (run->inFlight < kPreRankParallel && run->next < run->candidates.size()) {
            const ServerNode node = run->candidates[run->next++];
            ++run->inFlight;
            probeOne(self, run, node, probe);
        }
        if (run->inFlight == 0 && run->next >= run->candidates.size() && run->complete)
            std::exchange(run->complete, nullptr)(run->results);
    }
    static Task<void> probeOne(PreRanker* self, std::shared_ptr<PreRankRun> run, ServerNode node,
                               Task<qint64> (*probe)(PreRanker*, ServerNode)) {
        Task<qint64> attempt = probe(self, node);
        const qint64 ms = co_await attempt;
        run->results[node.name] = ms;
        --run->inFlight;
        fill(self, run, probe);
    }
};

}  // namespace

Task<LatencyMap> PreRanker::runPreRank(std::vector<ServerNode> candidates) {
    if (candidates.empty()) co_return LatencyMap{};
    Callback<LatencyMap> finished([this, candidates](Callback<LatencyMap>::Resolve resolve) {
        auto run = std::make_shared<PreRankRun>();
        run->candidates = candidates;
        run->complete = std::move(resolve);
        Pump::fill(this, run,
                   [](PreRanker* self, ServerNode node) { return self->probeCandidate(std::move(node)); });
    });
    co_return co_await finished;
}

}  // namespace brenlow::connection
