#include "platform/socket_splice.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

namespace platform {

namespace {

// A splice into a socket whose peer has gone raises SIGPIPE (it has no MSG_NOSIGNAL), which
// would end a process that did not ignore it. The signal is blocked on every thread that
// drains, once, and a pending one is taken back right after the failed call.
void block_sigpipe_on_this_thread() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked = true;
}

void take_pending_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
    }
}

bool unsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace

std::optional<SplicePipe> SplicePipe::open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    // A larger pipe moves more per call; pages are taken only while bytes are in it, so an idle
    // pooled pipe costs no more. Best effort: the default size works, only with more calls.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPreferredBytes));
    return SplicePipe(fds[0], fds[1]);
}

SplicePipe::SplicePipe(SplicePipe&& o) noexcept
    : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)), held_(std::exchange(o.held_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& o) noexcept {
    if (this != &o) {
        close();
        read_ = std::exchange(o.read_, -1);
        write_ = std::exchange(o.write_, -1);
        held_ = std::exchange(o.held_, 0);
    }
    return *this;
}

SplicePipe::~SplicePipe() {
    close();
}

void SplicePipe::close() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
    read_ = write_ = -1;
    held_ = 0;
}

SpliceStep SplicePipe::fill(int from, std::size_t max) {
    for (;;) {
        const ssize_t n = ::splice(from, nullptr, write_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            held_ += static_cast<std::size_t>(n);
            return {SpliceStep::Kind::Moved, static_cast<std::size_t>(n), 0};
        }
        if (n == 0) return {SpliceStep::Kind::End, 0, 0};
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) return {SpliceStep::Kind::WouldBlock, 0, 0};
        if (unsupported(err)) return {SpliceStep::Kind::Unsupported, 0, err};
        return {SpliceStep::Kind::Failed, 0, err};
    }
}

SpliceStep SplicePipe::drain(int to) {
    block_sigpipe_on_this_thread();
    for (;;) {
        const ssize_t n = ::splice(read_, nullptr, to, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            held_ -= static_cast<std::size_t>(n);
            return {SpliceStep::Kind::Moved, static_cast<std::size_t>(n), 0};
        }
        const int err = n == 0 ? EPIPE : errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) return {SpliceStep::Kind::WouldBlock, 0, 0};
        if (err == EPIPE) take_pending_sigpipe();
        if (unsupported(err)) return {SpliceStep::Kind::Unsupported, 0, err};
        return {SpliceStep::Kind::Failed, 0, err};
    }
}

std::size_t SplicePipe::take(void* into, std::size_t max) {
    for (;;) {
        const ssize_t n = ::read(read_, into, std::min(max, held_));
        if (n > 0) {
            held_ -= static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

}  // namespace platform
