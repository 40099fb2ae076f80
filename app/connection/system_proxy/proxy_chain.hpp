#pragma once
// The one order in which system proxy operations run: each starts when the previous one has
// finished, whether it succeeded or not, so that a clean-up after a core exit and the next
// connect's enable never interleave their registry writes. Nothing is dropped or merged.

#include <functional>

#include "connection/ports/conn_error.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class ProxyOperationChain {
  public:
    using Operation = std::function<foundation::Task<ConnResult<>>()>;

    explicit ProxyOperationChain(foundation::LogService& log) : log_(log) {}
    // The process's chain, shared by every SystemProxyControl.
    static ProxyOperationChain& shared();

    // The operation's own outcome; a failure is also logged once and the chain goes on.
    foundation::Task<ConnResult<>> runSerialized(Operation operation);

  private:
    foundation::LogService& log_;
    foundation::Task<void> tail_ = foundation::Task<void>::ready();
};

}  // namespace brenlow::connection
