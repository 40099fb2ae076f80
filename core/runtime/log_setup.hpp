#pragma once
// Where log lines go: the subscriber that filters and serialises events, its writers, and the
// two process set-ups (console and service).

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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
    // The subscriber's split of `write`: `enqueue` runs under its mutex and fixes the line's
    // place; `deliver` runs after it, outside the mutex, and does the slow part.
    virtual void enqueue(std::string_view bytes) { write(bytes); }
    virtual void deliver() {}
    // Returns once every line enqueued so far has been delivered.
    virtual void flush() {}
};

// Console writer: the ring, standard output and tessel.log when it is open, each line whole and
// in the same order everywhere. Write errors are ignored; a line that fails one place still
// reaches the others.
//
// The writes to standard output and the file leave the subscriber's mutex: the thread that
// finds no delivery under way writes every line queued meanwhile, in one call per place, and
// goes on until none is left. A lone caller's line is out before its call returns; under many
// logging threads the others do not wait for the system calls (one worker held up in one
// stalled everyone that logs). Past 1 MiB queued, they wait again: memory stays bounded when
// nobody reads standard output.
class LogTee final : public LogWriter {
  public:
    // An empty `log_file`, or one that cannot be opened for appending, means no file.
    LogTee(LogRing& ring, const std::filesystem::path& log_file, std::FILE* out = stdout);
    ~LogTee() override;
    LogTee(const LogTee&) = delete;
    LogTee& operator=(const LogTee&) = delete;

    bool has_file() const { return file_ != nullptr; }
    void write(std::string_view bytes) override;
    void enqueue(std::string_view bytes) override;
    void deliver() override;
    void flush() override;

  private:
    LogRing& ring_;
    std::FILE* out_;
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
    std::mutex queue_mu_;
    std::condition_variable drained_;  // the queue was taken or the delivery ended
    std::string queued_;       // lines not yet written, under queue_mu_
    bool delivering_ = false;  // under queue_mu_
    std::string batch_;        // the delivering thread's own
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
    void flush() { writer_->flush(); }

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
