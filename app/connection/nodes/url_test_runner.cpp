/*
 * Decides when a latency test is repeated and what its outcome does to the node list. checkNodes
 * calls urlTestWithFallback, which makes up to three attempts through the client, and turns the
 * returned map into node states. The two share state that outlives a call: checkNodes stores the
 * last good results with their time, and urlTestWithFallback returns them when a later test yields
 * nothing. An empty map means there is no news and leaves the nodes as they were.
 */
#include "connection/nodes/url_test_runner.hpp"

#include <algorithm>

namespace brenlow::connection {

using namespace foundation;

namespace {

const QString kCheckLogTag = QStringLiteral("Check");
constexpr qint64 kLastGoodMs = 180000;
constexpr qint64 kRetestDelayMs = 250;

bool anyReachable(const UrlResults& r) {
    return std::any_of(r.cbegin(), r.cend(), [](qint64 ms) { return ms >= 1; });
}

// Good values that are all one number: more likely a shared or cached answer than measurements.
bool suspiciouslyEqual(const UrlResults& r) {
    std::optional<qint64> seen;
    int good = 0;
    for (qint64 ms : r) {
        // Failed nodes do not count, so 120, 120 and -1 are suspicious, while a single 120 is not.
        if (ms < 1) continue;
        if (seen && *seen != ms) return false;
        seen = ms;
        ++good;
    }
    return good >= 2;
}

// No entry at all gives nullopt, which is different from an entry below 1, a reported failure. The
// plain name covers results under unkeyed tags; nodes sharing that name then share the value.
std::optional<qint64> resultFor(const UrlResults& r, int position, const ServerNode& n) {
    auto it = r.constFind(probeKey(position, n));
    if (it != r.constEnd()) return *it;
    it = r.constFind(n.name);
    if (it != r.constEnd()) return *it;
    return std::nullopt;
}

bool hasGoodLatency(const ServerNode& n) {
    return n.status == NodeStatus::ok && n.latencyMs >= 1;
}

bool failedBefore(const ServerNode& n) {
    return n.status == NodeStatus::fail || n.status == NodeStatus::timeout;
}

}  // namespace

Task<UrlTestRunner::Attempt> UrlTestRunner::attempt(std::vector<ServerNode> nodes, UrlResultSink onResult) {
    auto run = client_.streamWithReadiness(std::move(nodes), std::move(onResult));
    UrlTestOutcome outcome = co_await run;
    Attempt a;
    if (!outcome) {
        log_.logWarn(kCheckLogTag, QStringLiteral("URLTest skipped: another probe is running"));
        a.busy = true;
        co_return a;
    }
    a.results = std::move(*outcome);
    // Turns a test in which every result failed into the same empty map as no answer, so the
    // caller has one condition for its retry. onResult has already received the failed values by
    // then.
    if (!a.results.isEmpty() && !anyReachable(a.results)) {
        log_.logWarn(kCheckLogTag, QStringLiteral("Link test all failed, falling back"));
        a.results.clear();
    }
    co_return a;
}

Task<UrlResults> UrlTestRunner::urlTestWithFallback(std::vector<ServerNode> nodes, UrlResultSink onResult,
                                                    IsCancelled isCancelled) {
    auto first = attempt(nodes, onResult);
    Attempt a = co_await first;
    UrlResults results = std::move(a.results);
    const bool busy = a.busy;
    // An empty first attempt gets one more, but not when another probe is running or the core was
    // not ready.
    if (results.isEmpty() && !busy && !client_.urlTestCoreNotReady()) {
        auto wait = sleepFor(clock_, kRetestDelayMs);
        co_await wait;
        auto second = attempt(nodes, onResult);
        Attempt b = co_await second;
        results = std::move(b.results);
    }
    if (suspiciouslyEqual(results)) {
        auto wait = sleepFor(clock_, kRetestDelayMs);
        co_await wait;
        auto again = attempt(nodes, onResult);
        Attempt c = co_await again;
        for (auto it = c.results.constBegin(); it != c.results.constEnd(); ++it) {
            const auto old = results.constFind(it.key());
            // Keeps the better good value: 120 then 90 gives 90, and 120 then 0 stays 120. A tag
            // that is new or had failed takes whatever the repeat says.
            if (old == results.constEnd() || *old < 1 || (it.value() > 0 && it.value() < *old))
                results[it.key()] = it.value();
        }
    }
    // A map that is not empty holds at least one value of 1 or more, since attempt clears the
    // others and the merge never replaces a good value with a failed one.
    if (!results.isEmpty()) co_return results;

    const bool notReady = client_.urlTestCoreNotReady();
    // isCancelled is asked only when neither a busy nor an unready core explains the empty
    // outcome; a missing one counts as false. A busy test counts as changed, which keeps it at
    // warning level and starts no failure period.
    const bool changed = (!notReady && !busy) ? (isCancelled ? isCancelled() : false) : true;
    const qint64 now = clock_.monotonicMs();
    // Results stored at 0 are returned at 100250 ms and logged as 100s old; at 200500 ms they no
    // longer are.
    if (!lastGoodResults_.isEmpty() && lastGoodAt_ && now - *lastGoodAt_ <= kLastGoodMs) {
        const QString ago = QString::number((now - *lastGoodAt_) / 1000);
        if (notReady)
            log_.logWarn(kCheckLogTag,
                         QStringLiteral("URLTest skipped: core not ready, using last good result (") + ago +
                             QStringLiteral("s ago)"));
        else if (changed)
            log_.logWarn(
                kCheckLogTag,
                QStringLiteral("URLTest all failed after session changed, using last good result (") + ago +
                    QStringLiteral("s ago)"));
        else
            log_.logError(kCheckLogTag, QStringLiteral("URLTest all failed, using last good result (") + ago +
                                            QStringLiteral("s ago)"));
        co_return lastGoodResults_;
    }
    if (notReady) {
        log_.logWarn(kCheckLogTag, QStringLiteral("URLTest skipped: core not ready, keeping last state"));
    } else if (changed) {
        log_.logWarn(kCheckLogTag,
                     QStringLiteral("URLTest all failed after session changed, keeping last state"));
    } else if (!firstAllFailedAt_ || now - *firstAllFailedAt_ > kLastGoodMs) {
        // Starts a failure period: one error now, then warnings until checkNodes gets results or
        // more than 180 s have passed.
        firstAllFailedAt_ = now;
        log_.logError(kCheckLogTag, QStringLiteral("URLTest all failed, keeping last state"));
    } else {
        log_.logWarn(kCheckLogTag,
                     QStringLiteral("URLTest still all failed, keeping last state (%1s since first error)")
                         .arg((now - *firstAllFailedAt_) / 1000));
    }
    co_return UrlResults{};
}

Task<std::vector<ServerNode>> UrlTestRunner::checkNodes(std::vector<ServerNode> nodes, UrlResultSink onResult,
                                                        bool preserve, IsCancelled isCancelled) {
    auto test = urlTestWithFallback(nodes, std::move(onResult), std::move(isCancelled));
    UrlResults results = co_await test;
    if (results.isEmpty()) co_return nodes;

    const bool partial =
        preserve && std::any_of(results.cbegin(), results.cend(), [](qint64 ms) { return ms < 1; });
    int preserved = 0;
    if (preserve && anyReachable(results)) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const ServerNode& n = nodes[i];
            if (!hasGoodLatency(n) || resultFor(results, static_cast<int>(i), n)) continue;
            // Entered under the probe key, so the loop that builds the output finds it like a
            // fresh result. A node that just reported -1 has a result and is not given its old
            // latency.
            results[probeKey(static_cast<int>(i), n)] = n.latencyMs;
            ++preserved;
        }
    }
    int deferred = 0;
    int failedFresh = 0;
    if (partial) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto r = resultFor(results, static_cast<int>(i), nodes[i]);
            if (!r) {
                if (!hasGoodLatency(nodes[i]) && !failedBefore(nodes[i])) ++deferred;
            } else if (*r < 1) {
                ++failedFresh;
            }
        }
    }
    // Counts map entries, so the preserved latencies are included.
    const auto reachable = std::count_if(results.cbegin(), results.cend(), [](qint64 ms) { return ms >= 1; });
    QString line = QStringLiteral("%1/%2 reachable").arg(reachable).arg(nodes.size());
    if (partial || preserved) {
        if (preserved) line += QStringLiteral(", preserved %1 cached").arg(preserved);
        if (failedFresh) line += QStringLiteral(", failed %1 fresh").arg(failedFresh);
        if (deferred) line += QStringLiteral(", deferred %1 cold").arg(deferred);
    }
    log_.logInfo(kCheckLogTag, line);

    lastGoodResults_ = results;
    lastGoodAt_ = clock_.monotonicMs();
    // Ends the failure period, so the next total failure is logged as an error again.
    firstAllFailedAt_.reset();

    std::vector<ServerNode> out;
    out.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const ServerNode& n = nodes[i];
        const auto r = resultFor(results, static_cast<int>(i), n);
        // A node without a result becomes fail, unless the check was partial and the node had not
        // failed before; then it goes back to unknown. A value below 1 gives timeout instead.
        if (!r)
            out.push_back(partial && !failedBefore(n) ? withLatency(n, NodeStatus::unknown, -1)
                                                      : withLatency(n, NodeStatus::fail, -1));
        else if (*r >= 1)
            out.push_back(withLatency(n, NodeStatus::ok, *r));
        else
            out.push_back(withLatency(n, NodeStatus::timeout, -1));
    }
    co_return out;
}

}  // namespace brenlow::connection
