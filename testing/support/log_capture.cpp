/*
 * Keeps the process's log lines in one shared list that tests can search. The first call to a
 * static method builds the single instance, which installs a Writer; log writes then go through it
 * into the list, under the mutex that clearing and searching take too.
 */
#include "support/log_capture.hpp"

#include <memory>

#include "runtime/log_filter.hpp"
#include "runtime/log_setup.hpp"

namespace testing_support {

class LogCapture::Writer final : public tessel::log::LogWriter {
public:
    void write(std::string_view bytes) override {
        while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
        auto& c = instance();
        std::lock_guard lock(c.mu_);
        c.lines_.emplace_back(bytes);
    }
};

LogCapture::LogCapture() {
    active_ = tessel::log::install_subscriber(std::make_unique<tessel::log::LogSubscriber>(
        *tessel::log::LogFilter::parse("trace"), std::make_unique<Writer>()));
}

LogCapture& LogCapture::instance() {
    // Never deleted, so a line logged while static objects are being destroyed still finds a live
    // mutex and list.
    static LogCapture* capture = new LogCapture();
    return *capture;
}

bool LogCapture::active() { return instance().active_; }

void LogCapture::clear() {
    auto& c = instance();
    std::lock_guard lock(c.mu_);
    c.lines_.clear();
}

std::vector<std::string> LogCapture::lines_with(std::string_view needle) {
    auto& c = instance();
    std::lock_guard lock(c.mu_);
    std::vector<std::string> out;
    for (const auto& l : c.lines_)
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace testing_support
