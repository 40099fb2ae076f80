#pragma once
// Where log lines go: the subscriber that filters and serialises events, its writers, and the
// two process set-ups (console and service).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "runtime/log.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_ring.hpp"

namespace tessel::log {

// Receives the bytes of one whole formatted line.
class LogWriter {
  public:
    virtual ~LogWriter() = default;
    virtual void write(std::string_view bytes) = 0;
};

// Console writer: standard output, then the ring, then tessel.log when it is open. Write
// errors are ignored; a line that fails one place still reaches the others.
class LogTee final : public LogWriter {
  public:
    // An empty `log_file`, or one that cannot be opened for appending, means no file.
    LogTee(LogRing& ring, const std::filesystem::path& log_file, std::FILE* out = stdout);
    ~LogTee() override;
    LogTee(const LogTee&) = delete;
    LogTee& operator=(const LogTee&) = delete;

    bool has_file() const { return file_ != nullptr; }
    void write(std::string_view bytes) override;

  private:
    LogRing& ring_;
    std::FILE* out_;
    std::mutex file_mu_;
    std::FILE* file_ = nullptr;
};

// Service writer: a service has no console, so lines go to the ring only.
class RingWriter final : public LogWriter {
  public:
    explicit RingWriter(LogRing& ring) : ring_(ring) {}
    void write(std::string_view bytes) override {
        if (!bytes.empty()) ring_.push(bytes);
    }

  private:
    LogRing& ring_;
};

// A filter and a writer; one mutex keeps each event's line whole against the next.
class LogSubscriber {
  public:
    LogSubscriber(LogFilter filter, std::unique_ptr<LogWriter> writer);

    bool enabled(Level level, std::string_view target) const { return filter_.passes(level, target); }
    // Formats the line with the current time and writes it.
    void event(Level level, std::string_view message);

  private:
    LogFilter filter_;
    std::mutex mu_;
    std::unique_ptr<LogWriter> writer_;
};

// Makes `subscriber` the process-wide one for the rest of the process. Only the first call
// installs; later calls return false and leave the installed one in place.
bool install_subscriber(std::unique_ptr<LogSubscriber> subscriber);
bool subscriber_installed();

// tessel.log beside the configuration file; in the working folder when the path has no folder.
std::filesystem::path console_log_path(const std::filesystem::path& config_path);

// Console set-up: standard output, the process ring and tessel.log, with the filter chosen from
// the environment. Failing to open the file is silent.
void install_console_logging(const std::filesystem::path& config_path);

// Service set-up: the process ring only. A failed install is silent.
void install_service_logging();

}  // namespace tessel::log
