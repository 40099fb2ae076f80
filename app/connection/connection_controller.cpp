/*
 * Takes a connection from the subscription text to a running core and back: it fetches or reuses
 * the text, parses the nodes, chooses one, builds its configuration and starts the core, trying
 * other nodes when that fails. The asynchronous steps are coroutines tied together by
 * connectEpoch_, which a connect and a disconnect both raise; work that finds its epoch outdated
 * after a wait gives up and leaves the state to the newer action. While connected, reports from
 * the core, the statistics and the network lead to an error state, a forced reconnect or a new
 * node check. State changes go through setState, and lastConfigText_ keeps the text for a later
 * engine switch.
 */
#include "connection/connection_controller.hpp"

#include <boost/json/serialize.hpp>

#include "account/subscription_errors.hpp"
#include "connection/config/rule_set_files.hpp"
#include "foundation/error_keywords.hpp"
#include "foundation/node_map.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using account::FetchResult;
using account::ParsedSubscription;
using account::SubscriptionFailure;
using foundation::Callback;
using foundation::ConnectionState;
using foundation::ConnectionStatus;
using foundation::NodeStatus;
using foundation::Task;

namespace {

const QString kConn = QStringLiteral("Conn");
const QString kConnDiag = QStringLiteral("ConnDiag");
const QString kSub = QStringLiteral("Sub");
const QString kCore = QStringLiteral("Core");
const QString kRegion = QStringLiteral("RegionAuto");
// Counts the first start too, so at most two other nodes are tried after it.
constexpr int kMaxAttempts = 3;
// 25 minutes. The age only changes what is logged; an older cache is used all the same and
// refreshed in the background.
constexpr qint64 kStaleCacheMs = 1'500'000;

// The nodes with a cached latency of 1 ms or more shown as measured.
std::vector<ServerNode> withCachedLatencies(const std::vector<ServerNode>& nodes, const LatencyMap& cache) {
    std::vector<ServerNode> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) {
        // Looked up by node name. A node without an entry, or with a stored value of 0 or less, is
        // passed on unchanged.
        const auto it = cache.find(n.name);
        out.push_back(it != cache.end() && it->second >= 1
                          ? foundation::withLatency(n, NodeStatus::ok, it->second)
                          : n);
    }
    return out;
}

QString ctlFlag(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

json::value ctlJs(const QString& s) {
    return json::value(s.toStdString());
}

// The trimmed text, cut to 200 characters with a note of how much was cut.
QString rawSnippet(const QString& trimmed) {
    if (trimmed.size() <= 200) return trimmed;
    // A text of 250 characters becomes its first 200 followed by "…(+50 chars)".
    return trimmed.left(200) + QStringLiteral("…(+") + QString::number(trimmed.size() - 200) +
           QStringLiteral(" chars)");
}

}  // namespace

// Sorts an error text into a short label for the log of a failed background refresh. The first
// match wins, so "TLS handshake timeout" gives tls_handshake and not timeout; reordering the tests
// changes the labels.
QString classifyRefreshFailure(const QString& error) {
    const QString e = error.toLower();
    // The words must be given in lower case, because they are compared with the lowered text.
    auto has = [&](std::initializer_list<const char*> words) {
        for (const char* w : words)
            if (e.contains(QLatin1String(w))) return true;
        return false;
    };
    if (has({"handshakeexception", "certificate_verify_failed", "ssl handshake", "tls"}))
        return QStringLiteral("tls_handshake");
    if (has({"timeout"})) return QStringLiteral("timeout");
    if (has({"401"})) return QStringLiteral("auth_401");
    if (has({"403"})) return QStringLiteral("auth_403");
    if (has({"socketexception", "network is unreachable", "connection refused"}))
        return QStringLiteral("network");
    return QStringLiteral("unknown");
}

// Only writes a warning: no node is removed and the connect goes on with the full list.
void checkNodeSupport(foundation::LogService& log, const std::vector<ServerNode>& nodes) {
    if (nodes.empty()) return;
    if (std::all_of(nodes.begin(), nodes.end(),
                    [](const ServerNode& n) { return foundation::isSupportedNode(n); }))
        return;
    log.logWarn(QStringLiteral("Routing"),
                QStringLiteral("Subscription has unsupported nodes; engine will degrade "
                               "to proxy-all"));
}

ConnectionController::ConnectionController(Deps deps, Settings settings, QObject* parent)
    : QObject(parent), d_(std::move(deps)), settings_(std::move(settings)) {}

// The new state is stored before the signal, so a directly connected slot reads the new value.
// Such a slot runs inside this call and may call back into the controller before it returns.
void ConnectionController::setState(ConnectionState next) {
    state_ = std::move(next);
    emit stateChanged();
}

// The language is read when the text is made, so a message already stored in the state keeps its
// old language.
QString ConnectionController::pick(const char* zh, const char* en) const {
    return settings_.language.pick(QString::fromUtf8(zh), QString::fromUtf8(en));
}

QString ConnectionController::engineText() const {
    return foundation::engineModeText(d_.engine.mode());
}
QString ConnectionController::routingText() const {
    return foundation::routingModeName(d_.routing.mode());
}
QString ConnectionController::selectedNodeTag() const {
    return d_.nodes.state().selectedTag;
}

// The callback is optional. Without one, a start that needs elevation simply ends in the
// disconnected state.
void ConnectionController::requestElevation() {
    if (d_.requestElevation) d_.requestElevation();
}

// Raising the epoch is what cancels older work: coroutines holding a smaller number stop at their
// next check. The logged status is still the old one, since callers change the state afterwards.
qint64 ConnectionController::beginConnectEpoch(const QString& reason) {
    ++connectEpoch_;
    d_.log.logDebug(kConn, QStringLiteral("epoch=") + QString::number(connectEpoch_) +
                               QStringLiteral(" reason=") + reason + QStringLiteral(" status=") +
                               foundation::connectionStatusName(state_.status));
    return connectEpoch_;
}

json::object ConnectionController::connectSummary() const {
    // The qualified name picks the free function; unqualified, the name would find this member
    // itself. The metrics pointer is null until a connect has begun.
    return connection::connectSummary(metrics_.get(), d_.clock.wallMs());
}

// ---- connect ---------------------------------------------------------------------------------

Task<void> ConnectionController::connect(bool force) {
    const qint64 now = d_.clock.monotonicMs();
    // Drops a repeated request within the debounce time. The monotonic clock keeps a change of the
    // system time from affecting this. force waives only this test, not the status test below.
    if (!force && lastConnectAtMs_ && now - *lastConnectAtMs_ < kConnectDebounceMs) co_return;
    const auto s = state_.status;
    // No co_await lies between this test and the change to connecting, so two requests on the same
    // thread cannot both get through.
    if (disposed_ || s == ConnectionStatus::connecting || s == ConnectionStatus::disconnecting ||
        s == ConnectionStatus::connected)
        co_return;

    // Set only for a request that goes ahead, so dropped ones do not prolong the debounce time.
    lastConnectAtMs_ = now;
    const qint64 epoch = beginConnectEpoch(QStringLiteral("connect"));
    // Unlike connectEpoch_, this is not raised by a disconnect. runConnect uses the difference to
    // decide whether a late start has to be undone.
    lastConnectEpoch_ = epoch;
    // Shared between the member, which serves connectSummary, and the running coroutine. A newer
    // connect replaces the member while an older one goes on writing to its own object.
    auto metrics = std::make_shared<ConnectMetrics>();
    metrics->startMonotonicMs = now;
    metrics->startEpochMs = d_.clock.wallMs();
    metrics_ = metrics;
    d_.log.logInfo(kConnDiag, QStringLiteral("connect start platform=windows version=") +
                                  settings_.appVersion + QStringLiteral(" epoch=") + QString::number(epoch));
    setState(
        foundation::withMessage(state_, pick("准备中...", "Preparing..."), ConnectionStatus::connecting));
    d_.stats.stopStatsPolling(true);
    d_.nodes.connectBegin();

    Task<void> run = runConnect(epoch, metrics);
    co_await run;
    // Every ending of a connect names its outcome; one that did not must not leave the button
    // stuck on "connecting".
    if (current(epoch) && state_.status == ConnectionStatus::connecting) {
        d_.log.logError(kConn, QStringLiteral("connect ended without an outcome"));
        setState(ConnectionState::failed(pick("连接失败", "Connection failed"),
                                         pick("连接失败", "Connection failed")));
    }
}

// Runs one connect from the consent check to the started core. After a wait it compares the epoch
// and, if outdated, returns without touching the state. Any other return has to set a final state
// first, or connect() reports a general failure in its place.
Task<void> ConnectionController::runConnect(qint64 epoch, std::shared_ptr<ConnectMetrics> metrics) {
    // Comes first, so that without consent neither the token is read nor the subscription
    // requested.
    if (!d_.account.isPrivacyNoticeAcked()) {
        const QString text = pick("请先同意隐私与服务声明后再继续使用",
                                  "Please agree to the privacy and service notice before continuing");
        setState(ConnectionState::failed(text, text));
        co_return;
    }
    // An absent token and one made only of blanks are treated alike, as not logged in.
    const QString token = d_.account.readSessionToken().value_or(QString()).trimmed();
    const QString loginText = pick("请先登录", "Please log in first");
    if (token.isEmpty()) {
        d_.log.logWarn(kSub, QStringLiteral("Not logged in, blocking subscription request"));
        setState(ConnectionState::failed(loginText, loginText));
        co_return;
    }
    Task<bool> trial = d_.account.rejectTrialSession();
    // A rejected trial session ends like an absent login, with the same message.
    const bool rejected = co_await trial;
    if (!current(epoch)) co_return;
    if (rejected) {
        setState(ConnectionState::failed(loginText, loginText));
        co_return;
    }
    d_.log.logInfo(kConnDiag, QStringLiteral("token ready explicit=false autoProvision=false"));
    setState(foundation::withMessage(state_, pick("获取订阅配置...", "Fetching subscription...")));

    const QString version = settings_.appVersion;
    const QString stored = d_.prefs.getString(QStringLiteral("sub_cache_version")).value_or(QString());
    // With no stored version the comparison is with an empty text, so a first run counts as
    // changed and fetches from the network.
    const bool versionChanged = stored != version;
    if (versionChanged) {
        d_.log.logInfo(kSub, QStringLiteral("App version changed (") + stored + QStringLiteral(" → ") +
                                 version + QStringLiteral("), forcing fresh subscription"));
        // The remembered winner and node belong to the previous app version and must not steer the
        // start choice further down.
        d_.caches.clearFastPathWinner();
        d_.caches.clearLastSelectedNode();
    }
    const std::optional<qint64> age = d_.subscription.readConfigCacheTime();
    // -1 in the log stands for an unknown age.
    const QString ageText = QString::number(age.value_or(-1));
    if (!versionChanged && age && *age >= kStaleCacheMs)
        d_.log.logInfo(kSub, QStringLiteral("Cached subscription age=") + ageText +
                                 QStringLiteral("ms, using stale cache and refreshing in background"));
    // After a version change the cache is not even read, which leads into the network branch.
    const std::optional<QString> cached = versionChanged ? std::nullopt : d_.subscription.readConfigCache();

    QString text;
    QString source;
    if (!cached) {
        // Joins a fetch that loadNodeList may already have under way instead of sending a second
        // request.
        Task<FetchResult> fetch = fetchConfigShared(token);
        const FetchResult fetched = co_await fetch;
        if (!current(epoch)) co_return;
        if (!fetched) {
            showFetchFailure(fetched.error());
            co_return;
        }
        text = *fetched;
        d_.log.logInfo(kConnDiag, QStringLiteral("config fetch ok bytes=") + QString::number(text.size()));
        source = QStringLiteral("network");
    } else {
        text = *cached;
        d_.log.logInfo(
            kSub, QStringLiteral("Using cached subscription config age=") + ageText + QStringLiteral("ms"));
        d_.log.logInfo(kConnDiag, QStringLiteral("config cache hit bytes=") + QString::number(text.size()) +
                                      QStringLiteral(" ageMs=") + ageText);
        // Not awaited: this connect goes on with the cached text, and the refresh does not alter
        // the nodes parsed from it.
        refreshConfigInBackground(age, epoch, token);
        source = QStringLiteral("cache");
    }

    d_.log.logInfo(kConnDiag, QStringLiteral("config ready source=") + source +
                                  QStringLiteral(" versionChanged=") + ctlFlag(versionChanged) +
                                  QStringLiteral(" bytes=") + QString::number(text.size()));
    d_.subscription.writeSecureToken(token);
    // Written only once a text is in hand. If the fetch failed, the old version stays stored and
    // the next connect fetches again.
    d_.prefs.setString(QStringLiteral("sub_cache_version"), version);
    // Needed later by showNoNodes for its excerpt and by switchRunningEngine to build new
    // configurations.
    lastConfigText_ = text;
    metrics->configReadyMs = metrics->elapsed(d_.clock.monotonicMs());

    Task<ParsedSubscription> parse = d_.subscription.parseSubscriptionConfig(text);
    const ParsedSubscription parsed = co_await parse;
    if (!current(epoch)) co_return;
    d_.log.logInfo(kConnDiag, QStringLiteral("nodes parsed count=") + QString::number(parsed.nodes.size()));
    checkNodeSupport(d_.log, parsed.nodes);
    // Nothing to start on: say so plainly instead of failing a start (and filing a ticket).
    if (parsed.nodes.empty()) {
        showNoNodes();
        co_return;
    }

    // Both the latencies and the winner are read under a scope made from the engine and routing
    // modes in force now.
    const QString scope = foundation::latencyScope(d_.engine.mode(), d_.routing.mode());
    const LatencyMap cache = d_.caches.readLatencyCache(scope);
    const std::optional<QString> winner = d_.caches.readFastPathWinner(scope);

    const std::vector<ServerNode> nodes = withCachedLatencies(parsed.nodes, cache);
    d_.nodes.loadNodes(nodes);
    metrics->nodeCount = static_cast<qint64>(nodes.size());

    const QString inMemoryTag = d_.nodes.state().selectedTag;
    const std::optional<QString> persisted = d_.caches.readLastSelectedNode();
    // The selection in memory comes before the persisted one, which counts only when memory holds
    // none.
    const QString previousTag = !inMemoryTag.isEmpty() ? inMemoryTag : persisted.value_or(QString());

    if (const QString legacy = d_.caches.getSelectedRegion().trimmed(); !legacy.isEmpty()) {
        d_.caches.saveSelectedRegion(QString());
        d_.log.logInfo(kRegion, QStringLiteral("cold start: cleared legacy selectedRegion=") + legacy);
    }

    StartChoiceInput choiceIn{
        nodes, cache, winner, previousTag, inMemoryTag, persisted, d_.nodes.lastManualSwitch()};
    Task<StartChoice> choose = chooseStartNode(std::move(choiceIn), d_.preRanker, d_.log, d_.clock, metrics);
    const StartChoice choice = co_await choose;
    if (!current(epoch)) co_return;
    QString currentTag = choice.chosen;

    if (!d_.nodes.state().selectedRegion.isEmpty()) d_.nodes.setSelectedRegion(QString(), false);
    d_.nodes.clearRegionError();

    metrics->startTag = currentTag;
    // For example, with the stored winner "A" and the chosen tag "A" the path is "cache"; with any
    // other tag it is "cold". A retry further down changes it to "fallback".
    metrics->cacheHit = winner && *winner == currentTag;
    metrics->pathKind = metrics->cacheHit ? QStringLiteral("cache") : QStringLiteral("cold");
    metrics->startDecisionPriority =
        choice.decision.priority.isEmpty() ? QStringLiteral("unknown") : choice.decision.priority;
    metrics->winnerChosenMs = metrics->elapsed(d_.clock.monotonicMs());

    const QString n = QString::number(nodes.size());
    const QString startingText =
        settings_.language.pick(QStringLiteral("发现 ") + n + QStringLiteral(" 个节点, 启动核心..."),
                                n + QStringLiteral(" nodes found, starting core..."));
    setState(foundation::withMessage(state_, startingText));

    // Read once before the loop, so that all attempts and the later check use the same modes even
    // if a setting changes meanwhile.
    const foundation::RoutingMode route = d_.routing.mode();
    const foundation::EngineMode engine = d_.engine.mode();
    // Set before the first start. An exit during the attempts has no effect there, because
    // onCoreExited acts only when connected; the loop learns of the failure from startCore.
    d_.core.setOnExit([this] { onCoreExited(); });
    // The epoch is captured by value, so a report that belongs to an earlier connection is
    // recognised and dropped in onCoreStuck.
    d_.stats.setOnReconnect([this, epoch] { onCoreStuck(epoch); });

    QStringList triedTags;
    bool started = false;
    std::optional<QString> lastError;
    // Each round builds a configuration for currentTag and starts it. The loop ends early on
    // success, on a need for elevation, on a fatal error text or when no untried node is left.
    // With a single node, the first failure is therefore also the last.
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        // Overtaken: the disconnect or the newer connect that raised the epoch owns the state.
        if (!current(epoch)) co_return;
        triedTags << currentTag;
        const QString attemptText =
            QString::number(attempt) + QLatin1Char('/') + QString::number(kMaxAttempts);
        const QString workDir = d_.core.appDataDir();
        // Built anew in each round, because the node to start has to come first in the list.
        Task<ConnResult<QString>> build = buildNodeConfig(parsed, engine, currentTag, route, workDir);
        const ConnResult<QString> config = co_await build;
        if (!current(epoch)) co_return;

        ConnResult<void> result;
        // A failed build is treated like a failed start: it uses up an attempt and the next node
        // is tried.
        if (!config) {
            result = std::unexpected(config.error());
        } else {
            // mobileBytes is measured only for this log line; the core receives the text counted
            // in desktopBytes.
            d_.log.logInfo(
                kConnDiag,
                QStringLiteral("startCore attempt=") + attemptText + QStringLiteral(" tag=") + currentTag +
                    QStringLiteral(" route=") + foundation::routingModeName(route) +
                    QStringLiteral(" engine=") + foundation::engineModeText(engine) +
                    QStringLiteral(" mobileBytes=") +
                    QString::number(routingAwareNodeListJson(parsed.nodeMaps, currentTag, route).size()) +
                    QStringLiteral(" desktopBytes=") + QString::number(config->size()));
            Task<ConnResult<void>> start = d_.core.startCore(CoreStartRequest{*config, engine});
            Task<std::optional<ConnResult<void>>> limited =
                foundation::withTimeout(d_.clock, start, kStartAttemptLimitMs);
            // An empty outcome means that the time limit ran out first. The message spells out
            // 30s, so it has to be changed together with kStartAttemptLimitMs.
            const std::optional<ConnResult<void>> outcome = co_await limited;
            result = outcome
                         ? *outcome
                         : ConnResult<void>(std::unexpected(ConnError{
                               ConnError::Kind::timedOut,
                               QStringLiteral("startCore timed out after 30s — core did not signal ready")}));
            // Example: this connect has epoch 5. A disconnect raises connectEpoch_ to 6 while
            // lastConnectEpoch_ stays 5, so the finished start is stopped. If another connect
            // follows, lastConnectEpoch_ becomes 7 and the core is left to it.
            if (!current(epoch)) {
                // A start that finished after a disconnect is undone, unless a newer connect
                // has begun: its own start replaces this one, and a stop now would hit it.
                if (result && (disposed_ || lastConnectEpoch_ == epoch)) {
                    metrics->tunnelUpMs = metrics->elapsed(d_.clock.monotonicMs());
                    Task<void> quiet = stopCoreQuietly();
                    co_await quiet;
                }
                co_return;
            }
        }
        if (result) {
            d_.log.logInfo(kConnDiag, QStringLiteral("startCore ok attempt=") + attemptText +
                                          QStringLiteral(" tag=") + currentTag);
            started = true;
            break;
        }
        // Not shown as an error and not retried with another node, since the demand concerns
        // rights and not the node. The state is settled before asking, so that connect() does not
        // find it still connecting.
        if (result.error().is(ConnError::Kind::elevationRequired)) {
            setState({ConnectionStatus::disconnected, QString(), std::nullopt});
            requestElevation();
            co_return;
        }
        lastError = result.error().text;
        d_.log.logWarn(kConn, QStringLiteral("startCore failed on tag=") + currentTag +
                                  QStringLiteral(" (attempt ") + QString::number(attempt) + QLatin1Char('/') +
                                  QString::number(kMaxAttempts) + QStringLiteral("): ") + *lastError);
        // A text with one of these keywords ends the attempts at once, without trying another
        // node.
        if (foundation::containsAnyKeyword(*lastError, foundation::fatalStartKeywords())) break;

        // A start that timed out may still be under way, so the core is stopped before the next
        // one begins.
        Task<void> quiet = stopCoreQuietly();
        co_await quiet;
        // Reuses the pool and ranking of the first choice, with the failed tags excluded. That
        // needs no new measurement and hence no wait.
        StartPickInput again;
        again.preRankEligibleHint = choice.pool.needsPreRank;
        again.cache = cache;
        again.winner = winner;
        again.excluded = triedTags;
        again.poolNodes = choice.pool.poolNodes;
        again.preRank = choice.preRank;
        again.previousTag = previousTag;
        const StartDecision decision = pickStartTag(again);
        json::object ev;
        ev["phase"] = "fallback_pick";
        // The event describes the coming attempt: after the first failure it says 2.
        ev["attempt"] = attempt + 1;
        json::array tried;
        for (const auto& t : triedTags)
            tried.push_back(ctlJs(t));
        ev["triedTags"] = std::move(tried);
        ev["decision"] = decision.toJson();
        d_.log.logEvent(QStringLiteral("FastPath"), ev);
        const QString next = decision.chosen;
        // An empty tag means that no candidate is left. The second test makes sure that no node is
        // started twice in one connect, whatever the pick returns.
        if (next.isEmpty() || triedTags.contains(next)) break;
        currentTag = next;
        metrics->startTag = next;
        metrics->pathKind = QStringLiteral("fallback");
        metrics->startDecisionPriority =
            decision.priority.isEmpty() ? QStringLiteral("unknown") : decision.priority;
        // Puts the starting message back for the next round; after the last attempt there is none.
        if (attempt < kMaxAttempts) setState(foundation::withMessage(state_, startingText));
    }

    if (started) {
        metrics->tunnelUpMs = metrics->elapsed(d_.clock.monotonicMs());
        if (state_.status != ConnectionStatus::connecting) {
            Task<void> quiet = stopCoreQuietly();
            co_await quiet;
            co_return;
        }
        // The list can have been cleared while the start was awaited, because clearNodeList does
        // not raise the epoch.
        if (d_.nodes.state().nodes.empty()) {
            // Stopped first: an error state with tessel still running would leave traffic on a
            // tunnel the app no longer watches.
            Task<void> quiet = stopCoreQuietly();
            co_await quiet;
            if (current(epoch)) showNoNodes();
            co_return;
        }
        // Done only after a successful start, so the selection and the remembered node name the
        // one that really runs, which after a fallback is not the first choice.
        d_.nodes.adoptStartedTag(currentTag);
        d_.caches.saveLastSelectedNode(currentTag);
        metrics->finalTag = currentTag;
        // Has to come before polling and network watching begin, since onCoreStuck and
        // onNetworkChanged ignore reports in any other state.
        setState({ConnectionStatus::connected, pick("连接成功", "Connected"), std::nullopt});
        d_.stats.startStatsPolling();
        d_.nodes.onConnectionReady();
        d_.network.markFired();
        d_.network.start([this] { onNetworkChanged(); });

        // This task, the account refresh and the delayed node check are not awaited; the
        // connection already counts as up.
        refreshSubscriptionBases(false);
        d_.account.refreshAccount();
        // Carries the epoch and engine along, so that the check can tell after its wait whether it
        // still concerns this connection.
        postConnectUrlTest(PostConnect{epoch, engine, currentTag, choice.pool.needsCacheColdAssist,
                                       choice.pool.poolNodes, cache});
        d_.log.logInfo(QStringLiteral("ConnectTrace"),
                       QString::fromStdString(json::serialize(metrics->toJson())));
        resetRegionAfterConnect();
        co_return;
    }

    if (!current(epoch)) co_return;
    const QString detail = lastError.value_or(QStringLiteral("unknown"));
    d_.log.logError(kConn, QStringLiteral("core startup failed before tunnel ready tag=") + currentTag +
                               QStringLiteral(" detail=") + detail);
    // Reached only when the attempts are used up or broken off. Login, consent, elevation and
    // empty-list endings have returned earlier and file no report.
    d_.log.reportStartupFailure(detail, currentTag);
    const QString message =
        foundation::isVpnPermissionError(detail)
            ? pick(
                  "需要允许 VPN 配置。请在弹窗中点击「允许」，或前往 设置 → VPN 中启用。",
                  "VPN configuration permission required. Please tap \"Allow\" in the popup, or enable it in "
                  "Settings → VPN.")
            : pick("核心启动失败", "Core start failed");
    setState(ConnectionState::failed(message, foundation::localizedErrorText(detail)));
}

void ConnectionController::showFetchFailure(const SubscriptionFailure& failure) {
    // Account and session failures bring their own text, shown unchanged as both headline and
    // detail. Other kinds get a general headline, with the localised cause as the detail.
    switch (failure.kind) {
        case SubscriptionFailure::Kind::Account:
            setState(ConnectionState::failed(failure.message, failure.message));
            return;
        case SubscriptionFailure::Kind::Session: {
            const QString msg = failure.session.sessionErrorMessage();
            d_.log.logWarn(kSub, QStringLiteral("Subscription auth failed status=") +
                                     QString::number(failure.session.status) +
                                     QStringLiteral(" sessionAuth=") +
                                     ctlFlag(failure.session.isSessionExpiredText()) +
                                     QStringLiteral(" message=") + msg);
            setState(ConnectionState::failed(msg, msg));
            return;
        }
        default:
            setState(ConnectionState::failed(pick("获取配置失败", "Failed to fetch config"),
                                             foundation::localizedErrorText(failure.text())));
    }
}

void ConnectionController::showNoNodes() {
    const QString trimmed = lastConfigText_.value_or(QString()).trimmed();
    const QString snippet = rawSnippet(trimmed);
    d_.log.logError(kConn, QStringLiteral("parsedNodes is empty after fetchConfig → connect aborted. "
                                          "parsedNodes.len=0, raw snippet: ") +
                               snippet);
    // The length is that of the trimmed text before cutting, so a shortened excerpt still tells
    // how much arrived.
    const QString length = QString::number(trimmed.size());
    setState(ConnectionState::failed(
        pick("没有可用节点", "No available nodes"),
        settings_.language.pick(
            QStringLiteral("订阅解析为 0 节点。raw[") + length + QStringLiteral("B]: ") + snippet,
            QStringLiteral("Subscription parsed into 0 nodes. raw[") + length + QStringLiteral("B]: ") +
                snippet)));
}

// Fills the node list without connecting. It works only while idle, and its failures go to the log
// without changing the state, so the user sees no error for something not asked for.
Task<void> ConnectionController::loadNodeList() {
    // Tested at the start and again after the waits, because a connect loads its own list and must
    // not have it replaced by this one.
    const auto idle = [this] {
        return !disposed_ &&
               (state_.status == ConnectionStatus::disconnected || state_.status == ConnectionStatus::error);
    };
    if (!idle() || !d_.account.isPrivacyNoticeAcked()) co_return;
    const QString token = d_.account.readSessionToken().value_or(QString()).trimmed();
    if (token.isEmpty()) co_return;
    // Taken without raising it: loading a list must not cancel anything, but a connect or
    // disconnect that begins meanwhile makes this load outdated.
    const qint64 epoch = connectEpoch_;
    // A cache of another app version is not trusted (the connect refetches it too).
    const bool sameVersion =
        d_.prefs.getString(QStringLiteral("sub_cache_version")).value_or(QString()) == settings_.appVersion;
    // The stored version is only compared here, never written. After an app update the next
    // connect therefore still sees the change, fetches and clears the remembered nodes.
    std::optional<QString> text = sameVersion ? d_.subscription.readConfigCache() : std::nullopt;
    const QString source = text ? QStringLiteral("cache") : QStringLiteral("network");
    if (!text) {
        Task<FetchResult> fetch = fetchConfigShared(token);
        const FetchResult fetched = co_await fetch;
        if (!current(epoch)) co_return;
        if (!fetched) {
            d_.log.logWarn(kSub, QStringLiteral("node list load failed: ") + fetched.error().text());
            co_return;
        }
        text = *fetched;
    }
    Task<ParsedSubscription> parse = d_.subscription.parseSubscriptionConfig(*text);
    const ParsedSubscription parsed = co_await parse;
    if (!current(epoch) || !idle()) co_return;
    const QString scope = foundation::latencyScope(d_.engine.mode(), d_.routing.mode());
    d_.nodes.loadNodes(withCachedLatencies(parsed.nodes, d_.caches.readLatencyCache(scope)));
    d_.log.logInfo(kSub, QStringLiteral("node list loaded source=") + source + QStringLiteral(" count=") +
                             QString::number(parsed.nodes.size()));
}

void ConnectionController::clearNodeList() {
    d_.nodes.resetSelection();
}

// Acts on changes only, so repeated reports of the same login state neither reload nor clear the
// list.
void ConnectionController::followSignIn(bool signedIn) {
    if (signedIn == signedIn_) return;
    signedIn_ = signedIn;
    if (signedIn)
        loadNodeList();
    else
        clearNodeList();
}

// Lets callers that need the text at the same time share one request. The first one starts it, and
// later ones wait for the same task and get the same result.
Task<FetchResult> ConnectionController::fetchConfigShared(QString token) {
    if (fetchInFlight_) {
        d_.log.logInfo(kSub,
                       QStringLiteral("cache-miss fetchConfig already in flight, awaiting shared future"));
        // A local copy of the handle is needed, because sharedFetch resets the member while this
        // caller is still waiting.
        Task<FetchResult> shared = *fetchInFlight_;
        co_return co_await shared;
    }
    // Also holds back the background refresh, which measures its pause from the latest fetch of
    // either kind.
    lastFetchStartMs_ = d_.clock.monotonicMs();
    const quint64 id = ++fetchId_;
    Task<FetchResult> fetch = sharedFetch(std::move(token), id);
    // A fetch may finish within the call above, after sharedFetch has done its reset. Storing it
    // then would leave a finished task here, and later callers would keep getting its old result.
    if (!fetch.done()) fetchInFlight_ = fetch;
    co_return co_await fetch;
}

Task<FetchResult> ConnectionController::sharedFetch(QString token, quint64 id) {
    Task<FetchResult> fetch = d_.subscription.fetchNodeConfig(std::move(token));
    FetchResult result = co_await fetch;
    // Only the newest fetch may clear the entry; an older one that ends late must not remove its
    // successor's.
    if (fetchId_ == id) fetchInFlight_.reset();
    co_return result;
}

// Runs unawaited next to the connect that used the cache. The parameters are taken by value, since
// the frame can outlive the caller's variables.
Task<void> ConnectionController::refreshConfigInBackground(std::optional<qint64> age, qint64 epoch,
                                                           QString token) {
    const qint64 now = d_.clock.monotonicMs();
    // A fetch begun 12000 ms ago, for example, is too recent: the refresh is skipped and the log
    // names those 12000 ms.
    if (lastFetchStartMs_ && now - *lastFetchStartMs_ < kBackgroundRefreshThrottleMs) {
        d_.log.logDebug(kSub, QStringLiteral("bg config refresh throttled (") +
                                  QString::number(now - *lastFetchStartMs_) + QStringLiteral(" ms < 30s)"));
        co_return;
    }
    lastFetchStartMs_ = now;
    const QString workDir = d_.core.appDataDir();
    Task<FetchResult> fetch = d_.subscription.fetchNodeConfig(std::move(token));
    const FetchResult result = co_await fetch;
    if (result) {
        // After a disconnect or a newer connect the result no longer replaces the kept text. If
        // still current, it serves a later engine switch; the running core is not restarted for
        // it.
        if (epoch == connectEpoch_) {
            lastConfigText_ = *result;
            d_.subscription.extractRuleSetsInBackground(*result, workDir);
        }
        co_return;
    }
    d_.log.logWarn(kSub, QStringLiteral("Background refresh failed reason=") +
                             classifyRefreshFailure(result.error().text()) + QStringLiteral(" cacheAgeMs=") +
                             QString::number(age.value_or(-1)) + QStringLiteral(": ") +
                             result.error().text());
}

// Prepares the list in three steps: the node with the tag moves to the front, the rule-set texts
// are taken out into files in the work folder, and the builder uses the first node. The order must
// therefore survive the middle step, and the files must be in place before the builder looks for
// them.
Task<ConnResult<QString>> ConnectionController::buildNodeConfig(ParsedSubscription parsed, foundation::EngineMode engine,
                                                                QString tag, foundation::RoutingMode route,
                                                                QString workDir) {
    const std::vector<NodeMap> ordered = routingAwareNodeList(parsed.nodeMaps, tag, route);
    json::array list(ordered.begin(), ordered.end());
    // Makes the callback-style extraction awaitable. For texts below kBackgroundTextChars the
    // callback comes before the call returns, so both orders have to work.
    Callback<json::array> extract([list = std::move(list), workDir](Callback<json::array>::Resolve done) {
        extractNodesInBackground(list, workDir, std::move(done));
    });
    const json::array extracted = co_await extract;
    const std::vector<NodeMap> nodes = foundation::nodeMapsOf(json::value(extracted));
    auto config = d_.builder.buildCoreConfigForFirstNode(nodes, workDir, route, engine);
    // The builder reports plain text; wrapped as a ConnError it can be handled in runConnect like
    // a failed start.
    if (!config) co_return std::unexpected(ConnError::other(config.error()));
    co_return *config;
}

// For clearing up where the outcome changes nothing: it waits at most 5 seconds, drops the result,
// and the caller goes on either way.
Task<void> ConnectionController::stopCoreQuietly() {
    Task<ConnResult<void>> stop = d_.core.stopCore();
    Task<std::optional<ConnResult<void>>> limited = foundation::withTimeout(d_.clock, stop, 5000);
    co_await limited;
}

Task<void> ConnectionController::resetRegionAfterConnect() {
    const QString selected = d_.caches.getSelectedRegion().trimmed();
    if (!selected.isEmpty()) {
        d_.caches.saveSelectedRegion(QString());
        d_.log.logInfo(kRegion, QStringLiteral("post-connect: cleared legacy selectedRegion=") + selected);
    }
    d_.nodes.disposeRegionSelector(QStringLiteral("region auto disabled"));
    const auto& s = d_.nodes.state();
    // s refers to the live state, so this sees what disposing the selector left behind. The setter
    // is called only when there is something to clear.
    if (!s.selectedRegion.isEmpty() || !s.regionError.isEmpty()) d_.nodes.setSelectedRegion(QString(), true);
    d_.log.logInfo(kRegion, QStringLiteral("post-connect: region auto disabled"));
    co_return;
}

// ---- while connected -------------------------------------------------------------------------

Task<void> ConnectionController::postConnectUrlTest(PostConnect ctx) {
    // A newer connect's wait, or the controller's disposal, cancels this one (and drops this frame).
    postConnectWait_.cancel();
    co_await foundation::sleepFor(d_.clock, 8000, &postConnectWait_);
    // The engine is compared separately because switchRunningEngine changes it without raising the
    // epoch.
    if (!current(ctx.epoch) || state_.status != ConnectionStatus::connected || d_.engine.mode() != ctx.engine)
        co_return;
    // The check is meant for automatic choice over the whole pool, so a selected region rules it
    // out.
    if (!d_.nodes.state().selectedRegion.isEmpty()) co_return;
    json::object ev;
    ev["phase"] = "post_connect_urltest";
    ev["reason"] = ctx.cacheCold ? "global_auto_cache_cold" : "global_auto_verify";
    ev["selectedTag"] = ctlJs(ctx.startTag);
    ev["delayMs"] = 8000;
    ev["allowAutoSwitch"] = true;
    ev["pool"] = poolSummary(ctx.poolNodes, ctx.cache);
    d_.log.logEvent(QStringLiteral("FastPath"), ev);
    CheckOptions options;
    options.bypassAutoSwitchCooldown = false;
    options.preserveExistingLatencyOnPartial = true;
    options.markMissingAsChecking = true;
    Task<void> check = d_.nodes.runNodeCheck(options);
    co_await check;
}

// A connect asks for the ranking without force; a network change forces it, as the old order was
// found on another network.
Task<void> ConnectionController::refreshSubscriptionBases(bool force) {
    Task<void> rank = d_.subscription.rankSubscriptionBases(force);
    co_await rank;
}

// Leaves the tunnel running: only the subscription bases are ranked again and the nodes checked
// again.
void ConnectionController::onNetworkChanged() {
    if (state_.status != ConnectionStatus::connected) return;
    refreshSubscriptionBases(true);
    d_.network.markFired();
    if (d_.nodes.state().nodes.empty()) return;
    CheckOptions options;
    options.preserveExistingLatencyOnPartial = true;
    d_.nodes.runNodeCheck(options);
}

// Counts as unexpected only when connected. During a disconnect the exit is wanted, and during a
// start the loop handles it. No reconnect follows; the error state lets the user start one.
void ConnectionController::onCoreExited() {
    if (state_.status != ConnectionStatus::connected) return;
    d_.stats.stopStatsPolling(true);
    d_.log.logError(kCore, pick("核心意外退出，自动断开", "Core exited unexpectedly, auto-disconnecting"));
    const QString text =
        pick("核心进程意外退出，请重新连接", "Core process exited unexpectedly. Please reconnect.");
    setState(ConnectionState::failed(text, text));
}

void ConnectionController::onCoreStuck(qint64 epoch) {
    if (epoch != connectEpoch_ || state_.status != ConnectionStatus::connected || forceReconnectInProgress_)
        return;
    // Raised before the coroutine starts, so a second report cannot start another reconnect.
    // forceReconnect lowers it on each way out, and a new return there must do the same, or later
    // reports would be ignored.
    forceReconnectInProgress_ = true;
    d_.log.logError(kCore, QStringLiteral("Core stuck (3× getStats failed) — force reconnecting"));
    forceReconnect();
}

// Disconnects, pauses for half a second and connects again, unless someone else acts in between.
Task<void> ConnectionController::forceReconnect() {
    Task<void> down = disconnect();
    co_await down;
    if (disposed_) {
        forceReconnectInProgress_ = false;
        co_return;
    }
    // Taken after the disconnect, which raises the epoch itself; a value from before it would
    // never match below.
    const qint64 ours = connectEpoch_;
    co_await foundation::sleepFor(d_.clock, 500);
    // Someone else acted during the wait (a connect, or a connect and a disconnect): theirs holds.
    if (disposed_ || state_.status != ConnectionStatus::disconnected || connectEpoch_ != ours) {
        forceReconnectInProgress_ = false;
        co_return;
    }
    // Forced, because the previous connect may be recent enough for the debounce to drop this one.
    Task<void> up = connect(true);
    co_await up;
    forceReconnectInProgress_ = false;
}

// ---- disconnect and disposal -----------------------------------------------------------------

Task<void> ConnectionController::disconnect() {
    if (disposed_) co_return;
    // There is no test of the status, so this also breaks off a connect in progress: raising the
    // epoch makes it stop at its next check.
    const qint64 epoch = beginConnectEpoch(QStringLiteral("disconnect"));
    d_.nodes.cancelPendingChecks();
    // Removed before the core is stopped, so that failing polls from a core going down do not
    // trigger a reconnect.
    d_.stats.setOnReconnect({});
    d_.stats.stopStatsPolling(true);
    d_.network.stop();
    // The status leaves connected before the stop, which keeps onCoreExited from reporting the
    // wanted exit as an error.
    setState(foundation::withMessage(state_, pick("断开中...", "Disconnecting..."),
                                     ConnectionStatus::disconnecting));
    Task<ConnResult<void>> stop = d_.core.stopCore();
    // Waits at most 3 seconds. A timeout or a failed stop is only logged, and the state still
    // becomes disconnected, so the user is not left waiting.
    Task<std::optional<ConnResult<void>>> limited = foundation::withTimeout(d_.clock, stop, 3000);
    const std::optional<ConnResult<void>> outcome = co_await limited;
    if (!outcome)
        d_.log.logWarn(kConn, QStringLiteral("stopCore timed out during user disconnect"));
    else if (!*outcome)
        d_.log.logWarn(kConn,
                       QStringLiteral("stopCore failed during user disconnect: ") + outcome->error().text);
    // A later disconnect or connect owns the state now.
    if (disposed_ || epoch != connectEpoch_) co_return;
    setState({ConnectionStatus::disconnected, pick("已断开", "Disconnected"), std::nullopt});
}

// Coroutines still waiting see disposed_ at their next check and end. The two callbacks cleared
// here capture this, so they must not outlive the controller. The core itself is not stopped here.
void ConnectionController::dispose() {
    disposed_ = true;
    postConnectWait_.cancel();
    d_.stats.stopStatsPolling(true);
    d_.core.setOnExit({});
    d_.stats.setOnReconnect({});
}

// ---- hot engine switch -----------------------------------------------------------------------

Task<ConnResult<void>> ConnectionController::switchRunningEngine(foundation::EngineMode next,
                                                                 foundation::EngineMode old) {
    // Changes the engine under a live connection: the state stays connected and the epoch is not
    // raised. Failures go back to the caller instead of into the state.
    if (state_.status != ConnectionStatus::connected || disposed_)
        co_return std::unexpected(ConnError::other(QStringLiteral("tunnel is not connected")));
    const QString text = lastConfigText_.value_or(QString());
    if (text.isEmpty())
        co_return std::unexpected(ConnError::other(QStringLiteral("subscription config is not available")));
    const QString tag = d_.nodes.state().selectedTag;
    if (tag.isEmpty())
        co_return std::unexpected(ConnError::other(QStringLiteral("selected node is not available")));

    // Called before the switch and again after it, so that the hold also covers the time just
    // after the switch, however long that took.
    auto holdNodeOps = [this] {
        d_.nodes.bumpCheckEpoch();
        d_.nodes.holdNodeOps(2000, QStringLiteral("engine_mode_switch"));
    };
    holdNodeOps();
    // Polls can fail while the engine changes and could otherwise be taken for a stuck core.
    // settleStatsFailureWatch() below ends this, so a new return between the two would have to
    // call it first.
    d_.stats.suppressStatsFailureWatch();

    const QString workDir = d_.core.appDataDir();
    const foundation::RoutingMode route = d_.routing.mode();
    // Both configurations come from the same text, tag and route, so they differ only in the
    // engine.
    const auto nextConfig = d_.builder.buildCoreConfigFromJson(text, tag, workDir, route, next);
    const auto oldConfig = d_.builder.buildCoreConfigFromJson(text, tag, workDir, route, old);
    ConnResult<void> result;
    if (!nextConfig) {
        result = std::unexpected(ConnError::other(nextConfig.error()));
    } else {
        // If the old configuration could not be built, an empty text is passed and the switch is
        // still tried; only a failed new one prevents it.
        EngineSwitchRequest request{*nextConfig, next, oldConfig.value_or(QString()), old};
        Task<ConnResult<void>> hot = hotSwitchEngine(d_.engineSwitch, d_.log, std::move(request));
        Task<std::optional<ConnResult<void>>> limited = foundation::withTimeout(d_.clock, hot, 90000);
        const auto outcome = co_await limited;
        // An empty outcome means that the 90000 ms passed first. The message repeats that figure
        // as 90s, so the two belong together.
        result = outcome
                     ? *outcome
                     : ConnResult<void>(std::unexpected(ConnError{
                           ConnError::Kind::timedOut, QStringLiteral("engine switch timed out after 90s")}));
    }
    d_.stats.settleStatsFailureWatch();
    holdNodeOps();
    co_return result;
}

}  // namespace brenlow::connection

#include "moc_connection_controller.cpp"
