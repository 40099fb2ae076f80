#pragma once
// What the core launcher asks of the system proxy control: enable the app's proxy once tessel's
// HTTP proxy listens, switch the proxy off while TUN runs, and give the user's values back at the
// end, each queued behind every earlier proxy operation of the process. A failure comes back as
// the operation's error text.

#include "connection/ports/conn_error.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class SystemProxyPort {
  public:
    virtual ~SystemProxyPort() = default;
    virtual foundation::Task<ConnResult<>> enableSystemProxySerialized() = 0;
    virtual foundation::Task<ConnResult<>> disableSystemProxySerialized() = 0;
    virtual foundation::Task<ConnResult<>> turnSystemProxyOffSerialized() = 0;
};

}  // namespace brenlow::connection
