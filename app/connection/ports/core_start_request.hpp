#pragma once
// What a start of tessel is given: the configuration text (with the node's credentials) and the
// engine it runs.

#include <QString>

#include "foundation/node_model.hpp"

namespace brenlow::connection {

struct CoreStartRequest {
    QString config;
    foundation::EngineMode engine = foundation::EngineMode::systemProxy;
};

}  // namespace brenlow::connection
