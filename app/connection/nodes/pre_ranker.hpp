#pragma once
// The quick reachability pre-rank of a connect's start candidates: each node's endpoint gets two
// simultaneous probes (a connect of at most 700 ms, then the node's answer within 700 ms), the
// faster success counts, -1 when both failed.
// At most 16 nodes are probed at once. A caller that stops waiting leaves the probes to finish
// into a result nobody reads.

#include <QString>

#include <functional>
#include <vector>

#include "connection/nodes/selection_caches.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

inline constexpr qint64 kTcpProbeLimitMs = 700;
// The node's answer to the opening TLS flight, counted from the established connection: one more
// round trip, so it gets a window as long as the connect's own.
inline constexpr qint64 kTlsAnswerLimitMs = 700;
inline constexpr int kPreRankParallel = 16;

// Milliseconds from the start of the attempt to the established TCP connection (at most 700 ms),
// counted only when the node also answers the opening TLS flight (a hello, an alert or a close)
// within 700 ms of the connect; -1 on refusal, resolution failure, or a node that takes the
// connection and stays silent. The socket is closed as soon as the attempt is settled.
foundation::Task<qint64> tcpConnectProbe(foundation::Clock& clock, QString host, int port);

class PreRanker {
  public:
    using Probe = std::function<foundation::Task<qint64>(QString host, int port)>;

    PreRanker(foundation::LogService& log, Probe probe) : log_(log), probe_(std::move(probe)) {}
    // With real TCP connects timed on `clock`.
    PreRanker(foundation::LogService& log, foundation::Clock& clock);

    foundation::Task<LatencyMap> runPreRank(std::vector<foundation::ServerNode> candidates);

  private:
    foundation::Task<qint64> probeCandidate(foundation::ServerNode node);

    foundation::LogService& log_;
    Probe probe_;
};

}  // namespace brenlow::connection
