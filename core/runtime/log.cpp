#include <atomic>
#include <cstdio>

#include "runtime/log.hpp"
#include "runtime/log_setup.hpp"

namespace tessel::log {
namespace {

// Until a set-up runs, lines go to standard error in the same form, so tests and tools that
// never install anything still see them.
class StderrWriter final : public LogWriter {
  public:
    void write(std::string_view bytes) override {
        flockfile(stderr);
        if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size()) std::clearerr(stderr);
        funlockfile(stderr);
    }
};

// Installed subscribers are never freed: threads may log until the process is gone.
std::atomic<LogSubscriber*> installed{nullptr};

LogSubscriber& fallback() {
    static LogSubscriber* s = new LogSubscriber(choose_log_filter(), std::make_unique<StderrWriter>());
    return *s;
}

LogSubscriber& current() {
    if (auto* s = installed.load(std::memory_order_acquire)) return *s;
    return fallback();
}

}  // namespace

bool install_subscriber(std::unique_ptr<LogSubscriber> subscriber) {
    LogSubscriber* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel))
        return false;
    subscriber.release();
    return true;
}

bool subscriber_installed() {
    return installed.load(std::memory_order_acquire) != nullptr;
}

bool enabled(Level level, std::string_view target) {
    return current().enabled(level, target);
}

void write(Level level, std::string_view /*target*/, std::string_view message) {
    current().event(level, message);
}

void flush() {
    current().flush();
}

}  // namespace tessel::log
