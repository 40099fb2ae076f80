/*
 * Peels strands off an executor, recursing through strands over any_io_executor, so that tasks
 * spawned on the result are not serialized with the caller's strand.
 */
#include "tessel/base/task_executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tessel {

boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex) {
    using namespace boost::asio;
    if (const auto* s = ex.target<strand<any_io_executor>>())
        return runtime_executor(s->get_inner_executor());
    if (const auto* s = ex.target<strand<io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

}  // namespace tessel
