#pragma once
// The process's log lines from the first use on, at every level, for tests that check what
// was logged. Installs itself as the process-wide subscriber on first use.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class LogCapture {
public:
    // False when another subscriber was installed first; tests then skip their log checks.
    static bool active();
    static void clear();
    // Captured lines (without their line feeds) that contain `needle`.
    static std::vector<std::string> lines_with(std::string_view needle);

private:
    class Writer;
    LogCapture();
    static LogCapture& instance();

    std::mutex mu_;
    std::vector<std::string> lines_;
    bool active_ = false;
};

}  // namespace testing_support
