/*
 * Judges, from the growth of counters and the text of the last error, whom a failure is charged
 * to. Small text classifiers sort the error into families; the decisions below combine a family
 * with thresholds and with signs that payload still moves. The functions keep no state, so the
 * caller supplies the differences and limits how often it acts on an answer.
 */
#include "connection/stats/health_rules.hpp"

#include <initializer_list>

namespace brenlow::connection::health {

namespace {

// Only the error is lower-cased, so needles must be written in lower case. They are decoded as
// UTF-8 because some are Chinese system messages.
bool containsAny(const QString& lastErr, std::initializer_list<const char*> needles) {
    const QString lower = lastErr.toLower();
    for (const char* n : needles)
        if (lower.contains(QString::fromUtf8(n))) return true;
    return false;
}

bool isTimeoutLike(const QString& lastErr) { return containsAny(lastErr, {"dial timeout", "i/o timeout"}); }

// A node whose server process is gone refuses every dial; that is as much the node's fault as a
// dial that times out.
bool isRefusedDial(const QString& lastErr) {
    return containsAny(
        lastErr, {"connection refused", "actively refused", "积极拒绝", "os error 111", "os error 10061"});
}

}  // namespace

bool isFirstByteStallError(const QString& lastErr) {
    return containsAny(lastErr, {"first-byte timeout", "first-byte stall", "likely dead tunnel", "reverse-mux stall"});
}

bool isPathFailureError(const QString& lastErr) {
    return containsAny(lastErr, {"early eof", "unexpected end of file", "tls handshake eof", "os error 10065",
                                 "无法连接的主机", "no route to host", "host unreachable", "network is unreachable",
                                 "network unreachable"});
}

// These texts are also in isPathFailureError, so one error can point both at the node and at the
// local network; callers must test the local case first.
bool isLocalUnreachableError(const QString& lastErr) {
    return containsAny(lastErr, {"os error 10065", "无法连接的主机", "no route to host", "host unreachable",
                                 "network is unreachable", "network unreachable"});
}

bool isAnytlsLandingFailure(const QString& lastErr) {
    return containsAny(lastErr, {"anytls_landing_connect_failed", "anytls_landing_tls_failed",
                                 "anytls_uot_landing_establishment_failed"});
}

bool isOvra2UotFailure(const QString& lastErr) { return containsAny(lastErr, {"ovra2_uot_establishment_failed"}); }

bool isProtocolEstablishFailure(const QString& lastErr) {
    return isAnytlsLandingFailure(lastErr) || isOvra2UotFailure(lastErr);
}

bool isOvraType(const QString& type) { return type == QLatin1String("ovra_v2") || type == QLatin1String("ovra"); }

bool errorMatchesNodeType(const QString& lastErr, const QString& type) {
    const QString t = type.trimmed().toLower();
    // An unknown node type matches every error, so a missing type does not hide a failure.
    if (t.isEmpty()) return true;
    if (isAnytlsLandingFailure(lastErr)) return t == QLatin1String("anytls");
    const bool uot = isOvra2UotFailure(lastErr);
    // An error that names a protocol counts only for nodes of that protocol, because it may stem
    // from another node's connection; one that names none counts for any type.
    if (!uot && containsAny(lastErr, {"morph"})) return t == QLatin1String("morph");
    if (!uot && !containsAny(lastErr, {"ovra2", "ovra_v2"})) return true;
    return isOvraType(t);
}

// Each family has its own threshold: one new protocol establishment failure is enough, a refused
// websocket upgrade needs two, and timeouts, stalls, path failures and refusals need three. Two
// new "dial timeout" errors therefore give false, three give true.
bool dialFailureCountsAgainstNode(qint64 dialErrDelta, const QString& lastErr, const QString& type) {
    if (!errorMatchesNodeType(lastErr, type)) return false;
    if (isProtocolEstablishFailure(lastErr)) return dialErrDelta > 0;
    if (isFirstByteStallError(lastErr) ||
        containsAny(lastErr, {"dial timeout", "connection timed out", "i/o timeout"}) ||
        isPathFailureError(lastErr) || isRefusedDial(lastErr))
        return dialErrDelta > 2;
    if (containsAny(lastErr, {"ws upgrade: http error: 403", "websocket protocol error: handshake not finished"}))
        return dialErrDelta > 1;
    return false;
}

// DNS or pump counters that still grow show that apps are sending into the TUN, while no payload
// and no TCP forwarding comes of it.
bool needsTunRebuild(bool isTun, const Deltas& d, const QString& lastErr) {
    return isTun && d.dialErr > 2 && !isFirstByteStallError(lastErr) && isTimeoutLike(lastErr) && d.rx < 1 &&
           d.tx < 1 && d.tcp < 1 && (d.dns > 0 || d.pumpIn > 0 || d.pumpOut > 0);
}

bool isLocalEgressFailure(bool isTun, const Deltas& d, const QString& lastErr) {
    return isTun && d.dialErr > 2 && isLocalUnreachableError(lastErr) && d.tcp < 1 && d.rx < 1 && d.tx < 1;
}

bool shouldPenalizeForDialErrors(bool isTun, const Deltas& d, const QString& lastErr, const QString& type) {
    // A stall that calls for a TUN rebuild is charged to the TUN, so the node is spared.
    if (needsTunRebuild(isTun, d, lastErr)) return false;
    if (!dialFailureCountsAgainstNode(d.dialErr, lastErr, type)) return false;
    // A protocol establishment failure counts even while traffic flows; other errors need payload
    // and TCP forwarding at a standstill.
    return isProtocolEstablishFailure(lastErr) || (d.rx < 1 && d.tx < 1 && d.tcp < 1);
}

bool shouldPenalizeForFirstByteStall(const Deltas& d, const QString& selectedType) {
    return d.firstByteStall > 2 && isOvraType(selectedType) && d.rx < 1 && d.tx < 1;
}

// The first test that matches names the reason, so the order matters. "recover" is reached only
// when the conditions of needsTunRebuild hold too.
QString tunStallSkipReason(bool isTun, const Deltas& d, const QString& lastErr) {
    if (!isTun) return QStringLiteral("not_windows_tun");
    if (d.dialErr < 3) return QStringLiteral("dial_delta_lt_3");
    if (isLocalEgressFailure(isTun, d, lastErr)) return QStringLiteral("local_egress_failure");
    if (isFirstByteStallError(lastErr)) return QStringLiteral("first_byte_stall");
    if (!isTimeoutLike(lastErr))
        return isPathFailureError(lastErr) ? QStringLiteral("dial_path_failure") : QStringLiteral("not_timeout_like");
    if (d.rx > 0 || d.tx > 0) return QStringLiteral("payload_moving");
    if (d.tcp > 0) return QStringLiteral("tcp_forwarding");
    if (d.dns > 0 || d.pumpIn > 0 || d.pumpOut > 0) return QStringLiteral("recover");
    return QStringLiteral("pump_idle");
}

}  // namespace brenlow::connection::health
