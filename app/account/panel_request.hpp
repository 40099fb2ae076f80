#pragma once
// Every account request goes to the service's panel API through one wrapper: the candidate bases
// ranked by latency, tried one after the other until one answers with a success reply, every
// other outcome turned into one message in the user's language. A base is never retried.
#include <QString>
#include <QUrl>
#include <boost/json/object.hpp>
#include <expected>
#include <functional>

#include "account/api_endpoint_set.hpp"
#include "account/session_store.hpp"
#include "foundation/http_client.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::account {

using Sender = std::function<foundation::Task<foundation::HttpResult>(QUrl, foundation::HttpHeaders)>;
using PanelResult = std::expected<boost::json::object, AccountError>;

// GET through a new client of the app's own trust store (12 s).
Sender getSender();
// GET of the public guest configuration: the system's trust store, 8 s.
Sender guestGetSender();
// POST of `body` as JSON text (12 s).
Sender jsonPostSender(const boost::json::object& body);

// Scheme, "://", host and a port; port 8443 is dropped. Empty for anything that is not a base.
QString normalizePanelBase(const QString& text);
boost::json::object decodeJsonObject(const QByteArray& body);
std::optional<QString> extractServerError(const boost::json::object& reply);

struct PanelService {
    PreferenceStore& prefs;
    ApiEndpointSet& endpoints;
    foundation::LogService& log;
    QString buildPanelBase;    // a setting of the build; empty in this version
    QString defaultPanelBase;  // the built-in default

    QStringList panelBaseCandidates() const;
    // `path` starts with "/"; `authorization` (trimmed, when not blank) goes into the Authorization
    // header. A refusal (401/403) of the last base tried fails with the kind sessionExpired.
    foundation::Task<PanelResult> accountRequest(Sender sender, QString path, std::optional<QString> authorization);
    foundation::Task<PanelResult> postAccountJson(QString path, boost::json::object body,
                                                  std::optional<QString> authorization);
};

}  // namespace brenlow::account
