#pragma once
// The state and operations of the support chat page: the user's current open ticket, refreshed
// every 5 s while the app is in the foreground (one detail request per poll, the list again after
// six), replies and new tickets, and the diagnostic log upload. Silent refreshes never replace a
// shown ticket with an error; a forced load supersedes an older one through the load number.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "account/feedback_service.hpp"
#include "account/support_texts.hpp"
#include "account/ticket_service.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::account {

struct SupportChatDeps {
    foundation::PreferenceStore& prefs;
    platform::SecretStore& secrets;
    foundation::Clock& clock;
    // Its submitDiagnostics sends the upload (the composition root installs the uploader).
    foundation::LogService& log;
    // The states the diagnostic summary reports, read when a ticket is opened.
    std::function<DiagnosticSnapshot()> diagnostics;
    foundation::AppLanguage language;
};

struct LoadFlags {
    bool force = false;
    bool showLoading = false;
    bool scrollToEnd = false;
    bool scrollIfNew = false;
};

class SupportChatController : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kStartDelayMs = 180;
    static constexpr qint64 kPollMs = 5000;
    static constexpr qint64 kNoticeMs = 2000;
    static constexpr int kDetailFetchesPerList = 6;

    explicit SupportChatController(SupportChatDeps deps, QObject* parent = nullptr);
    ~SupportChatController() override;

    // After the page's first frame: the first load after 180 ms, then the 5 s poll.
    void start();
    foundation::Task<void> loadTickets(LoadFlags flags);
    foundation::Task<TicketResult<std::optional<TicketRecord>>> fetchCurrentTicket(bool force);
    // The reply input's text; cleared through replyCleared() when it was sent.
    foundation::Task<void> sendReply(QString input);
    foundation::Task<void> uploadLogs();
    void showChatNotice(const QString& text);
    // The application went to the background (false) or came back (true).
    void setAppResumed(bool resumed);

    const std::optional<TicketRecord>& ticket() const { return ticket_; }
    bool loading() const { return loading_; }
    bool sending() const { return sending_; }
    bool uploading() const { return uploading_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    const std::optional<QString>& noticeText() const { return noticeText_; }
    int detailFetches() const { return detailFetches_; }
    bool loadInFlight() const { return loadInFlight_; }
    bool pollRunning() const { return pollTimer_.active(); }
    foundation::AppLanguage language() const { return deps_.language; }
    QString diagnosticSummary() const;

  signals:
    void changed();
    void scrollToEndRequested();
    void replyCleared();

  private:
    void schedulePoll();
    void setError(std::optional<QString> text);
    QString failureText(const QString& message) const;

    SupportChatDeps deps_;
    TicketService tickets_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<TicketRecord> ticket_;
    bool loading_ = true;
    bool sending_ = false;
    bool uploading_ = false;
    std::optional<QString> errorText_;
    std::optional<QString> noticeText_;
    int loadSeq_ = 0;
    bool loadInFlight_ = false;
    int detailFetches_ = 0;
    bool resumed_ = true;
    foundation::TimerHandle startTimer_;
    foundation::TimerHandle pollTimer_;
    foundation::TimerHandle noticeTimer_;
};

}  // namespace brenlow::account
