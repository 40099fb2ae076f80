/*
 * Turns tessel's statistics object into traffic and memory figures and watches the connection's
 * health. updateTrafficStats derives speeds from successive byte totals; analyse takes such a
 * sample, compares the counters with those of the previous analysis in prev_, writes a diagnostic
 * line and runs the checks for data plane stalls, dial errors and first-byte stalls. Those checks
 * act through the hooks, which ask for a failover, a TUN rebuild or a stop of the TUN session.
 * Failover requests share the limit in penaltyAllowed. reset clears the figures and limits of the
 * previous connection, so it belongs before the first sample of a new one.
 */
#include "connection/stats/stats_health.hpp"

#include <algorithm>
#include <cmath>

#include "connection/stats/stats_values.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using foundation::NodeListState;

namespace {

const QString kTunnel = QStringLiteral("Tunnel");

QString num(qint64 v) { return QString::number(v); }
QString boolText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// A counter that went down means tessel restarted: the new value is the change.
qint64 resetAwareDelta(qint64 now, qint64 before) { return now >= before ? now - before : now; }

// "in=a/bms/cms out=... q=... qdrop=n fd=.../...ms"
QString tunPressureFigures(const json::object& s) {
    // One member name gives three figures: the name itself, then with "Ms" and with "MaxMs" added.
    // A count of 4 with 120 and 60 prints as "4/120ms/60ms".
    auto group = [&s](const char* count) {
        const std::string base(count);
        return num(intMember(s, base)) + QLatin1Char('/') + num(intMember(s, base + "Ms")) + QStringLiteral("ms/") +
               num(intMember(s, base + "MaxMs")) + QStringLiteral("ms");
    };
    return QStringLiteral("in=") + group("tunIngressBackpressure") + QStringLiteral(" out=") +
           group("tunTcpWriteBackpressure") + QStringLiteral(" q=") + group("tunTcpWriteQueueBackpressure") +
           QStringLiteral(" qdrop=") + num(intMember(s, "tunTcpWriteQueueDrops")) + QStringLiteral(" fd=") +
           group("tunTcpWriteFdBackpressure");
}

// " tcp=idle/target+pending h/m=... err=... stale= wake= lastIdleMs= pools=" for one pool group.
QString poolGroup(const json::object& s, const std::string& p, const char* label) {
    // The prefix p selects the group: with "ovra2Tcp" the first figure is read from
    // "ovra2TcpPoolIdle" and the last from "ovra2TcpPools". The members in the statistics must
    // keep this naming for both groups.
    return QLatin1Char(' ') + QLatin1String(label) + QLatin1Char('=') + num(intMember(s, p + "PoolIdle")) +
           QLatin1Char('/') + num(intMember(s, p + "PoolTargetIdle")) + QLatin1Char('+') +
           num(intMember(s, p + "PoolPending")) + QStringLiteral(" h/m=") + num(intMember(s, p + "PoolHits")) +
           QLatin1Char('/') + num(intMember(s, p + "PoolMisses")) + QStringLiteral(" err=") +
           num(intMember(s, p + "PoolDialErrors")) + QLatin1Char('/') + num(intMember(s, p + "PoolDialTimeouts")) +
           QStringLiteral(" stale=") + num(intMember(s, p + "PoolStale")) + QStringLiteral(" wake=") +
           num(intMember(s, p + "PoolWakeRefills")) + QStringLiteral(" lastIdleMs=") +
           num(intMember(s, p + "PoolLastOpenAfterIdleMs")) + QStringLiteral(" pools=") + num(intMember(s, p + "Pools"));
}

}  // namespace

// Any hook may be left empty; each is tested before it is called, and the action it stands for is
// then left out.
StatsHealth::StatsHealth(foundation::Clock& clock, foundation::LogService& log, StatsHealthHooks hooks)
    : clock_(clock), log_(log), hooks_(std::move(hooks)) {}

// The byte totals and the sample time go together: without a sample time the next sample has no
// interval to compute a speed from, so old totals cannot produce a false speed. Warm-up starts
// again as well. Clearing the penalty tag and time lets a new connection fail over without waiting
// out the pause of the last one.
void StatsHealth::reset() {
    analysisCount_ = 0;
    stallCount_ = 0;
    prev_ = {};
    prevRx_ = prevTx_ = 0;
    prevSampleAt_.reset();
    warmUp_ = true;
    peakDl_ = peakUl_ = 0;
    conns_ = 0;
    earlyConfirmed_ = false;
    lastSelectedTag_.clear();
    lastPenalizedTag_.clear();
    lastPenaltyAt_.reset();
    traffic_ = {};
}

TrafficStats StatsHealth::updateTrafficStats(const json::object& s) {
    // The choice depends on whether the short member is present, not on its value, so an "rx" of 0
    // is taken as 0 and does not fall back to "rxBytes".
    const qint64 rx = s.contains("rx") ? intMember(s, "rx") : intMember(s, "rxBytes");
    const qint64 tx = s.contains("tx") ? intMember(s, "tx") : intMember(s, "txBytes");
    const double coreDl = realMember(s, "dlMbps"), coreUl = realMember(s, "ulMbps");
    const qint64 now = clock_.monotonicMs();

    double dl = 0, ul = 0;
    bool computed = false;
    if (prevSampleAt_) {
        const qint64 ms = now - *prevSampleAt_;
        // An interval under half a second would exaggerate the speed, and a total that went down
        // would make it negative; in both cases tessel's own rates are used instead.
        if (ms >= 500 && rx >= prevRx_ && tx >= prevTx_) {
            const double seconds = static_cast<double>(ms) / 1000.0;
            // Bytes to megabits per second: 1,250,000 bytes more over 2,000 ms is 1,250,000 * 8 /
            // 2 / 1,000,000 = 5 Mbps.
            dl = static_cast<double>(rx - prevRx_) * 8 / seconds / 1'000'000;
            ul = static_cast<double>(tx - prevTx_) * 8 / seconds / 1'000'000;
            computed = true;
        } else {
            dl = coreDl;
            ul = coreUl;
        }
    }
    // Stored on every path, so after a counter restart the next sample is measured from the new,
    // lower total.
    prevRx_ = rx;
    prevTx_ = tx;
    prevSampleAt_ = now;

    // The first computed sample spans the start-up and is dropped.
    if (!computed) {
        // Until a speed has been computed, tessel's own rates are suppressed too. With samples at
        // 0, 2 and 4 s, the first has no interval, the second is computed but dropped, and the
        // third is the first that can show a speed.
        if (warmUp_) dl = ul = 0;
    } else if (warmUp_) {
        warmUp_ = false;
        dl = ul = 0;
    } else {
        // Only computed speeds raise the peaks; rates taken over from tessel are shown but leave
        // the peaks alone.
        peakDl_ = std::max(peakDl_, dl);
        peakUl_ = std::max(peakUl_, ul);
    }
    // A sample without the member keeps the last known number of connections and does not drop it
    // to zero.
    if (s.contains("conns")) conns_ = intMember(s, "conns");
    traffic_ = TrafficStats{rx, tx, dl, ul, peakDl_, peakUl_, conns_};
    return traffic_;
}

std::optional<MemoryFigures> StatsHealth::updateMemoryFigures(const json::object& s) {
    const MemoryFigures next{realMember(s, "physFootprint"), realMember(s, "peakMB"), realMember(s, "availMB")};
    // The comparison is with the last figures returned, not with the last sample, so a slow drift
    // still gets through. A footprint going 50.00, 50.06, 50.12 gives nothing at the second sample
    // and new figures at the third. One figure that moved is enough to return all three.
    const bool moved = std::abs(next.footprintMb - memory_.footprintMb) >= 0.1 ||
                       std::abs(next.peakMb - memory_.peakMb) >= 0.1 ||
                       std::abs(next.availMb - memory_.availMb) >= 1.0;
    if (!moved) return std::nullopt;
    memory_ = next;
    return next;
}

// Grants a failover and records it in the same call, so call it after the health rule has said
// yes; asking early would use up the grant. A tag that was penalised is refused until the
// selection changes, and any other tag for 30 s after the last grant: at 29,999 ms it is refused,
// at 30,000 ms allowed.
bool StatsHealth::penaltyAllowed(const QString& tag) {
    if (tag.isEmpty() || tag == lastPenalizedTag_) return false;
    const qint64 now = clock_.monotonicMs();
    if (lastPenaltyAt_ && now - *lastPenaltyAt_ < 30'000) return false;
    lastPenalizedTag_ = tag;
    lastPenaltyAt_ = now;
    return true;
}

bool StatsHealth::isManualNodeMode(const NodeListState& list) const {
    // A chosen region means that the node was not fixed by hand, even with the automatic mode off.
    return !list.autoMode && list.selectedRegion.trimmed().isEmpty() && !list.selectedTag.isEmpty();
}

// The selected tag is matched against node names. When none matches, the empty type makes
// errorMatchesNodeType accept every error, while isOvraType refuses it, so dial errors can still
// lead to a failover but first-byte stalls cannot.
QString StatsHealth::selectedNodeType(const NodeListState& list) const {
    for (const auto& n : list.nodes)
        if (n.name == list.selectedTag) return foundation::nodeTypeOf(n);
    return {};
}

// The order is fixed: differences from prev_ first, then the diagnostic line, then the three
// checks, and the new counters are stored at the end. The first check that is granted a failover
// makes penaltyAllowed refuse the same tag to the later ones, so a node that shows several
// symptoms at once is penalised once.
void StatsHealth::analyse(const json::object& s, const TrafficStats& sample) {
    // Read once, so that the tag, the node type and the manual mode used below come from the same
    // state of the list.
    const NodeListState list = hooks_.nodeList ? hooks_.nodeList() : NodeListState{};
    const QString tag = list.selectedTag;
    // A new selection lifts the block on the penalised tag, so a node that is chosen again later
    // can be penalised again. The 30 s pause is kept, which stops a quick run through the list.
    if (tag != lastSelectedTag_) {
        lastSelectedTag_ = tag;
        lastPenalizedTag_.clear();
    }
    const qint64 rx = sample.rxBytes, tx = sample.txBytes, conns = sample.conns;
    const double dl = sample.dlMbps, ul = sample.ulMbps;
    const bool running = flagMember(s, "running") || intMember(s, "status") == 1;
    const qint64 dnsQ = intMember(s, "dnsQ"), tcpFwd = intMember(s, "tcpFwd"), udpFwd = intMember(s, "udpFwd");
    const qint64 pumpIn = intMember(s, "pumpIn"), pumpOut = intMember(s, "pumpOut");
    const qint64 dialErr = intMember(s, "dialErr"), poolClosed = intMember(s, "poolClosed");
    const qint64 firstByteStall = intMember(s, "firstByteStall"), pumpDrop = intMember(s, "pumpDrop");
    const qint64 tcpAborted = intMember(s, "tcpAborted");
    const qint64 tunIn = intMember(s, "tunIngressBackpressure"), tunOut = intMember(s, "tunTcpWriteBackpressure");
    const qint64 tunQDrops = intMember(s, "tunTcpWriteQueueDrops");
    const QString lastErr = textMember(s, "lastErr"), lastFbs = textMember(s, "lastFirstByteStall");
    const QString lastPumpDrop = textMember(s, "lastPumpDrop");
    const bool geoip = flagMember(s, "srsGeoipLoaded"), geosite = flagMember(s, "srsGeositeLoaded");
    const qint64 missTimeout = intMember(s, "sniffMissTimeout"), missParse = intMember(s, "sniffMissParse");
    const qint64 missNp = intMember(s, "sniffMissNotProtocol"), missNoSni = intMember(s, "sniffMissNoSni");
    const qint64 poolHits = intMember(s, "ovra2PoolHits"), poolMisses = intMember(s, "ovra2PoolMisses");
    const qint64 poolDialErrors = intMember(s, "ovra2PoolDialErrors");
    const qint64 poolDialTimeouts = intMember(s, "ovra2PoolDialTimeouts");
    const qint64 poolStale = intMember(s, "ovra2PoolStale"), poolWake = intMember(s, "ovra2PoolWakeRefills");

    health::Deltas d;
    // These are plain differences: a dialErr that falls from 40 to 2 gives -38, which is below
    // every growth threshold, so the lower total is not reported as new errors.
    d.dialErr = dialErr - prev_.dialErr;
    d.rx = rx - prev_.rx;
    d.tx = tx - prev_.tx;
    d.dns = dnsQ - prev_.dnsQ;
    d.tcp = tcpFwd - prev_.tcpFwd;
    d.udp = udpFwd - prev_.udpFwd;
    d.pumpIn = pumpIn - prev_.pumpIn;
    d.pumpOut = pumpOut - prev_.pumpOut;
    d.firstByteStall = firstByteStall - prev_.firstByteStall;
    const qint64 dPumpDrop = pumpDrop - prev_.pumpDrop, dAborted = tcpAborted - prev_.tcpAborted;
    const qint64 dTunIn = tunIn - prev_.tunIngressBackpressure, dTunOut = tunOut - prev_.tunTcpWriteBackpressure;
    const qint64 dTunQDrops = tunQDrops - prev_.tunTcpWriteQueueDrops, dPoolClosed = poolClosed - prev_.poolClosed;
    // Here a counter that went down counts with its new value: from 120 to 5 gives 5, where a
    // plain difference would give -115 and hide the five misses.
    const qint64 dMissTimeout = resetAwareDelta(missTimeout, prev_.sniffMissTimeout);
    const qint64 dMissParse = resetAwareDelta(missParse, prev_.sniffMissParse);
    const qint64 dMissNp = resetAwareDelta(missNp, prev_.sniffMissNotProtocol);
    const qint64 dMissNoSni = resetAwareDelta(missNoSni, prev_.sniffMissNoSni);
    const qint64 dHits = resetAwareDelta(poolHits, prev_.poolHits);
    const qint64 dMisses = resetAwareDelta(poolMisses, prev_.poolMisses);
    const qint64 dPoolDialErrors = resetAwareDelta(poolDialErrors, prev_.poolDialErrors);
    const qint64 dPoolDialTimeouts = resetAwareDelta(poolDialTimeouts, prev_.poolDialTimeouts);
    const qint64 dStale = resetAwareDelta(poolStale, prev_.poolStale);
    const qint64 dWake = resetAwareDelta(poolWake, prev_.poolWakeRefills);

    // A repeated text is not news by itself; a repeat that comes with more failures is caught by
    // dialErrGrew.
    const bool newLastErr = !lastErr.isEmpty() && lastErr != prev_.lastErr;
    const bool dialErrGrew = d.dialErr > 0;
    // A changed stall text is enough for the warning below even when the count did not grow; a
    // failover still needs the count to grow by at least three.
    const bool newFirstByteStall = d.firstByteStall >= 1 || (!lastFbs.isEmpty() && lastFbs != prev_.lastFirstByteStall);
    // Either direction is enough: 16 KiB since the previous analysis, or a speed above 0.15 Mbps.
    // Smaller amounts may be keep-alives, so they do not clear a stall.
    const bool trafficMoving = d.rx > 16383 || d.tx > 16383 || dl > 0.15 || ul > 0.15;
    if (trafficMoving) earlyConfirmed_ = false;
    const bool poolChanged = dMisses > 0 || dPoolDialErrors > 0 || dPoolDialTimeouts > 0 || dStale > 0 || dWake > 0;
    // One timeout or one missing SNI is already news, while "not protocol" needs five. Parse
    // misses count from ten, and only when the two other kinds did not grow: 12 parse misses
    // together with 3 "not protocol" are no anomaly.
    const bool sniffAnomaly =
        dMissTimeout > 0 || dMissNoSni > 0 || dMissNp > 4 || (dMissParse >= 10 && dMissNp == 0 && dMissNoSni == 0);
    const QString effRouting = geoip ? QStringLiteral("rule") : QStringLiteral("proxy_all");
    const QString srsState = geoip && geosite ? QStringLiteral("ok") : QStringLiteral("missing");
    // True when geoip is loaded and geosite is not. With geoip missing the routing counts as
    // "proxy_all", so that case is not reported here.
    const bool rulesHalfLoaded = effRouting == QLatin1String("rule") && srsState == QLatin1String("missing");

    // Diagnostic line: the first analyses of a moving connection always, later only on news.
    const bool quiet = analysisCount_ > 3 || (rx < 1 && tx < 1 && dnsQ < 1 && tcpFwd < 1);
    // Anything in this list gets the line written even when the connection is otherwise quiet. The
    // half-loaded rules are a lasting state and not a change, so they bring the line at each
    // analysis until geosite is loaded.
    const bool happened = dialErrGrew || newLastErr || dPoolClosed >= 1 || newFirstByteStall || poolChanged ||
                          dPumpDrop >= 1 || dAborted >= 1 || dTunIn >= 1 || dTunOut >= 1 || dTunQDrops >= 1 ||
                          sniffAnomaly || rulesHalfLoaded;
    if (!quiet || happened) {
        QString line = QStringLiteral("run=") + boolText(running) + QStringLiteral(" tick=") + num(intMember(s, "sentTick")) +
                       QStringLiteral(" conns=") + num(conns);
        line += QStringLiteral(" | ↓") + formatMbps(dl) + QStringLiteral(" ↑") + formatMbps(ul) +
                QStringLiteral(" Mbps (peak ↓") + formatMbps(sample.peakDlMbps) + QStringLiteral(" ↑") +
                formatMbps(sample.peakUlMbps) + QStringLiteral(") | rx=") + formatBytes(rx) + QStringLiteral(" tx=") +
                formatBytes(tx);
        line += QStringLiteral(" | routing eff=") + effRouting + QStringLiteral(" srs=") + srsState;
        line += QStringLiteral(" | dnsQ=") + num(dnsQ) + QStringLiteral(" tcpFwd=") + num(tcpFwd) +
                QStringLiteral(" udpFwd=") + num(udpFwd) + QStringLiteral(" pumpIn=") + num(pumpIn) +
                QStringLiteral(" pumpOut=") + num(pumpOut) + QStringLiteral(" dialErr=") + num(dialErr);
        if (poolClosed > 0) line += QStringLiteral(" poolClosed=") + num(poolClosed);
        if (firstByteStall > 0) line += QStringLiteral(" firstByteStall=") + num(firstByteStall);
        if (pumpDrop > 0) line += QStringLiteral(" pumpDrop=") + num(pumpDrop);
        if (tunIn > 0 || tunOut > 0 || tunQDrops > 0) line += QStringLiteral(" tunBp=") + tunPressureFigures(s);
        // The pool part is left out without ovra2 pools, and the split into tcp and uot appears
        // only when at least one of those pools exists.
        if (intMember(s, "ovra2Pools") > 0) {
            line += QStringLiteral(" | ovra2 pool=pools=") + num(intMember(s, "ovra2Pools")) + QStringLiteral(" idle=") +
                    num(intMember(s, "ovra2PoolIdle")) + QStringLiteral(" pending=") +
                    num(intMember(s, "ovra2PoolPending")) + QStringLiteral(" target=") +
                    num(intMember(s, "ovra2PoolTargetIdle")) + QStringLiteral(" hit=") + num(poolHits) +
                    QStringLiteral(" miss=") + num(poolMisses) + QStringLiteral(" dialErr=") + num(poolDialErrors) +
                    QStringLiteral(" dialTo=") + num(poolDialTimeouts) + QStringLiteral(" stale=") + num(poolStale) +
                    QStringLiteral(" wake=") + num(poolWake) + QStringLiteral(" lastIdleMs=") +
                    num(intMember(s, "ovra2PoolLastOpenAfterIdleMs"));
            if (intMember(s, "ovra2TcpPools") + intMember(s, "ovra2UotPools") > 0)
                line += poolGroup(s, "ovra2Tcp", "tcp") + poolGroup(s, "ovra2Uot", "uot");
            // The figures before this are running totals; these are the changes since the previous
            // analysis, and they show whether misses and errors are recent.
            line += QStringLiteral(" Δ=hit+") + num(dHits) + QStringLiteral(" miss+") + num(dMisses) +
                    QStringLiteral(" dialErr+") + num(dPoolDialErrors) + QStringLiteral(" dialTo+") +
                    num(dPoolDialTimeouts) + QStringLiteral(" stale+") + num(dStale) + QStringLiteral(" wake+") +
                    num(dWake);
        }
        line += QStringLiteral(" | split direct=") + num(intMember(s, "routeDirect")) + QStringLiteral(" proxy=") +
                num(intMember(s, "routeProxy")) + QStringLiteral(" literal=") + num(intMember(s, "routeLiteral")) +
                QStringLiteral(" dnsCN=") + num(intMember(s, "compassCN")) + QStringLiteral(" dnsPxy=") +
                num(intMember(s, "compassPxy"));
        line += QStringLiteral(" | sniff tls=") + num(intMember(s, "sniffTls")) + QStringLiteral(" http=") +
                num(intMember(s, "sniffHttp")) + QStringLiteral(" miss=") + num(intMember(s, "sniffMiss")) +
                QStringLiteral("(to=") + num(missTimeout) + QStringLiteral(" eof=") + num(intMember(s, "sniffMissEof")) +
                QStringLiteral(" err=") + num(intMember(s, "sniffMissError")) + QStringLiteral(" parse=") +
                num(missParse) + QStringLiteral(" np=") + num(missNp) + QStringLiteral(" noSni=") + num(missNoSni) +
                QStringLiteral(") override=") + num(intMember(s, "sniffOverride"));
        line += QStringLiteral(" skip fake=") + num(intMember(s, "sniffSkipFakeip")) + QStringLiteral(" v6=") +
                num(intMember(s, "sniffSkipNonIpv4")) + QStringLiteral(" geoip=") +
                num(intMember(s, "sniffSkipGeoip")) + QStringLiteral(" port=") + num(intMember(s, "sniffSkipPort")) +
                QStringLiteral(" cache=") + num(intMember(s, "sniffSkipCache")) + QStringLiteral(" domain=") +
                num(intMember(s, "sniffSkipDomain"));
        if (sniffAnomaly)
            line += QStringLiteral(" Δsniff=to+") + num(dMissTimeout) + QStringLiteral(" parse+") + num(dMissParse) +
                    QStringLiteral(" np+") + num(dMissNp) + QStringLiteral(" noSni+") + num(dMissNoSni);
        line += QStringLiteral(" | aborted=") + num(tcpAborted);
        line += QStringLiteral(" | buf tracked=") + num(intMember(s, "trackedBufBytes")) + QStringLiteral(" tcpSock=") +
                num(intMember(s, "tcpActiveSockets")) + QLatin1Char('/') + num(intMember(s, "tcpSocketBufBytes")) +
                QStringLiteral(" tcpCtl=") + num(intMember(s, "tcpControlBufBytes")) + QStringLiteral(" relay=") +
                num(intMember(s, "relayActive")) + QLatin1Char('/') + num(intMember(s, "relayBufBytes")) +
                QStringLiteral(" udpFlow=") + num(intMember(s, "udpFlowCount")) + QStringLiteral(" q=") +
                num(intMember(s, "udpQueuedPackets")) + QStringLiteral(" anytls=") +
                num(intMember(s, "anytlsSessions")) + QLatin1Char('/') + num(intMember(s, "anytlsStreams")) +
                QStringLiteral(" log=") + num(intMember(s, "logRingBytes")) + QStringLiteral(" fakeip=") +
                num(intMember(s, "fakeIpEntries"));
        line += QStringLiteral(" | mem=") + QString::number(realMember(s, "physFootprint"), 'f', 1) +
                QLatin1Char('/') + QString::number(realMember(s, "peakMB"), 'f', 1) + QStringLiteral("MB avail=") +
                QString::number(realMember(s, "availMB"), 'f', 0) + QStringLiteral("MB");
        log_.logInfo(kTunnel, line);
    }

    // Runs at every analysis, not just on news, because it also has to see the healthy ones to end
    // its count of stalled analyses in a row.
    dataPlaneStall(s, d, running, conns, trafficMoving, tag, list);

    if (dialErrGrew) dialErrors(s, d, conns, tag, selectedNodeType(list));

    if (newFirstByteStall) {
        const QString type = selectedNodeType(list);
        const QString kind =
            health::isOvraType(type) ? QStringLiteral("Ovra2 reverse-mux stall") : QStringLiteral("Relay first-byte stall");
        QString line = kind + QStringLiteral(": firstByteStall=") + num(firstByteStall);
        if (!lastFbs.isEmpty()) line += QStringLiteral(" last=") + lastFbs;
        line += QStringLiteral(" Δstall=") + num(d.firstByteStall) + QStringLiteral(" Δrx=") + num(d.rx) +
                QStringLiteral(" Δtx=") + num(d.tx) + QStringLiteral(" Δtcp=") + num(d.tcp);
        log_.logWarn(kTunnel, line);
        // The rule comes before penaltyAllowed, so a burst that is too small or a node of another
        // type does not use up the grant.
        if (health::shouldPenalizeForFirstByteStall(d, type) && penaltyAllowed(tag) && hooks_.requestPenaltyFailover)
            hooks_.requestPenaltyFailover(QStringLiteral("ovra2 first-byte stall burst: +") + num(d.firstByteStall));
    }

    // Dropped packets are logged as information and lead to no action, since they tell of pressure
    // in the pump and not of a bad node.
    if (dPumpDrop > 0) {
        QString line = QStringLiteral("pump backpressure: +") + num(dPumpDrop) + QStringLiteral(" drops");
        if (!lastPumpDrop.isEmpty()) line += QStringLiteral(" reason=") + lastPumpDrop;
        log_.logInfo(kTunnel, line);
    }

    // Stored last, because everything above compares with the previous values. A counter that gets
    // a difference above must be stored here too; otherwise the same growth would be counted again
    // at each analysis.
    prev_.dnsQ = dnsQ;
    prev_.tcpFwd = tcpFwd;
    prev_.udpFwd = udpFwd;
    prev_.pumpIn = pumpIn;
    prev_.pumpOut = pumpOut;
    prev_.rx = rx;
    prev_.tx = tx;
    prev_.dialErr = dialErr;
    prev_.firstByteStall = firstByteStall;
    prev_.poolClosed = poolClosed;
    prev_.poolHits = poolHits;
    prev_.poolMisses = poolMisses;
    prev_.poolDialErrors = poolDialErrors;
    prev_.poolDialTimeouts = poolDialTimeouts;
    prev_.poolStale = poolStale;
    prev_.poolWakeRefills = poolWake;
    prev_.pumpDrop = pumpDrop;
    prev_.tcpAborted = tcpAborted;
    prev_.tunIngressBackpressure = tunIn;
    prev_.tunTcpWriteBackpressure = tunOut;
    prev_.tunTcpWriteQueueDrops = tunQDrops;
    prev_.sniffMissTimeout = missTimeout;
    prev_.sniffMissParse = missParse;
    prev_.sniffMissNotProtocol = missNp;
    prev_.sniffMissNoSni = missNoSni;
    prev_.lastErr = lastErr;
    prev_.lastFirstByteStall = lastFbs;
}

void StatsHealth::dataPlaneStall(const json::object& s, const health::Deltas& d, bool running, qint64 conns,
                                 bool trafficMoving, const QString& tag, const NodeListState& list) {
    // Asks for enough demand that missing payload means something. Twelve new DNS queries alone
    // are too few, since lookups can be mere background noise; with four new TCP forwards beside
    // them they count.
    const bool enoughDemand = conns >= 16 || d.tcp >= 12 || d.udp >= 8 || d.pumpIn >= 512 || d.pumpOut >= 512 ||
                              (d.dns >= 12 && (d.tcp > 3 || d.pumpIn > 127 || d.pumpOut > 127));
    const bool hasConnections = conns >= 1 || intMember(s, "relayActive") > 0;
    const bool activity = d.dns > 0 || d.tcp > 0 || d.udp > 0 || d.pumpIn > 0;
    // One analysis that lacks any of the conditions, or that sees traffic move, starts the count
    // again, so only stalled analyses in a row add up. Twenty open connections without new
    // activity are idle, not stalled.
    if (!(running && hasConnections && activity && enoughDemand) || trafficMoving) {
        stallCount_ = 0;
        earlyConfirmed_ = false;
        return;
    }
    ++stallCount_;
    // The first two stalled analyses pass in silence, as a short pause can look the same. From the
    // third on each is logged, while the failover below is tied to exactly the third.
    if (stallCount_ <= 2) return;

    const bool tunUnderPressure = flagMember(s, "tunUnderPressure");
    const QString lastErr = textMember(s, "lastErr"), lastFbs = textMember(s, "lastFirstByteStall");
    QString line = QStringLiteral("Data plane stall: conns=") + num(conns) + QStringLiteral(" dnsQ=") +
                   num(intMember(s, "dnsQ")) + QStringLiteral(" tcpFwd=") + num(intMember(s, "tcpFwd")) +
                   QStringLiteral(" udpFwd=") + num(intMember(s, "udpFwd")) + QStringLiteral(" Δdns=") + num(d.dns) +
                   QStringLiteral(" Δtcp=") + num(d.tcp) + QStringLiteral(" Δudp=") + num(d.udp) +
                   QStringLiteral(" Δin=") + num(d.pumpIn) + QStringLiteral(" Δout=") + num(d.pumpOut) +
                   QStringLiteral(" but rx/tx not growing tunPressure=") + boolText(tunUnderPressure) +
                   QStringLiteral(" tunBp=") + tunPressureFigures(s) + QStringLiteral(" earlyConfirmed=") +
                   boolText(earlyConfirmed_);
    if (!lastErr.isEmpty()) line += QStringLiteral(" lastErr=") + lastErr;
    if (!lastFbs.isEmpty()) line += QStringLiteral(" firstByteStall=") + lastFbs;
    log_.logInfo(kTunnel, line);

    // Acts once per stall, at its third analysis; a TUN under pressure is slow, not dead.
    if (stallCount_ == 3 && !tunUnderPressure) {
        const QString reason = QStringLiteral("data plane stall: rx/tx not growing");
        // A node picked by hand is kept: the event records what would have been done, and
        // penaltyAllowed is not asked, so no penalty is noted for the tag.
        if (isManualNodeMode(list)) {
            log_.logEvent(QStringLiteral("NodeAuto"), {{"phase", "node_penalty_suppressed"},
                                                       {"reason", "manual_node_failover_paused"},
                                                       {"penaltyReason", reason.toStdString()},
                                                       {"selectedTag", tag.toStdString()},
                                                       {"mode", "manual_node"}});
        } else if (penaltyAllowed(tag) && hooks_.requestPenaltyFailover) {
            hooks_.requestPenaltyFailover(reason);
        }
    }
    earlyConfirmed_ = false;
}

// Called only when dialErr grew. It first decides about the TUN, then about the node. Once
// needsTunRebuild has said yes, shouldPenalizeForDialErrors says no, so the node does not pay for
// a stall of the local TUN.
void StatsHealth::dialErrors(const json::object& s, const health::Deltas& d, qint64 conns, const QString& tag,
                             const QString& type) {
    // Without the hook the connection counts as not TUN, which rules out both the rebuild and the
    // stop of the session.
    const bool isTun = hooks_.isTun && hooks_.isTun();
    const qint64 dialErr = intMember(s, "dialErr");
    const QString lastErr = textMember(s, "lastErr");
    const QString lastErrOrUnknown = lastErr.isEmpty() ? QStringLiteral("unknown") : lastErr;
    QString line = QStringLiteral("Core error: dialErr=") + num(dialErr);
    if (!lastErr.isEmpty()) line += QStringLiteral(" lastErr=") + lastErr;
    log_.logWarn(kTunnel, line);
    const QString reasonText = QStringLiteral("dialErr=") + num(dialErr) + QStringLiteral(" lastErr=") + lastErrOrUnknown;

    const QString figures = QStringLiteral(" tag=") + tag + QStringLiteral(" conns=") + num(conns) +
                            QStringLiteral(" dnsQ=") + num(intMember(s, "dnsQ")) + QStringLiteral(" tcpFwd=") +
                            num(intMember(s, "tcpFwd")) + QStringLiteral(" pumpIn=") + num(intMember(s, "pumpIn")) +
                            QStringLiteral(" pumpOut=") + num(intMember(s, "pumpOut")) + QStringLiteral(" dialErr=") +
                            num(dialErr) + QStringLiteral(" pumpDrop=") + num(intMember(s, "pumpDrop")) +
                            QStringLiteral(" Δdns=") + num(d.dns) + QStringLiteral(" Δtcp=") + num(d.tcp) +
                            QStringLiteral(" Δin=") + num(d.pumpIn) + QStringLiteral(" Δout=") + num(d.pumpOut) +
                            QStringLiteral(" Δrx=") + num(d.rx) + QStringLiteral(" Δtx=") + num(d.tx);
    if (health::needsTunRebuild(isTun, d, lastErr)) {
        log_.logWarn(kTunnel, QStringLiteral("Windows TUN data plane stall:") + figures + QStringLiteral("; rebuilding TUN"));
        if (hooks_.requestTunRecovery) hooks_.requestTunRecovery(reasonText);
    } else if (isTun) {
        // Few new errors, or traffic that still flows, are ordinary and would fill the log, so
        // those reasons are dropped; the others show why a suspicious case did not lead to a
        // rebuild.
        const QString skip = health::tunStallSkipReason(isTun, d, lastErr);
        if (skip != QLatin1String("dial_delta_lt_3") && skip != QLatin1String("payload_moving") &&
            skip != QLatin1String("tcp_forwarding"))
            log_.logInfo(kTunnel, QStringLiteral("Windows TUN stall check skip=") + skip + figures);
    }

    // Must come before the penalty test. Three new "no route to host" errors without traffic also
    // satisfy shouldPenalizeForDialErrors, so in the other order the node would be blamed for a
    // dead local network. Without TUN this test is false, and the same errors do count against the
    // node.
    if (health::isLocalEgressFailure(isTun, d, lastErr)) {
        log_.logWarn(kTunnel, QStringLiteral("Windows TUN local egress failure: not penalizing node tag=") + tag +
                                  QStringLiteral(" dialErr=") + num(dialErr) + QStringLiteral(" lastErr=") +
                                  lastErrOrUnknown);
        if (hooks_.requestTunEgressStop) hooks_.requestTunEgressStop(reasonText);
    } else if (health::shouldPenalizeForDialErrors(isTun, d, lastErr, type) && penaltyAllowed(tag) &&
               hooks_.requestPenaltyFailover) {
        hooks_.requestPenaltyFailover(lastErr);
    }
}

}  // namespace brenlow::connection
