#pragma once
// Captures the process's log lines for tests that check what was logged. The first use installs
// a debug-level subscriber for the rest of the test program.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log_filter.hpp"
#include "runtime/log_setup.hpp"

namespace tessel::engine::testing {

class LogCapture {
  public:
    // False when another subscriber was installed first; tests then skip their log checks.
    static bool active() { return instance().active_; }

    static void clear() {
        std::lock_guard lock(instance().mu_);
        instance().lines_.clear();
    }

    // Captured lines that contain `needle`.
    static std::vector<std::string> lines_with(std::string_view needle) {
        std::lock_guard lock(instance().mu_);
        std::vector<std::string> out;
        for (const auto& l : instance().lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

  private:
    class Writer final : public log::LogWriter {
      public:
        void write(std::string_view bytes) override {
            std::lock_guard lock(instance().mu_);
            instance().lines_.emplace_back(bytes);
        }
    };

    LogCapture() {
        active_ = log::install_subscriber(std::make_unique<log::LogSubscriber>(
            *log::LogFilter::parse("debug"), std::make_unique<Writer>()));
    }

    static LogCapture& instance() {
        static LogCapture* capture = new LogCapture();
        return *capture;
    }

    std::mutex mu_;
    std::vector<std::string> lines_;
    bool active_ = false;
};

}  // namespace tessel::engine::testing
