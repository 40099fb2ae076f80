#include "ovra2_node/io_pool.hpp"

namespace ovra2_node {

class IoPool::Context : public boost::asio::io_context {
  public:
    Context() : io_context(1) {}
    // Destroys every pending handler. Run for all workers before any of them is destroyed: a
    // handler of one worker may own a socket of another (a datagram session's outbound side).
    void shutdown_services() { shutdown(); }
};

IoPool::IoPool(unsigned workers) {
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
        contexts_.push_back(std::make_unique<Context>());
        guards_.emplace_back(contexts_.back()->get_executor());
    }
}

IoPool::~IoPool() {
    stop();
    for (auto& ctx : contexts_)
        ctx->shutdown_services();
    for (auto& ctx : contexts_)
        ctx.reset();
}

boost::asio::io_context& IoPool::first() {
    return *contexts_.front();
}

boost::asio::io_context& IoPool::next() {
    return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

std::vector<boost::asio::io_context*> IoPool::contexts() {
    std::vector<boost::asio::io_context*> all;
    for (auto& ctx : contexts_)
        all.push_back(ctx.get());
    return all;
}

void IoPool::start() {
    for (auto& ctx : contexts_)
        threads_.emplace_back([c = ctx.get()] { c->run(); });
}

void IoPool::stop() {
    guards_.clear();
    for (auto& ctx : contexts_)
        ctx->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace ovra2_node
