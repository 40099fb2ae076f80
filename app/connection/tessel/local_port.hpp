#pragma once
// Whether a loopback TCP port accepts connections: the service's control port and tessel's HTTP
// proxy port. A connection that succeeds is closed at once.

#include <QString>

#include "foundation/clock.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

// One connection attempt to 127.0.0.1:port with a limit.
foundation::Task<bool> tcpConnects(foundation::Clock& clock, quint16 port, int limitMs);
// Attempts of 200 ms, 200 ms apart, until one succeeds or `limitMs` have passed.
foundation::Task<bool> waitLocalPort(foundation::Clock& clock, quint16 port, int limitMs);

}  // namespace brenlow::connection
