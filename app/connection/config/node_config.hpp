#pragma once
// tessel's configuration for one node of the subscription: the node first, the rule-set files of
// the nodes written into the work folder (in the background for large subscriptions), then the
// configuration of the first node.

#include <QString>

#include <vector>

#include "connection/ports/conn_error.hpp"
#include "connection/config/core_config_builder.hpp"
#include "foundation/node_map.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

foundation::Task<ConnResult<QString>> buildNodeConfig(const CoreConfigBuilder& builder,
                                                      std::vector<foundation::NodeMap> nodes, foundation::EngineMode engine,
                                                      QString tag, foundation::RoutingMode routingMode,
                                                      QString workFolder);

}  // namespace brenlow::connection
