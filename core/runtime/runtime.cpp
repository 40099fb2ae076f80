#include "runtime/runtime.hpp"

#include <boost/asio/use_future.hpp>

#include "runtime/waiters.hpp"

namespace tessel::runtime {

Runtime::Runtime(unsigned workers) : io_(static_cast<int>(workers)) {
    work_.emplace(io_.get_executor());
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    wait_for_completions_in_flight();
}

boost::asio::thread_pool& blocking_pool() {
    // Never destroyed: blocking calls may still be running when the process exits.
    static auto* pool = new boost::asio::thread_pool(64);
    return *pool;
}

}  // namespace tessel::runtime
