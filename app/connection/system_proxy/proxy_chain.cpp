/*
 * Queues operations by making each wait on tail_, a task that ends with the operation before it
 * and carries no error.
 */
#include "connection/system_proxy/proxy_chain.hpp"

namespace brenlow::connection {

namespace {

using foundation::Task;

Task<ConnResult<>> runAfter(Task<void> previous, ProxyOperationChain::Operation operation) {
    co_await previous;
    Task<ConnResult<>> running = operation();
    ConnResult<> result = co_await running;
    co_return result;
}

Task<void> absorbFailure(Task<ConnResult<>> operation, foundation::LogService* log) {
    ConnResult<> result = co_await operation;
    if (!result)
        log->logWarn(QStringLiteral("Proxy"),
                     QStringLiteral("serialized op failed, chain continues: ") + result.error().text);
}

}  // namespace

ProxyOperationChain& ProxyOperationChain::shared() {
    static ProxyOperationChain chain(foundation::LogService::instance());
    return chain;
}

Task<ConnResult<>> ProxyOperationChain::runSerialized(Operation operation) {
    Task<ConnResult<>> mine = runAfter(tail_, std::move(operation));
    // The new tail waits for the same task the caller receives, so the next operation starts after
    // this one's outcome, and a failure is logged rather than passed on.
    tail_ = absorbFailure(mine, &log_);
    return mine;
}

}  // namespace brenlow::connection
