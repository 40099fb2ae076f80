#pragma once
// The number of descriptors the process may hold. The usual soft limit (1024) is below what
// 1024 admitted TUN connections and the proxies' connections need together, while the hard
// limit the system grants is far above it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform {

// Raises the soft limit to the hard one where the system allows it; the soft limit in force
// afterwards, or the error that kept it.
tessel::Result<std::uint64_t> raise_open_file_limit();

// A few descriptors held back while connections may use up all the others, and given back for
// the steps that must still run once they are gone: undoing routes and resolver (commands and
// their pipes), files, threads' ends under the sanitizers' checks, which probe memory through a
// pipe. Holds fewer when the process has fewer to spare.
class DescriptorReserve {
  public:
    explicit DescriptorReserve(std::size_t count);
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Gives every held descriptor back to the process; later calls do nothing.
    void release();

  private:
    std::vector<int> held_;
};

}  // namespace platform
