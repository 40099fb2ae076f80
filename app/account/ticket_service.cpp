/*
 * Sends signed-in ticket requests to the panel's servers and turns the answers into records or
 * account errors. The fetch and reply calls all go through ticketRequest, which reads the stored
 * authorization, takes candidate bases from ticketPanelBases, ranks them and tries them in that
 * order until one reports success. The candidates sit in a cache shared by the whole process,
 * which is emptied once every ranked base has failed. Transport and server failures come back as
 * request errors, while data of the wrong shape becomes an error of kind other.
 */
#include "account/ticket_service.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "account/api_bases.hpp"
#include "foundation/json_text.hpp"
#include "foundation/language.hpp"
#include "foundation/secure_values.hpp"

namespace brenlow::account {

namespace json = boost::json;
using foundation::AppLanguage;
using foundation::Callback;
using foundation::HttpResult;
using foundation::Task;

namespace {

// An empty `bases` means nothing is cached, whatever `filledAtMs` says. The time comes from the
// monotonic clock, so changes to the wall clock do not affect the age.
struct TicketBaseCache {
    QStringList bases;
    qint64 filledAtMs = 0;
};

// The function-local static is built on first use and shared by all TicketService objects, so a
// list probed through one serves the others.
TicketBaseCache& ticketBaseCache() {
    static TicketBaseCache cache;
    return cache;
}

QString ticketNetworkMessage() {
    return AppLanguage::system().pick(QStringLiteral("网络请求失败，请检查网络"),
                                      QStringLiteral("Request failed, please check your network"));
}

// Uses the parse overload that reports syntax errors through `ec` instead of throwing. An empty
// body or an HTML error page therefore becomes JSON null, which ticketRequestWith treats as an
// object without fields and reports with its HTTP code.
json::value ticketReplyJson(const foundation::HttpResponse& r) {
    const QByteArray utf8 = r.text().toUtf8();
    boost::system::error_code ec;
    json::value v =
        json::parse(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), ec);
    if (ec) return nullptr;
    return v;
}

}  // namespace

// The three arguments are kept as references and shared by the copies each running task holds, so
// they must outlive those tasks as well as this object.
TicketService::TicketService(foundation::PreferenceStore& prefs, platform::SecretStore& secrets,
                             foundation::Clock& clock)
    : prefs_(prefs), secrets_(secrets), clock_(clock), endpoints_(prefs, clock) {}

void TicketService::resetBaseCache() {
    ticketBaseCache() = {};
}

Task<QStringList> TicketService::ticketPanelBases() {
    return ticketPanelBasesWith(*this);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<QStringList> TicketService::ticketPanelBasesWith(TicketService self) {
    TicketBaseCache& cache = ticketBaseCache();
    // With a list filled at 10000 ms, a call at 54999 still reuses it and one at 55000 probes
    // again. An empty list is never served from here, so a probe that found nothing is repeated on
    // the next call.
    if (!cache.bases.isEmpty() && self.clock_.monotonicMs() - cache.filledAtMs < kBaseCacheMs)
        co_return cache.bases;
    const QString saved = self.prefs_.getString(QStringLiteral("panel_base")).value_or(QString());
    RankOptions options;
    options.forceRefresh = true;
    // Capturing `self` by reference works because it is a parameter of this coroutine and lives in
    // its frame, which stays alive while suspended on `rank`.
    Callback<QList<ApiProbeResult>> rank([&self, saved,
                                          options](Callback<QList<ApiProbeResult>>::Resolve resolve) {
        self.endpoints_.fetchRankedApiBases({saved}, QStringLiteral("panel"), options, std::move(resolve));
    });
    const QList<ApiProbeResult> ranked = co_await rank;
    QStringList bases;
    for (const auto& r : ranked)
        bases << r.base;
    // The time is read after the probe has finished, so its duration does not eat into the 45
    // seconds. If two calls probe at once, the later one to finish replaces the other's list.
    ticketBaseCache() = TicketBaseCache{bases, self.clock_.monotonicMs()};
    co_return bases;
}

Task<TicketResult<json::value>> TicketService::ticketRequest(QString path, Sender sender) {
    return ticketRequestWith(*this, path, sender);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<TicketResult<json::value>> TicketService::ticketRequestWith(TicketService self, QString path,
                                                                 Sender sender) {
    const AppLanguage lang = AppLanguage::system();
    // Trimming makes a stored value of blanks count as missing, and keeps stray line ends out of
    // the Authorization header.
    const QString auth =
        foundation::SecureValues(self.prefs_, self.secrets_).readAuthData().value_or(QString()).trimmed();
    if (auth.isEmpty())
        co_return std::unexpected(
            AccountError{AccountError::Kind::notLoggedIn,
                         lang.pick(QStringLiteral("未登录或登录已过期"),
                                   QStringLiteral("Session expired, please log in again"))});
    auto listing = self.ticketPanelBases();
    const QStringList candidates = co_await listing;
    if (candidates.isEmpty())
        co_return std::unexpected(
            AccountError{AccountError::Kind::request,
                         lang.pick(QStringLiteral("服务器地址未配置，请联系客服"),
                                   QStringLiteral("Server not configured, please contact support"))});
    // The list above only supplies candidates; this second ranking, with default options, sets the
    // order in which they are tried.
    Callback<QList<ApiProbeResult>> rank(
        [&self, candidates](Callback<QList<ApiProbeResult>>::Resolve resolve) {
            self.endpoints_.fetchRankedApiBases(candidates, QStringLiteral("panel"), RankOptions{},
                                                std::move(resolve));
        });
    const QList<ApiProbeResult> ranked = co_await rank;
    if (ranked.isEmpty())
        co_return std::unexpected(
            AccountError{AccountError::Kind::request,
                         lang.pick(QStringLiteral("服务器暂时不可用，请稍后重试"),
                                   QStringLiteral("Server temporarily unavailable, please try later"))});
    // Holds the latest failure only, so when every base fails the caller sees the error of the
    // last one tried.
    std::optional<AccountError> last;
    for (const auto& entry : ranked) {
        foundation::HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        for (const auto& h : commonRequestHeaders())
            headers.push_back(h);
        headers.push_back({"Authorization", auth.toUtf8()});
        auto sending = sender(QUrl(entry.base + path), headers);
        const HttpResult reply = co_await sending;
        // This branch is for requests that got no HTTP reply. A reply with an error code goes on
        // to the status check below.
        if (!reply) {
            last = AccountError{AccountError::Kind::request, reply.error().message};
            continue;
        }
        const json::value body = ticketReplyJson(*reply);
        const json::object empty;
        // Binds to one of two locals without copying; both live until the end of this pass, so
        // `obj` and pointers into it must not be kept longer.
        const json::object& obj = body.is_object() ? body.as_object() : empty;
        const json::value* st = foundation::jsontext::member(obj, "status");
        const QString status = st ? foundation::jsontext::textOf(*st).toLower() : QString();
        // Both conditions must hold: a 200 whose status is "fail" still moves on to the next base.
        // The status was lowercased, so "Success" passes.
        if (reply->status == 200 && (status == QLatin1String("success") || status == QLatin1String("ok"))) {
            self.endpoints_.rememberApiBase(entry.base, QStringLiteral("panel"), entry.latencyMs);
            const json::value* data = obj.if_contains("data");
            // The value is copied out because `body` ends with this pass.
            co_return data ? *data : json::value(nullptr);
        }
        // When the server gives no error text of its own, a 502 reads "Request failed, please
        // check your network (HTTP 502)" in English.
        last = AccountError{AccountError::Kind::request,
                            extractServerError(obj).value_or(ticketNetworkMessage()) +
                                QStringLiteral(" (HTTP ") + QString::number(reply->status) +
                                QStringLiteral(")")};
    }
    // The next request probes again instead of walking the same failing bases.
    self.resetBaseCache();
    // `ranked` was not empty and each failing pass sets `last`, so the fallback text is just a
    // guard.
    co_return std::unexpected(
        last.value_or(AccountError{AccountError::Kind::request, ticketNetworkMessage()}));
}

Task<TicketResult<QList<TicketRecord>>> TicketService::fetchTickets() {
    return fetchTicketsWith(*this);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<TicketResult<QList<TicketRecord>>> TicketService::fetchTicketsWith(TicketService self) {
    auto request = self.ticketRequest(QStringLiteral("/api/v1/user/ticket/fetch"), getSender());
    const TicketResult<json::value> data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    auto list = ticketListFromJson(*data);
    // Errors from ticketRequest pass through with their own kind; kind other marks a reply that
    // succeeded but could not be read as tickets.
    if (!list) co_return std::unexpected(AccountError{AccountError::Kind::other, list.error()});
    co_return *list;
}

Task<TicketResult<TicketRecord>> TicketService::fetchTicket(qint64 id) {
    return fetchTicketWith(*this, id);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<TicketResult<TicketRecord>> TicketService::fetchTicketWith(TicketService self, qint64 id) {
    // The same endpoint as the list, narrowed by `id`. A success without `data` arrives here as
    // null and reads as the empty ticket with id 0, not as an error.
    auto request = self.ticketRequest(QStringLiteral("/api/v1/user/ticket/fetch?id=") + QString::number(id),
                                      getSender());
    const TicketResult<json::value> data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    auto ticket = ticketFromJson(*data);
    if (!ticket) co_return std::unexpected(AccountError{AccountError::Kind::other, ticket.error()});
    co_return *ticket;
}

Task<TicketResult<void>> TicketService::replyTicket(QString message, qint64 id) {
    return replyTicketWith(*this, message, id);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<TicketResult<void>> TicketService::replyTicketWith(TicketService self, QString message, qint64 id) {
    const QByteArray text = message.trimmed().toUtf8();
    json::object body;
    body["id"] = id;
    // The view's length is the UTF-8 byte count, not the number of characters; json::string takes
    // its own copy of the text.
    body["message"] = json::string(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    auto request = self.ticketRequest(QStringLiteral("/api/v1/user/ticket/reply"), jsonPostSender(body));
    const TicketResult<json::value> data = co_await request;
    // Only success or failure matters here; the `data` of the answer is dropped.
    if (!data) co_return std::unexpected(data.error());
    co_return {};
}

}  // namespace brenlow::account
