#pragma once
// The start-node step of a connect: builds the start pool, runs the quick pre-rank when the
// cache cannot vouch for the remembered winner, asks the ladder for a node and logs each step
// as a "FastPath" event.

#include <QString>

#include <optional>

#include "connection/nodes/connect_metrics.hpp"
#include "connection/ports/connection_ports.hpp"
#include "connection/nodes/pre_ranker.hpp"
#include "connection/nodes/start_node.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

inline constexpr qint64 kManualSwitchGuardMs = 20000;

struct StartChoiceInput {
    std::vector<ServerNode> nodes;
    LatencyMap cache;
    std::optional<QString> winner;
    QString previousTag;
    QString inMemoryTag;
    std::optional<QString> persistedTag;
    std::optional<ManualSwitch> manualSwitch;
};

struct StartChoice {
    QString chosen;  // possibly empty
    StartDecision decision;
    StartPool pool;
    LatencyMap preRank;
};

// ceil(n / 16) x (700 ms for the connect + 700 ms for the answer) + 250 ms.
qint64 preRankLimitMs(std::size_t candidates);

// Fills the pre-rank fields of `metrics`.
foundation::Task<StartChoice> chooseStartNode(StartChoiceInput in, PreRanker& ranker,
                                              foundation::LogService& log, foundation::Clock& clock,
                                              std::shared_ptr<ConnectMetrics> metrics);

}  // namespace brenlow::connection
