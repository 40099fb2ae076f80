/*
 * Chains the steps from raw nodes to configuration text: the node named by `tag` goes first, the
 * rule-set files are extracted, and the builder then takes the first node. The order matters,
 * because in rule mode the builder checks those files.
 */
#include "connection/config/node_config.hpp"

#include <boost/json/array.hpp>

#include "connection/config/rule_set_files.hpp"

namespace brenlow::connection {

namespace json = boost::json;

foundation::Task<ConnResult<QString>> buildNodeConfig(const CoreConfigBuilder& builder,
                                                      std::vector<foundation::NodeMap> nodes, foundation::EngineMode engine,
                                                      QString tag, foundation::RoutingMode routingMode,
                                                      QString workFolder) {
    const auto ordered = routingAwareNodeList(nodes, tag, routingMode);
    json::array list;
    for (const auto& n : ordered)
        list.emplace_back(n);
    // Captures by reference: `list` and `workFolder` live in the coroutine frame, which lasts
    // across the co_await.
    foundation::Callback<json::array> extract([&list, &workFolder](foundation::Callback<json::array>::Resolve resolve) {
        extractNodesInBackground(list, workFolder, std::move(resolve));
    });
    const json::array extracted = co_await extract;
    std::vector<foundation::NodeMap> prepared;
    for (const auto& v : extracted)
        if (v.is_object()) prepared.push_back(v.get_object());
    const ConfigText config = builder.buildCoreConfigForFirstNode(prepared, workFolder, routingMode, engine);
    if (!config) co_return std::unexpected(ConnError::other(config.error()));
    co_return *config;
}

}  // namespace brenlow::connection
