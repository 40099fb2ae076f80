#pragma once
// What a start of tessel is given: the configuration text (with the node's credentials) and the
// engine it runs ("tun" or "proxy").

#include <QString>

namespace brenlow::connection {

struct CoreStartRequest {
    QString config;
    QString engine;
};

}  // namespace brenlow::connection
