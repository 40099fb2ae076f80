#pragma once
// The service log (ProgramData\Brenlow\service.log): one "<unix seconds> pid=<pid> <message>"
// line per lifecycle event, written directly, never through the logging facade.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessel {

std::filesystem::path service_log_path();
// The line as written, without the file; exposed for tests.
std::string service_log_line(std::string_view message);
// Appends one line; creates the folder and the file when missing; never fails.
void append_service_log(std::string_view message);

}  // namespace tessel
