#pragma once
// Adapters from the collaborators' own operations to the shapes the app's hooks take, for the
// composition root.
#include <QString>
#include <expected>

#include "foundation/task.hpp"
#include "shell/screens/shell_context.hpp"

namespace brenlow::shell::frame {

// The stale system-proxy cleanup (it logs its own failures and never fails).
template <class ProxyControl>
foundation::Task<std::expected<void, QString>> cleanupStaleProxyWith(ProxyControl* control) {
    foundation::Task<void> cleaning = control->cleanupStaleProxyMarkers();
    co_await cleaning;
    co_return std::expected<void, QString>();
}

}  // namespace brenlow::shell::frame
