#pragma once
// The client of the support ticket endpoints. Its request wrapper differs from the account
// wrapper: it reads the stored authorization itself and sends nothing without one, ranks a
// process-wide cache of freshly probed bases (45 s), treats 401 and 403 as ordinary failures,
// accepts "success" or "ok" and answers the reply's `data` as it is.
#include <QList>
#include <QString>
#include <QStringList>
#include <boost/json/value.hpp>
#include <expected>

#include "account/api_endpoint_set.hpp"
#include "account/panel_request.hpp"
#include "account/session_store.hpp"
#include "account/ticket_records.hpp"
#include "foundation/clock.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::account {

template <class T>
using TicketResult = std::expected<T, AccountError>;

class TicketService {
  public:
    TicketService(foundation::PreferenceStore& prefs, platform::SecretStore& secrets,
                  foundation::Clock& clock);

    foundation::Task<TicketResult<QList<TicketRecord>>> fetchTickets();
    foundation::Task<TicketResult<TicketRecord>> fetchTicket(qint64 id);
    foundation::Task<TicketResult<void>> replyTicket(QString message, qint64 id);

    // The reply's `data` (null when absent) of the first base that answers with success.
    foundation::Task<TicketResult<boost::json::value>> ticketRequest(QString path, Sender sender);
    foundation::Task<QStringList> ticketPanelBases();

    static constexpr qint64 kBaseCacheMs = 45'000;
    // Empties the process-wide base cache (tests start each case without one).
    static void resetBaseCache();

  private:
    static foundation::Task<QStringList> ticketPanelBasesWith(TicketService self);
    static foundation::Task<TicketResult<boost::json::value>> ticketRequestWith(TicketService self,
                                                                                QString path, Sender sender);
    static foundation::Task<TicketResult<QList<TicketRecord>>> fetchTicketsWith(TicketService self);
    static foundation::Task<TicketResult<TicketRecord>> fetchTicketWith(TicketService self, qint64 id);
    static foundation::Task<TicketResult<void>> replyTicketWith(TicketService self, QString message,
                                                                qint64 id);
    foundation::PreferenceStore& prefs_;
    platform::SecretStore& secrets_;
    foundation::Clock& clock_;
    ApiEndpointSet endpoints_;
};

}  // namespace brenlow::account
