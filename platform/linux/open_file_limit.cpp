/*
 * Raises the soft limit on open files to the hard limit, and keeps /dev/null descriptors open as a
 * reserve that release() gives back to the process.
 */
#include "platform/open_file_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

tessel::Result<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return tessel::fail(tessel::IoError::from_errno(errno));
    if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return tessel::fail(tessel::IoError::from_errno(errno));
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

DescriptorReserve::DescriptorReserve(std::size_t count) {
    held_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The reserve may end up smaller than `count`; no error is reported.
        if (fd < 0) break;
        held_.push_back(fd);
    }
}

DescriptorReserve::~DescriptorReserve() {
    release();
}

void DescriptorReserve::release() {
    for (const int fd : held_)
        ::close(fd);
    // Emptied so that the destructor, after an explicit release, does not close numbers that may
    // be in use again.
    held_.clear();
}

}  // namespace platform
