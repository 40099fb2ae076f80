#pragma once
// One HTTP/1.1 request to a loopback address over a connection of its own, for the installed
// service's port: once the connection is made, and before a byte of the request (its token, its
// node records) is written, the check looks at who answers on that very connection. A refused
// check ends the request with nothing sent. The reply is read to its length, its last chunk or
// the connection's end; a streamed 200 body is handed over line by line.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

#include "connection/tessel/control_api.hpp"
#include "connection/tessel/control_api_base.hpp"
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

// The connections of one client. When it goes, their requests end and their waiters are dropped
// with their frames, not answered: whoever waits may be gone with the client.
class LoopbackClient {
  public:
    LoopbackClient();
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // A failed check gives a failure whose text is the check's reason.
    foundation::Task<ApiResult> send(foundation::Clock& clock, LoopbackRequest request, ConnectionCheck check);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brenlow::connection
