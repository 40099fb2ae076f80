/*
 * Turns a token, a grant link or other login input into a parsed node configuration.
 * fetchNodeConfig drives the chain: the input is cleaned, exchanged for a grant where possible,
 * expanded into candidate URLs and raced, and the winning body is parsed, cached and handed back.
 * Each stage passes its result on through a callback, and some callbacks run before the starting
 * call returns, so callers can't rely on either timing. The callbacks use the object itself, so it
 * must outlive requests in flight. Preferences and the secret store carry state between fetches:
 * the last grant, the panel base and the last winning origin.
 */
#include "account/subscription_client.hpp"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "foundation/backend_settings.hpp"
#include "foundation/background.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/secure_values.hpp"
#include "account/subscription_cache.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

const QString kTag = QStringLiteral("SubDiag");

// A failure whose message is ready to show as it stands, with the session error left at its
// default.
SubscriptionFailure plain(const QString& message) {
    return {SubscriptionFailure::Kind::Plain, message, {}};
}

// The grant cache remembers whose grant it holds without keeping the credential itself.
QString accountKey(const QString& auth) {
    // A hash is enough because the value is only compared for equality: another auth value gives
    // another digest, so a grant stored for the previous one no longer matches.
    return QString::fromLatin1(QCryptographicHash::hash(auth.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString boolText(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

SubscriptionClient::SubscriptionClient(PreferenceStore& prefs, platform::SecretStore& secrets, Clock& clock)
    : prefs_(prefs), secrets_(secrets), clock_(clock), endpoints_(prefs, clock) {}

QString SubscriptionClient::authData() {
    // Read afresh on each call, so a login or logout takes effect at the next step. A missing
    // value and a blank one both come out as an empty string, which callers take as not logged in.
    return SecureValues(prefs_, secrets_).readAuthData().value_or(QString()).trimmed();
}

std::optional<QString> SubscriptionClient::readConfigCache() {
    return SubscriptionCache(prefs_, secrets_, clock_).loadConfigCache();
}

// The stored panel_base is read at call time, so a base remembered by fetchNodeConfig after a win
// is already an input to the next fetch.
QStringList SubscriptionClient::panelBases() const {
    const auto& s = backendSettings();
    return panelBasesFrom(s.firstSubscribeBase,
                          prefs_.getString(QStringLiteral("panel_base")).value_or(QString()),
                          s.secondSubscribeBase, s.directApiHost);
}

// The list feeds an exact string comparison in race, so both sides go through normalisation: the
// whole list here, the candidate's origin there. Because the stored panel_base is one of the
// inputs, whatever is written under that key can influence who gets the credentials.
QStringList SubscriptionClient::trustedOrigins() const {
    const auto& s = backendSettings();
    QStringList raw = s.defaultApiBases + panelBases();
    // Both configured subscribe bases are added directly and in their port 8443 variant, so a
    // candidate on either form is recognised.
    for (const QString& b : {s.firstSubscribeBase, s.secondSubscribeBase})
        raw << b << port8443Variant(b);
    return normalizeApiBases(raw);
}

// Hands over the ranked bases when the probe returns at least one. An empty ranking falls back to
// the unranked candidates, so a failed probe alone doesn't end the fetch.
void SubscriptionClient::subscribeBases(std::function<void(QStringList)> done) {
    const QStringList candidates = panelBases();
    RankOptions opts;
    opts.includeDefaults = false;
    endpoints_.fetchRankedApiBases(candidates, QStringLiteral("sub"), opts,
                                   [candidates, done = std::move(done)](const QList<ApiProbeResult>& ranked) {
                                       QStringList out;
                                       for (const auto& r : ranked)
                                           out << r.base;
                                       done(out.isEmpty() ? normalizeApiBases(candidates) : out);
                                   });
}

// Unlike subscribeBases, the unranked inputs are appended even when the ranking succeeds. The walk
// in resolveSubscribeGrant thus tries the ranked bases first and still has the configured ones
// behind them.
void SubscriptionClient::grantBases(std::function<void(QStringList)> done) {
    const auto& s = backendSettings();
    const QStringList inputs{prefs_.getString(QStringLiteral("panel_base")).value_or(QString()),
                             panelBaseOf(s.firstSubscribeBase), s.secondSubscribeBase};
    endpoints_.fetchRankedApiBases(inputs, QStringLiteral("panel"), RankOptions{},
                                   [inputs, done = std::move(done)](const QList<ApiProbeResult>& ranked) {
                                       QStringList raw;
                                       for (const auto& r : ranked)
                                           raw << r.base;
                                       done(normalizeApiBases(raw + inputs));
                                   });
}

// Has no failure result: when no grant can be had, done receives the original input with
// fromService false, and the fetch goes on with that. Both a fresh grant and a reused one report
// fromService true, which later lets their host receive the Authorization header.
void SubscriptionClient::resolveSubscribeGrant(const QString& input,
                                               std::function<void(ResolvedGrant)> done) {
    const QString auth = authData();
    // The service is asked for a grant with the auth value, so without one the panel bases aren't
    // contacted at all.
    if (auth.isEmpty()) {
        logWarn(kTag, QStringLiteral("grant skip auth=missing platform=windows"));
        done({input, false});
        return;
    }
    // The grant link carries the token: it is kept with the session's secrets.
    const QString cached =
        SecureValues(prefs_, secrets_).read(QStringLiteral("last_subscribe_grant_url")).value_or(QString());
    // A missing timestamp reads as 0 and is turned away by the at > 0 test below, so a link stored
    // without its time is not reused.
    const qint64 at = prefs_.getInt(QStringLiteral("last_subscribe_grant_at_ms")).value_or(0);
    const qint64 age = clock_.wallMs() - at;
    const QString inputToken = tokenFromInput(input);
    const QString cachedToken = tokenFromInput(cached);
    // Reuse needs a valid link, a plausible age, the same account and no conflict of tokens. An
    // age of 480000 ms still counts and 480001 doesn't; a negative age means the clock was set
    // back, and it is refused because the real age is unknown. Tokens conflict only when both are
    // present and differ: input abc with a cached link for xyz asks for a new grant, while input
    // without a token accepts the cached link.
    if (isGrantUrl(cached) && at > 0 && age >= 0 && age <= kGrantReuseMs &&
        prefs_.getString(QStringLiteral("last_subscribe_grant_account")).value_or(QString()) ==
            accountKey(auth) &&
        (inputToken.isEmpty() || cachedToken.isEmpty() || inputToken == cachedToken)) {
        logInfo(kTag, QStringLiteral("grant cache hit platform=windows"));
        done({cached, true});
        return;
    }
    grantBases([this, input, auth, done = std::move(done)](const QStringList& bases) mutable {
        logInfo(kTag, QStringLiteral("grant start bases=%1 platform=windows").arg(bases.size()));
        // The step holds itself weakly; each request in flight holds it strongly, so it lives
        // exactly as long as the walk over the bases.
        auto tryBase = std::make_shared<std::function<void(qsizetype)>>();
        *tryBase = [this, bases, input, auth, done, weak = std::weak_ptr(tryBase)](qsizetype j) {
            // The lock succeeds because whoever calls the step owns it: the local pointer for the
            // first call, the previous request's callback for later ones. Capturing the strong
            // pointer in the step's own closure would make a cycle that is never freed.
            auto tryBase = weak.lock();
            // Ends the walk after the last base, and at once when the list is empty. The untouched
            // input is passed on, so a grant service that can't be reached doesn't block the
            // subscription itself.
            if (j >= bases.size()) {
                logWarn(kTag, QStringLiteral("grant all_failed fail_open=true"));
                done({input, false});
                return;
            }
            HttpHeaders headers{{"Content-Type", "application/json"}};
            headers += commonRequestHeaders();
            headers.append({"Authorization", auth.toUtf8()});
            auto client = createApiHttpClient();
            client->get(
                joinApiPath(bases[j], QStringLiteral("/api/v1/user/getSubscribe")), headers,
                httpLimits().grantMs, [this, j, auth, tryBase, done](HttpResult r) {
                    // A transport error only moves the walk on. The bases are tried one after
                    // another, not in parallel, so the worst case takes one grantMs timeout for
                    // each base.
                    if (!r) {
                        logWarn(kTag, QStringLiteral("grant base[%1] failed error=").arg(j) +
                                          redactErrorForLog(r.error()));
                        (*tryBase)(j + 1);
                        return;
                    }
                    logInfo(kTag, QStringLiteral("grant base[%1] http=%2 bytes=%3")
                                      .arg(j)
                                      .arg(r->status)
                                      .arg(r->body.size()));
                    // Another status, a reply not marked success and a link that isn't a grant URL
                    // all fall through to the call at the end, which tries the next base.
                    if (r->status == 200) {
                        const QJsonObject o = QJsonDocument::fromJson(r->body).object();
                        if (o.value(QLatin1String("status")).toString() == QLatin1String("success") &&
                            o.value(QLatin1String("data")).isObject()) {
                            const QString url = o.value(QLatin1String("data"))
                                                    .toObject()
                                                    .value(QLatin1String("subscribe_url"))
                                                    .toVariant()
                                                    .toString()
                                                    .trimmed();
                            if (isGrantUrl(url)) {
                                // Time and account are written only once the link itself is
                                // stored. Otherwise a fresh timestamp could sit beside an older
                                // link and make it look reusable. The grant just received is used
                                // for this fetch even when storing it fails.
                                if (SecureValues(prefs_, secrets_)
                                        .write(QStringLiteral("last_subscribe_grant_url"), url)) {
                                    prefs_.setInt(QStringLiteral("last_subscribe_grant_at_ms"),
                                                  clock_.wallMs());
                                    prefs_.setString(QStringLiteral("last_subscribe_grant_account"),
                                                     accountKey(auth));
                                }
                                logInfo(kTag, QStringLiteral("grant ok base[%1]").arg(j));
                                done({url, true});
                                return;
                            }
                            logWarn(kTag, QStringLiteral("grant base[%1] success_without_grant").arg(j));
                        }
                    }
                    (*tryBase)(j + 1);
                });
        };
        (*tryBase)(0);
    });
}

// A full link gives at most one candidate, because it already names its host; anything else is
// treated as a token and gives one candidate per base. An empty list is a valid result, which
// fetchNodeConfig turns into an error for the user.
void SubscriptionClient::buildSubscribeCandidates(const QString& g, std::function<void(QStringList)> done) {
    if (g.startsWith(QLatin1String("http://")) || g.startsWith(QLatin1String("https://"))) {
        const auto& s = backendSettings();
        const QString url = subscribeUrlFromGrant(g, s.firstSubscribeBase, s.directApiHost);
        done(url.isEmpty() ? QStringList{} : QStringList{withSkipSrs(withDefaultFlag(url))});
        return;
    }
    subscribeBases([this, g, done = std::move(done)](const QStringList& bases) {
        // Taken once per build, so all candidates of one race carry the same query context.
        const SubscribeQueryContext context = queryContext();
        QStringList out;
        for (const QString& base : bases) {
            const QString path = subscribePath(base, g, context);
            if (!path.isEmpty()) out << withSkipSrs(path);
        }
        // The origin that won last time is a last resort, used only when none of the bases yields
        // a path.
        const QString last = prefs_.getString(QStringLiteral("last_subscribe_url")).value_or(QString());
        if (out.isEmpty() && !last.isEmpty()) {
            const QString path = subscribePath(originOf(last), g, context);
            if (!path.isEmpty()) out << withSkipSrs(path);
        }
        // Two bases can lead to the same URL, and racing it twice would only double the request.
        // The first occurrence stays, so the ranked order is kept.
        out.removeDuplicates();
        done(out);
    });
}

// Calls done with the configuration text or with a failure already classified for the connect
// flow. Blank input fails before any request is made.
void SubscriptionClient::fetchNodeConfig(const QString& rawInput, std::function<void(FetchResult)> done) {
    QString input = rawInput.trimmed();
    // A grant link must stay whole, because the link itself is what gets fetched. Other input is
    // reduced to its token when one is found, and is otherwise used trimmed as it is.
    if (!isGrantUrl(input)) {
        const QString token = tokenFromInput(input);
        if (!token.isEmpty()) input = token;
    }
    if (input.isEmpty()) {
        done(std::unexpected(plain(
            AppLanguage::system().pick(QStringLiteral("请先登录"), QStringLiteral("Please log in first")))));
        return;
    }
    resolveSubscribeGrant(input, [this, done = std::move(done)](ResolvedGrant g) mutable {
        buildSubscribeCandidates(g.value, [this, g,
                                           done = std::move(done)](const QStringList& candidates) mutable {
            if (candidates.isEmpty()) {
                done(std::unexpected(plain(AppLanguage::system().pick(
                    QStringLiteral("无法获取节点配置，请联系客服"),
                    QStringLiteral("Unable to fetch node config, please contact support")))));
                return;
            }
            // Taken from the resolved value, not from the user's input, because the body has to be
            // decoded with the token it was requested with.
            const QString token = tokenFromInput(g.value);
            const QString auth = authData();
            HttpHeaders headers = commonRequestHeaders();
            if (!auth.isEmpty()) headers.append({"Authorization", auth.toUtf8()});
            QStringList trusted = trustedOrigins();
            // The host of a service-issued link may be missing from the configured bases, so it is
            // trusted for this fetch only. The list is a local copy, and first() is valid because
            // an empty list returned above.
            if (g.fromService) trusted << normalizeBaseUrl(originOf(candidates.first()));
            logInfo(kTag,
                    QStringLiteral("fetch start candidates=%1 hasAuth=%2 hasGrant=%3 srsDownload=disabled "
                                   "skipSRS=true forceRefreshRules=false input=%4")
                        .arg(candidates.size())
                        .arg(boolText(!auth.isEmpty()), boolText(isGrantUrl(g.value)),
                             g.value.startsWith(QLatin1String("http")) ? QStringLiteral("url")
                                                                       : QStringLiteral("token")));
            race(candidates, headers, trusted,
                 [this, candidates, token, g, trusted, done = std::move(done)](auto outcome) mutable {
                     if (!outcome) {
                         done(std::unexpected(outcome.error()));
                         return;
                     }
                     const auto& [index, response] = *outcome;
                     const QString& url = candidates[index];
                     logInfo(kTag,
                             QStringLiteral("fetch winner candidate[%1] http=%2 bytes=%3 endpoint=%4 url=%5")
                                 .arg(index)
                                 .arg(response.status)
                                 .arg(response.body.size())
                                 .arg(endpointSummary(url), redactUrlForLog(url)));
                     const QString origin = originOf(url);
                     // A host only a link named is not remembered as a backend base.
                     if (!origin.isEmpty() && trusted.contains(normalizeBaseUrl(origin))) {
                         // Only the origin is stored, despite the key's name, so no token reaches
                         // the plain preferences. buildSubscribeCandidates needs no more than that
                         // to rebuild a path.
                         prefs_.setString(QStringLiteral("last_subscribe_url"), origin);
                         const QString panel = panelBaseOf(origin);
                         if (!panel.isEmpty()) {
                             prefs_.setString(QStringLiteral("panel_base"), panel);
                             endpoints_.rememberApiBase(panel, QStringLiteral("panel"));
                         }
                     }
                     // When no token can be picked out of the resolved value, the value itself
                     // stands in for it during decoding.
                     finishWithBody(index, url, response, token.isEmpty() ? g.value : token, std::move(done));
                 });
        });
    });
}

// Requests all candidates at once and calls done once, with the first reply of status 200 or,
// after the last one has failed, with the most telling failure. The list must not be empty: done
// is called only from a request's callback.
void SubscriptionClient::race(
    const QStringList& candidates, const HttpHeaders& headers, const QStringList& trusted,
    std::function<void(std::expected<std::pair<int, HttpResponse>, SubscriptionFailure>)> done) {
    // Shared by the callbacks of one race and freed with the last of them. The counter and the
    // flag have no lock, so the callbacks must arrive on one thread.
    struct Race {
        bool settled = false;
        qsizetype pending = 0;
        std::optional<SubscriptionFailure> account;
        std::optional<SubscriptionFailure> session;
        std::optional<SubscriptionFailure> last;
        std::function<void(std::expected<std::pair<int, HttpResponse>, SubscriptionFailure>)> done;
    };
    auto state = std::make_shared<Race>();
    // Set to the full count before the first request starts, so an early callback can't bring the
    // counter to zero while others are still to be sent.
    state->pending = candidates.size();
    state->done = std::move(done);
    auto client = std::shared_ptr<ApiHttpClient>(createApiHttpClient());
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QString url = candidates[i];
        // A copy per candidate: stripping the credentials for one host must leave them in place
        // for the others.
        HttpHeaders h = headers;
        // The session's credentials go to our own bases only, never to a host a link named.
        if (!trusted.contains(normalizeBaseUrl(originOf(url)))) {
            h.removeIf(
                [](const auto& kv) { return kv.first.compare("Authorization", Qt::CaseInsensitive) == 0; });
        }
        client->get(QUrl(url, QUrl::StrictMode), h, httpLimits().subscribeMs, [state, i, url](HttpResult r) {
            --state->pending;
            if (r) {
                logInfo(kTag,
                        QStringLiteral("candidate[%1] http=%2 bytes=%3 summary=%4 endpoint=%5 url=%6")
                            .arg(i)
                            .arg(r->status)
                            .arg(r->body.size())
                            .arg(responseSummaryForLog(*r), endpointSummary(url), redactUrlForLog(url)));
                // The losers aren't cancelled. Their replies are still logged, then dropped here
                // so that done can't run a second time.
                if (state->settled) return;
                // The status alone decides the race. The body is parsed only afterwards, so a
                // winner with an unusable body ends the fetch in an error without going back to
                // the other candidates.
                if (r->status == 200) {
                    state->settled = true;
                    state->done(std::pair<int, HttpResponse>(static_cast<int>(i), *r));
                    return;
                }
                // A 401 is a session failure. A 403 is an account failure when it carries a known
                // account code, and a session failure otherwise. The first of each kind is kept.
                if (r->status == 401) {
                    if (!state->session)
                        state->session = SubscriptionFailure{
                            SubscriptionFailure::Kind::Session, {}, sessionErrorFromResponse(*r)};
                } else if (r->status == 403) {
                    if (auto acct = accountErrorFromResponse(*r)) {
                        if (!state->account)
                            state->account =
                                SubscriptionFailure{SubscriptionFailure::Kind::Account, acct->message, {}};
                    } else if (!state->session) {
                        state->session = SubscriptionFailure{
                            SubscriptionFailure::Kind::Session, {}, sessionErrorFromResponse(*r)};
                    }
                } else {
                    // Overwritten by each later failure of this sort, so the one that arrives last
                    // is the one reported.
                    state->last = plain(serverBusyText(r->status));
                }
            } else {
                logWarn(kTag,
                        QStringLiteral("candidate[%1] failed endpoint=%2 url=%3 error=%4")
                            .arg(i)
                            .arg(endpointSummary(url), redactUrlForLog(url), redactErrorForLog(r.error())));
                if (state->settled) return;
                state->last = plain(r.error().text());
            }
            if (state->pending > 0) return;
            state->settled = true;
            // The order runs from the most specific cause to the least. With replies of 500, 401
            // and a 403 carrying SUBSCRIPTION_EXPIRED, the user reads that the subscription has
            // expired, whichever came in first.
            if (state->account) return state->done(std::unexpected(*state->account));
            if (state->session) return state->done(std::unexpected(*state->session));
            if (state->last) return state->done(std::unexpected(*state->last));
            state->done(std::unexpected(plain(
                AppLanguage::system().pick(QStringLiteral("获取节点失败，请检查网络后重试"),
                                           QStringLiteral("Failed to fetch nodes, please check network")))));
        });
    }
}

// Parses the body, saves it to the cache and answers the caller. The same finish step serves the
// inline and the background path, so both treat errors alike.
void SubscriptionClient::finishWithBody(int, const QString&, const HttpResponse& response,
                                        const QString& token, std::function<void(FetchResult)> done) {
    auto finish = [this, done = std::move(done)](std::expected<ConfigCacheRecord, QString> parsed) {
        if (!parsed) {
            // This value is an internal marker, not a sentence for the user, so it is swapped for
            // a translated text. Other parse errors are passed on unchanged as Format failures.
            if (parsed.error() == QLatin1String("invalid_subscription_response_format")) {
                done(std::unexpected(plain(AppLanguage::system().pick(
                    QStringLiteral("服务器返回数据异常，请重试"),
                    QStringLiteral("Server returned invalid data, please retry")))));
            } else {
                done(std::unexpected(
                    SubscriptionFailure{SubscriptionFailure::Kind::Format, parsed.error(), {}}));
            }
            return;
        }
        // Refused before the save below, so an empty result can't replace a usable cached
        // configuration.
        if (parsed->resultJson.isEmpty()) {
            done(std::unexpected(plain(
                AppLanguage::system().pick(QStringLiteral("服务器返回数据异常，请重试"),
                                           QStringLiteral("Server returned invalid data, please retry")))));
            return;
        }
        logInfo(kTag, QStringLiteral("fetch parsed nodes=%1 rawBytes=%2 decodedBytes=%3 srs=%4")
                          .arg(parsed->nodeCount)
                          .arg(parsed->rawBytes)
                          .arg(parsed->decodedBytes)
                          .arg(boolText(parsed->containsSrs)));
        // The flag is only ever raised here; a later configuration without such entries leaves it
        // set.
        if (parsed->containsSrs) prefs_.setBool(QStringLiteral("srs_cached"), true);
        // The cache and the caller get different texts: cacheJson is stored, resultJson is
        // returned.
        SubscriptionCache(prefs_, secrets_, clock_).saveConfigCache(parsed->cacheJson);
        done(parsed->resultJson);
    };
    // Local copies, because the background job may run after the response reference is gone.
    // QByteArray shares its data, so copying is cheap.
    const QByteArray body = response.body;
    const QByteArray key = backendSettings().subscribeKeyMaterial;
    // A body of 122879 bytes is parsed right here, and done runs before this method returns; one
    // of 122880 bytes goes to the background.
    if (body.size() < kBackgroundBodyBytes) {
        finish(parseSubscriptionBody(body, token, key));
        return;
    }
    runInBackground<std::expected<ConfigCacheRecord, QString>>(
        [body, token, key] { return parseSubscriptionBody(body, token, key); }, std::move(finish));
}

}  // namespace brenlow::account
