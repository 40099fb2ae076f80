/*
 * Formats lifecycle messages as timestamped lines and appends them to a file in the service data
 * folder. The file is opened and closed for each line, so callers share no handle or lock, and
 * failures to create, open or write are ignored, so a caller has nothing to check.
 */
#include "tessel/service/service_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/service_folder.hpp"

namespace tessel {

std::filesystem::path service_log_path() { return platform::service_data_folder() / "service.log"; }

std::string service_log_line(std::string_view message) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before 1970 counts as 0, so the first field has no minus sign.
    if (secs < 0) secs = 0;
    return fmt::format("{} pid={} {}\n", secs, ::getpid(), message);
}

void append_service_log(std::string_view message) {
    auto path = service_log_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // O_APPEND keeps lines whole when several tasks append at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    auto line = service_log_line(message);
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace tessel
