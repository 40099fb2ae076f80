#pragma once
// Worker threads, each with an io_context of its own. A connection lives on one of them from
// accept to close, so its completions never hop between threads (which costs a relay more than
// all its user-space work); connections are spread over the workers in turn.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ovra2_node {

class IoPool {
  public:
    explicit IoPool(unsigned workers);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // Where listeners, the status port and datagram channels run.
    boost::asio::io_context& first();
    // The worker for the next connection.
    boost::asio::io_context& next();
    std::vector<boost::asio::io_context*> contexts();

    void start();
    // Stops the workers; what still runs is destroyed with the contexts.
    void stop();

  private:
    class Context;
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> turn_{0};
};

}  // namespace ovra2_node
