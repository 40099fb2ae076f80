#pragma once
// The latency tests the node check uses: readiness, one retry, a re-test of suspiciously equal
// results, the last good result reused for up to 180 s when a test gives nothing, and the merge
// of results into the node list.

#include <functional>
#include <optional>
#include <vector>

#include "connection/nodes/url_test_client.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class UrlTestRunner {
  public:
    // True when the caller no longer wants the result (a newer check, or the connection went).
    using IsCancelled = std::function<bool()>;

    UrlTestRunner(UrlTestClient& client, foundation::Clock& clock, foundation::LogService& log)
        : client_(client), clock_(clock), log_(log) {}

    // The nodes with the new statuses and latencies; unchanged when the test gave nothing.
    foundation::Task<std::vector<foundation::ServerNode>> checkNodes(
        std::vector<foundation::ServerNode> nodes, UrlResultSink onResult, bool preserve,
        IsCancelled isCancelled);
    foundation::Task<UrlResults> urlTestWithFallback(std::vector<foundation::ServerNode> nodes,
                                                     UrlResultSink onResult, IsCancelled isCancelled);

  private:
    struct Attempt {
        UrlResults results;
        bool busy = false;
    };
    foundation::Task<Attempt> attempt(std::vector<foundation::ServerNode> nodes, UrlResultSink onResult);

    UrlTestClient& client_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    UrlResults lastGoodResults_;
    std::optional<qint64> lastGoodAt_;
    std::optional<qint64> firstAllFailedAt_;
};

}  // namespace brenlow::connection
