#pragma once
// The steps shared by the file writers: the error of one step ("<step> <path>: <system
// text>"), and writing a whole file's bytes and flushing them to the disk.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "owned_fd.hpp"
#include "runtime/io_error.hpp"

namespace platform {

inline tessel::IoError file_step_error(std::string_view step, const std::filesystem::path& path, int err) {
    tessel::IoError e = tessel::IoError::from_errno(err);
    e.text = fmt::format("{} {}: {}", step, path.string(), e.text);
    return e;
}

// Every byte, then fsync and close; `path` names the file in the errors.
inline tessel::Status write_whole_and_sync(Fd& fd, const std::filesystem::path& path, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(file_step_error("write", path, errno));
        }
        if (n == 0)
            return tessel::fail(tessel::ErrorKind::WriteZero,
                                fmt::format("write {}: failed to write whole buffer", path.string()));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(file_step_error("fsync", path, errno));
    if (fd.close() != 0) return std::unexpected(file_step_error("close", path, errno));
    return {};
}

}  // namespace platform
