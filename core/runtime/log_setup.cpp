#include "runtime/log_setup.hpp"

#include <csignal>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "runtime/log_line.hpp"

namespace tessel::log {
namespace {

void write_all(std::FILE* f, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::clearerr(f);  // a failed write is dropped; the next line tries afresh
    }
    if (std::fflush(f) != 0) std::clearerr(f);
}

std::FILE* open_for_append(const std::filesystem::path& path) {
    if (path.empty()) return nullptr;
#ifdef _WIN32
    return _wfopen(path.c_str(), L"abN");
#else
    // It holds every connection's target: for its user only, never through a link another user
    // put at its name, and not inherited by the commands we run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "ab");
    if (f == nullptr) ::close(fd);
    return f;
#endif
}

// Here a write to a closed pipe raises SIGPIPE and ends the process; a log line whose reader
// went away must only be lost.
void ignore_broken_pipe() {
#ifndef _WIN32
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(SIGPIPE, SIG_IGN);
    }
#endif
}

}  // namespace

LogTee::LogTee(LogRing& ring, const std::filesystem::path& log_file, std::FILE* out)
    : ring_(ring), out_(out), file_(open_for_append(log_file)) {}

LogTee::~LogTee() {
    if (file_ != nullptr) std::fclose(file_);
}

void LogTee::write(std::string_view bytes) {
    enqueue(bytes);
    deliver();
}

void LogTee::enqueue(std::string_view bytes) {
    if (bytes.empty()) return;
    ring_.push(bytes);
    if (out_ == nullptr && file_ == nullptr) return;
    std::lock_guard lock(queue_mu_);
    queued_.append(bytes);
}

void LogTee::deliver() {
    {
        std::unique_lock lock(queue_mu_);
        // A reader of standard output that stops reading stalls the delivering thread; past the
        // limit the others wait for it, as every logging thread waited for the write before,
        // instead of growing the queue without end.
        drained_.wait(lock, [this] { return !delivering_ || queued_.size() <= kMaxQueuedBytes; });
        if (delivering_ || queued_.empty()) return;
        delivering_ = true;
    }
    for (;;) {
        {
            std::lock_guard lock(queue_mu_);
            batch_.clear();
            if (queued_.empty()) {
                delivering_ = false;
                drained_.notify_all();
                return;
            }
            // The two buffers trade places, so neither is allocated again.
            batch_.swap(queued_);
            drained_.notify_all();
        }
        if (out_ != nullptr) {
            flockfile(out_);
            write_all(out_, batch_);
            funlockfile(out_);
        }
        if (file_ != nullptr) {
            std::lock_guard lock(file_mu_);
            write_all(file_, batch_);
        }
        // A burst leaves no large buffer behind.
        if (batch_.capacity() > kMaxQueuedBytes) std::string().swap(batch_);
    }
}

void LogTee::flush() {
    for (;;) {
        {
            std::unique_lock lock(queue_mu_);
            drained_.wait(lock, [this] { return !delivering_; });
            if (queued_.empty()) return;
        }
        deliver();
    }
}

LogSubscriber::LogSubscriber(LogFilter filter, std::unique_ptr<LogWriter> writer)
    : filter_(std::move(filter)), writer_(std::move(writer)) {}

void LogSubscriber::event(Level level, std::string_view message) {
    const auto line = format_line(std::chrono::system_clock::now(), level, message);
    {
        std::lock_guard lock(mu_);
        writer_->enqueue(line);
    }
    writer_->deliver();
}

std::filesystem::path console_log_path(const std::filesystem::path& config_path) {
    std::filesystem::path folder = config_path.has_relative_path() ? config_path.parent_path() : "";
    if (folder.empty()) folder = ".";
    return folder / "tessel.log";
}

void install_console_logging(const std::filesystem::path& config_path) {
    if (subscriber_installed()) return;  // the file is not even created by a second set-up
    ignore_broken_pipe();
    auto tee = std::make_unique<LogTee>(process_log_ring(), console_log_path(config_path));
    install_subscriber(std::make_unique<LogSubscriber>(choose_log_filter(), std::move(tee)));
}

void install_service_logging() {
    if (subscriber_installed()) return;
    install_subscriber(std::make_unique<LogSubscriber>(choose_log_filter(),
                                                       std::make_unique<RingWriter>(process_log_ring())));
}

}  // namespace tessel::log
