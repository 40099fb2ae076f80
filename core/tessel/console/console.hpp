#pragma once
// The console run: the life of a tessel process that the app starts as its child.

#include <string>

namespace tessel {

// Runs to the end of the console life; fatal start-up errors end the process with status 1.
void run_console(const std::string& config_path);

}  // namespace tessel
