#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform_test {

// A whole file as text; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace platform_test
