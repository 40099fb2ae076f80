#pragma once
// Splitting a Windows command line into program arguments, by the C runtime rules: the service
// database stores command lines in that form.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The first element is the program path (in which a quote only toggles quoting); an empty line
// gives one empty element.
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace platform
