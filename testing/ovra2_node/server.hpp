#pragma once
// The whole node: binds every stream listener, datagram channel and the status port, and serves
// them on the pool's workers until they stop. What it started is owned by its own coroutines.

#include <string>
#include <vector>

#include "ovra2_node/io_pool.hpp"
#include "ovra2_node/options.hpp"

namespace ovra2_node {

// Gives the lines to announce ("LISTEN <kind> <addr>", "UDP <addr>", "STATUS <addr>"); fails on
// the first listener that cannot be bound.
Result<std::vector<std::string>> start_node(IoPool& pool, NodeOptions options);

}  // namespace ovra2_node
