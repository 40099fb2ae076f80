/*
 * Coroutines here run the network calls and then write the results into members that the page
 * reads after changed(). Timer ticks, a return to the foreground and finished uploads lead to
 * loadTickets, which asks fetchCurrentTicket what to show. When loads overlap, loadSeq_ decides
 * which one may store its result. The alive_ flag, copied before a suspension, tells a resumed
 * coroutine whether the controller still exists, so it has to be checked before a member is
 * touched again.
 */
#include "account/support_chat_controller.hpp"

namespace brenlow::account {

using foundation::Callback;
using foundation::Task;

namespace {

QString chatNetworkText(foundation::AppLanguage language) {
    return language.pick(QStringLiteral("网络请求失败，请检查网络"),
                         QStringLiteral("Request failed, please check your network"));
}

}  // namespace

SupportChatController::SupportChatController(SupportChatDeps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), tickets_(deps_.prefs, deps_.secrets, deps_.clock) {}

// Suspended coroutines hold their own copy of the shared flag, so they can still read it once the
// object is gone and leave before touching members. The timers are cancelled because their
// callbacks capture this.
SupportChatController::~SupportChatController() {
    *alive_ = false;
    startTimer_.cancel();
    pollTimer_.cancel();
    noticeTimer_.cancel();
}

QString SupportChatController::diagnosticSummary() const {
    return buildDiagnosticSummary(deps_.diagnostics ? deps_.diagnostics() : DiagnosticSnapshot{});
}

QString SupportChatController::failureText(const QString& message) const {
    return deps_.language.userMessageFor(message);
}

// Stores the text without emitting changed(); callers do that once their other state is set.
void SupportChatController::setError(std::optional<QString> text) {
    errorText_ = std::move(text);
}

void SupportChatController::start() {
    if (startTimer_.active()) return;
    startTimer_ = deps_.clock.startTimer(kStartDelayMs, [this] {
        loadTickets({.force = true, .showLoading = true, .scrollToEnd = true});
        // Calling start() again after the first delay has run forces another load but keeps the
        // running poll, so two poll chains cannot run side by side.
        if (!pollTimer_.active()) schedulePoll();
    });
}

void SupportChatController::schedulePoll() {
    pollTimer_ = deps_.clock.startTimer(kPollMs, [this] {
        // Re-armed before the load, so the next tick neither waits for the request nor depends on
        // its outcome. In the background the timer keeps running and just skips the load.
        schedulePoll();
        if (resumed_) loadTickets({.scrollIfNew = true});
    });
}

void SupportChatController::setAppResumed(bool resumed) {
    resumed_ = resumed;
    if (resumed) loadTickets({.scrollIfNew = true});
}

void SupportChatController::showChatNotice(const QString& text) {
    // Otherwise the timer of an earlier notice could clear a newer one: a second notice shown 1.5
    // s after the first would vanish after 0.5 s.
    noticeTimer_.cancel();
    noticeText_ = text;
    emit changed();
    noticeTimer_ = deps_.clock.startTimer(kNoticeMs, [this] {
        noticeText_.reset();
        emit changed();
    });
}

Task<TicketResult<std::optional<TicketRecord>>> SupportChatController::fetchCurrentTicket(bool force) {
    auto alive = alive_;
    // After a listing, up to six unforced loads ask just for the known ticket; the next one finds
    // detailFetches_ at 6 and lists again. A failed detail request is not counted and falls
    // through to the list, as does a ticket that turns out to be closed.
    if (!force && ticket_ && !ticket_->closed() && detailFetches_ < kDetailFetchesPerList) {
        auto detail = tickets_.fetchTicket(ticket_->id);
        const TicketResult<TicketRecord> fetched = co_await detail;
        if (!*alive) co_return std::optional<TicketRecord>();
        if (fetched) {
            detailFetches_ += 1;
            if (!fetched->closed()) co_return std::optional<TicketRecord>(*fetched);
        }
    }
    auto listing = tickets_.fetchTickets();
    const TicketResult<QList<TicketRecord>> list = co_await listing;
    if (!list) co_return std::unexpected(list.error());
    if (!*alive) co_return std::optional<TicketRecord>();
    detailFetches_ = 0;
    const TicketRecord* open = nullptr;
    for (const TicketRecord& t : *list) {
        if (!t.closed()) {
            open = &t;
            break;
        }
    }
    // No open ticket is a successful empty result, not an error, so loadTickets clears a ticket
    // that has since been closed.
    if (!open) co_return std::optional<TicketRecord>();
    auto detail = tickets_.fetchTicket(open->id);
    const TicketResult<TicketRecord> fetched = co_await detail;
    if (!fetched) co_return std::unexpected(fetched.error());
    co_return std::optional<TicketRecord>(*fetched);
}

Task<void> SupportChatController::loadTickets(LoadFlags flags) {
    if (loadInFlight_ && !flags.force) co_return;
    auto alive = alive_;
    // A new number outdates the loads still in flight: if load 4 starts while load 3 waits, load 3
    // finds loadSeq_ at 4 and drops its result. It also leaves loadInFlight_ alone, since the flag
    // then belongs to load 4.
    const int seq = ++loadSeq_;
    loadInFlight_ = true;
    // Taken before the request, so a scrollIfNew load can tell whether the last message has
    // changed.
    const qint64 previous = lastMessageId(ticket_);
    if (flags.showLoading) {
        loading_ = true;
        setError(std::nullopt);
        emit changed();
    }
    auto fetching = fetchCurrentTicket(flags.force);
    const TicketResult<std::optional<TicketRecord>> result = co_await fetching;
    if (!*alive) co_return;
    if (loadSeq_ == seq) {
        if (result) {
            ticket_ = *result;
            loading_ = false;
            setError(std::nullopt);
            const qint64 last = lastMessageId(ticket_);
            emit changed();
            if (flags.scrollToEnd || (flags.scrollIfNew && last > 0 && last != previous))
                emit scrollToEndRequested();
        } else {
            loading_ = false;
            if (!ticket_ || flags.showLoading) setError(failureText(result.error().message));
            emit changed();
        }
        loadInFlight_ = false;
    }
}

Task<void> SupportChatController::sendReply(QString input) {
    const QString text = input.trimmed();
    if (sending_) co_return;
    auto alive = alive_;
    if (text.isEmpty()) {
        setError(deps_.language.pick(QStringLiteral("请输入回复内容"), QStringLiteral("Enter a reply")));
        emit changed();
        co_return;
    }
    sending_ = true;
    setError(std::nullopt);
    emit changed();
    std::optional<QString> failure;
    std::optional<qint64> newId;
    if (!ticket_) {
        // The callbacks share ownership of the service, which keeps it alive until its answer
        // arrives, even if the controller is destroyed meanwhile.
        auto feedback = std::make_shared<FeedbackService>(deps_.prefs, deps_.secrets, deps_.clock);
        const FeedbackRequest request{diagnosticSummary(), text, {}, {}, {}, false};
        Callback<FeedbackResult> call([feedback, request](Callback<FeedbackResult>::Resolve resolve) {
            feedback->submitFeedback(request,
                                     [feedback, resolve](FeedbackResult r) { resolve(std::move(r)); });
        });
        const FeedbackResult created = co_await call;
        if (!*alive) co_return;
        if (!created.ok) {
            const QString message = created.message.trimmed();
            failure = message.isEmpty() ? chatNetworkText(deps_.language) : message;
        } else {
            newId = created.ticketId;
        }
    } else {
        auto replying = tickets_.replyTicket(text, ticket_->id);
        const TicketResult<void> replied = co_await replying;
        if (!*alive) co_return;
        if (!replied) failure = replied.error().message;
    }
    if (!failure) {
        // Emitted as soon as the text was accepted, so a failing reload below cannot leave sent
        // text in the input and invite a duplicate.
        emit replyCleared();
        bool reload = true;
        if (newId) {
            auto detail = tickets_.fetchTicket(*newId);
            const TicketResult<TicketRecord> fetched = co_await detail;
            if (!*alive) co_return;
            if (fetched) {
                // Counts as the latest load: a poll still on its way from before the ticket existed
                // must not put the empty state back.
                ++loadSeq_;
                loadInFlight_ = false;
                loading_ = false;
                ticket_ = *fetched;
                setError(std::nullopt);
                detailFetches_ = 0;
                emit changed();
                emit scrollToEndRequested();
                reload = false;
            }
        }
        // Reached after a reply to an existing ticket, or when a new ticket came without an id or
        // its detail could not be fetched. sending_ stays true meanwhile, so another sendReply
        // returns at once.
        if (reload) {
            auto loading = loadTickets({.force = true, .scrollToEnd = true});
            co_await loading;
            if (!*alive) co_return;
        }
    } else {
        setError(failureText(*failure));
    }
    sending_ = false;
    emit changed();
}

Task<void> SupportChatController::uploadLogs() {
    if (sending_ || uploading_) co_return;
    auto alive = alive_;
    uploading_ = true;
    setError(std::nullopt);
    emit changed();
    const QString message = deps_.language.pick(QStringLiteral("用户上传了诊断日志，请协助排查。"),
                                                QStringLiteral("User uploaded diagnostic logs for review."));
    const QString device = diagnosticSummary();
    foundation::LogService* log = &deps_.log;
    Callback<foundation::TicketOutcome> call(
        [log, device, message](Callback<foundation::TicketOutcome>::Resolve resolve) {
            log->submitDiagnostics(device, message, std::move(resolve));
        });
    const foundation::TicketOutcome outcome = co_await call;
    if (!*alive) co_return;
    if (outcome.ok) {
        showChatNotice(deps_.language.pick(QStringLiteral("日志已上传"), QStringLiteral("Logs uploaded")));
        auto loading = loadTickets({.force = true, .scrollToEnd = true});
        co_await loading;
        if (!*alive) co_return;
    } else {
        const QString text = outcome.message.value_or(QString()).trimmed();
        setError(failureText(text.isEmpty() ? chatNetworkText(deps_.language) : text));
    }
    uploading_ = false;
    emit changed();
}

}  // namespace brenlow::account

#include "moc_support_chat_controller.cpp"
