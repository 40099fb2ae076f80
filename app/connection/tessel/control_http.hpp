#pragma once
// Plain HTTP to a loopback URL given in full: one request, its status and body, or the text of a
// transport failure (time-out included). The service client uses it to reach the installed
// service at its fixed address before that address becomes the control API base (the check of its
// token, the start's POST /switch, the stop); everything else goes through ControlApi. An
// interface so that the clients above it can be driven by scripted replies. Every connection to
// the service's address is checked before the request goes out on it.

#include <QByteArray>
#include <QString>

#include <expected>
#include <memory>

#include "connection/tessel/control_api_base.hpp"
#include "foundation/clock.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

struct ControlReply {
    int status = 0;
    QByteArray body;
};

using ControlResult = std::expected<ControlReply, QString>;

class ControlHttp {
  public:
    virtual ~ControlHttp() = default;
    // `token`, when not empty, goes as "Authorization: Bearer <token>".
    virtual foundation::Task<ControlResult> get(QString url, QString token, int timeoutMs) = 0;
    // The body is JSON text.
    virtual foundation::Task<ControlResult> post(QString url, QString token, QByteArray body, int timeoutMs) = 0;
};

// A connection of its own per request; every connection to `checkedBase` ("http://127.0.0.1:<port>",
// the service's) passes `check` before anything is written on it.
std::unique_ptr<ControlHttp> checkedControlHttp(foundation::Clock& clock, QString checkedBase, ConnectionCheck check);

}  // namespace brenlow::connection
