#pragma once
// What node switching, node checks and region selection need of the connection controller: its
// status, modes, the subscription text of the running connection and the last connect's summary.
// The composition root adapts the connection controller to it; the stored selection values come
// from SelectionCaches.

#include <QString>

#include <boost/json/object.hpp>

#include <optional>

#include "foundation/node_model.hpp"

namespace brenlow::connection {

class ConnectionView {
  public:
    virtual ~ConnectionView() = default;
    virtual foundation::ConnectionStatus status() const = 0;
    virtual foundation::EngineMode engineMode() const = 0;
    virtual foundation::RoutingMode routingMode() const = 0;
    // The subscription's node list text of the current connection; none before a connect.
    virtual std::optional<QString> lastConfigText() const = 0;
    // The work folder tessel's rule-set files live in.
    virtual QString workFolder() const = 0;
    // The members of the last connect's summary in their order; empty when there was none.
    virtual boost::json::object connectSummary() const = 0;
    // The pick source label of that summary ("unknown" when none).
    virtual QString connectPathLabel() const = 0;
    // Milliseconds from the last connect's tunnel-up to now; none without a connect.
    virtual std::optional<qint64> connectTunnelAgeMs() const = 0;
    // Download plus upload rate of the latest traffic figures, Mbps.
    virtual double trafficMbps() const = 0;
    // The app's lifecycle state when known: true while in the foreground.
    virtual std::optional<bool> appResumed() const = 0;
};

}  // namespace brenlow::connection
