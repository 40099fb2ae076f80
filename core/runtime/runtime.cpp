#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/waiters.hpp"

namespace tessel::runtime {
namespace {

// Ties a worker's context to its runtime, so work arriving on it can be spread over the others.
class WorkerLink : public boost::asio::execution_context::service {
public:
    using key_type = WorkerLink;
    static inline boost::asio::execution_context::id id;
    explicit WorkerLink(boost::asio::execution_context& ctx) : service(ctx) {}
    std::atomic<Runtime*> owner{nullptr};

private:
    void shutdown() override {}
};

}  // namespace

class Runtime::WorkerContext : public boost::asio::io_context {
public:
    WorkerContext() : io_context(1) {
        // The reactor and its descriptors exist from the start, not from a worker's first
        // socket or timer on.
        boost::asio::steady_timer warm(*this);
    }
    // Destroys every pending handler. Run for all workers before any of them is destroyed: a
    // handler of one worker may own a socket or strand of another.
    void shutdown_services() { shutdown(); }
};

Runtime::Runtime(unsigned workers) {
    if (workers == 0) workers = 1;
    contexts_.reserve(workers);
    work_.reserve(workers);
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        // One thread per context: Asio then keeps completions made on that thread in a private
        // queue instead of waking another thread for each.
        auto& ctx = *contexts_.emplace_back(std::make_unique<WorkerContext>());
        boost::asio::use_service<WorkerLink>(ctx).owner.store(this);
        work_.emplace_back(ctx.get_executor());
    }
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

Runtime::~Runtime() {
    shutdown();
    for (auto& ctx : contexts_) ctx->shutdown_services();
}

boost::asio::io_context& Runtime::io() { return *contexts_.front(); }

boost::asio::io_context& Runtime::next_io() {
    const unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
    return *contexts_[n % contexts_.size()];
}

std::vector<boost::asio::io_context*> Runtime::worker_contexts() {
    std::vector<boost::asio::io_context*> all;
    all.reserve(contexts_.size());
    for (auto& ctx : contexts_)
        all.push_back(ctx.get());
    return all;
}

void Runtime::shutdown() {
    for (auto& w : work_) w.reset();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    wait_for_completions_in_flight();
    for (auto& ctx : contexts_) boost::asio::use_service<WorkerLink>(*ctx).owner.store(nullptr);
}

boost::asio::io_context& io_context_of(const boost::asio::any_io_executor& ex) {
    return static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
}

boost::asio::io_context& next_worker_context(boost::asio::io_context& current) {
    if (!boost::asio::has_service<WorkerLink>(current)) return current;
    Runtime* owner = boost::asio::use_service<WorkerLink>(current).owner.load();
    return owner ? owner->next_io() : current;
}

std::vector<boost::asio::io_context*> worker_contexts(boost::asio::io_context& current) {
    if (!boost::asio::has_service<WorkerLink>(current)) return {&current};
    Runtime* owner = boost::asio::use_service<WorkerLink>(current).owner.load();
    return owner ? owner->worker_contexts() : std::vector<boost::asio::io_context*>{&current};
}

boost::asio::thread_pool& blocking_pool() {
    // Never destroyed: blocking calls may still be running when the process exits.
    static auto* pool = new boost::asio::thread_pool(64);
    return *pool;
}

}  // namespace tessel::runtime
