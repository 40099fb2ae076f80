#pragma once
// The decisions of the statistics analysis over the change between two full analyses: whether a
// growth of dial errors or first-byte stalls is the node's fault (fail over), the local TUN data
// plane's (rebuild it) or the local network's (stop the TUN session), and why a TUN stall check
// was skipped. The texts are tessel's `lastErr`; the tests match them in lower case.

#include <QString>

namespace brenlow::connection::health {

// Changes since the previous full analysis.
struct Deltas {
    qint64 dialErr = 0;
    qint64 rx = 0;
    qint64 tx = 0;
    qint64 dns = 0;
    qint64 tcp = 0;
    qint64 udp = 0;
    qint64 pumpIn = 0;
    qint64 pumpOut = 0;
    qint64 firstByteStall = 0;
};

bool isFirstByteStallError(const QString& lastErr);
bool isPathFailureError(const QString& lastErr);
bool isLocalUnreachableError(const QString& lastErr);
bool isAnytlsLandingFailure(const QString& lastErr);
bool isOvra2UotFailure(const QString& lastErr);
bool isProtocolEstablishFailure(const QString& lastErr);
bool isOvraType(const QString& type);
bool errorMatchesNodeType(const QString& lastErr, const QString& type);
bool dialFailureCountsAgainstNode(qint64 dialErrDelta, const QString& lastErr, const QString& type);

bool needsTunRebuild(bool isTun, const Deltas& d, const QString& lastErr);
bool isLocalEgressFailure(bool isTun, const Deltas& d, const QString& lastErr);
bool shouldPenalizeForDialErrors(bool isTun, const Deltas& d, const QString& lastErr, const QString& type);
bool shouldPenalizeForFirstByteStall(const Deltas& d, const QString& selectedType);
QString tunStallSkipReason(bool isTun, const Deltas& d, const QString& lastErr);

}  // namespace brenlow::connection::health
