#pragma once
// Latency tests through the running tessel: the node objects it dials, the streaming route whose
// results arrive line by line with the batch route as its fallback, and the wait for a core that
// is ready to test. Results map the tag sent (a probe key or the node's tag) to whole ms; a value
// below 1 is a failed node.

#include <QMap>
#include <QString>

#include <boost/json/array.hpp>

#include <expected>
#include <functional>
#include <vector>

#include "connection/tessel/control_api.hpp"
#include "connection/tessel/core_log_tail.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

using UrlResults = QMap<QString, qint64>;
using UrlResultSink = std::function<void(const QString& tag, qint64 ms)>;
// The error of a test that tessel refused because another one runs.
inline const QString kUrlTestBusy = QStringLiteral("URLTest busy");
using UrlTestOutcome = std::expected<UrlResults, QString>;

// position|type|node_id|server:port|tag: one node inside one test even when tags repeat.
QString probeKey(int position, const foundation::ServerNode& node);
boost::json::array buildUrlTestNodes(const std::vector<foundation::ServerNode>& nodes, bool keyed);
UrlResults parseUrlTestResults(const QByteArray& body);
boost::json::array urlTestNodeSummaries(const std::vector<foundation::ServerNode>& nodes);

class UrlTestClient {
  public:
    struct Limits {
        int streamHeadMs = 4000;
        int streamLineGapMs = 24000;
        int batchMs = 24000;
    };
    // Polls the core's statistics until it answers (at most 20 s); true when it is ready.
    using WaitCoreReady = std::function<foundation::Task<bool>()>;

    UrlTestClient(ControlApi& api, foundation::LogService& log, CoreLogTail& logTail,
                  WaitCoreReady waitCoreReady, Limits limits);

    foundation::Task<UrlTestOutcome> streamWithReadiness(std::vector<foundation::ServerNode> nodes,
                                                         UrlResultSink onResult);
    foundation::Task<UrlTestOutcome> runUrlTestStream(std::vector<foundation::ServerNode> nodes,
                                                      UrlResultSink onResult);
    foundation::Task<UrlResults> runUrlTest(std::vector<foundation::ServerNode> nodes, bool keyed);

    // Set when the core was not ready for a test or a test timed out without any result.
    bool urlTestCoreNotReady() const { return coreNotReady_; }

  private:
    ControlApi& api_;
    foundation::LogService& log_;
    CoreLogTail& logTail_;
    WaitCoreReady waitCoreReady_;
    Limits limits_;
    bool coreNotReady_ = false;
};

}  // namespace brenlow::connection
