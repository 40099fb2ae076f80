#pragma once
// One HTTP/1.1 request to a loopback address over a connection of its own, for the installed
// service's port: once the connection is made, and before a byte of the request (its token, its
// node records) is written, the check looks at who answers on that very connection. A refused
// check ends the request with nothing sent. The reply is read to its length, its last chunk or
// the connection's end; a streamed 200 body is handed over line by line.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

#include "connection/control_api.hpp"
#include "connection/control_api_base.hpp"
#include "foundation/clock.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

struct LoopbackRequest {
    QByteArray verb;  // "GET" or "POST"
    QUrl url;         // http://127.0.0.1:<port><path>
    QString token;    // sent as "Authorization: Bearer <token>" when not empty
    QByteArray body;
    bool json = false;  // Content-Type application/json
    // The complete response (or, with onLine, its head) must come within headMs; with onLine every
    // further line within gapMs.
    int headMs = 0;
    int gapMs = 0;
    ControlApi::LineSink onLine;
};

// `parent` owns the connection: when it goes, the request ends and its waiter is dropped, not
// answered. A failed check gives a failure whose text starts with the check's reason.
foundation::Task<ApiResult> sendLoopbackRequest(foundation::Clock& clock, std::shared_ptr<QObject> parent,
                                                LoopbackRequest request, ConnectionCheck check);

}  // namespace brenlow::connection
