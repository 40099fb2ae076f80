#pragma once
// The runtime underneath an executor. Tasks started from a coroutine get a strand of their own
// on the runtime itself, not one nested in the strand of the coroutine that started them.

#include <boost/asio/any_io_executor.hpp>

namespace tessel {

boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

}  // namespace tessel
